/*
 * Opens GTK file dialogs, shows launcher progress and sends notifications over the session bus. A
 * dialog call returns as soon as the dialog is shown; the response handler later passes the choice
 * to the done callback and then frees the dialog and its call record. Paths go through one
 * conversion to display form. DesktopBus holds a single bus connection that may be null, in which
 * case progress updates succeed without effect and notifications are refused. The last progress
 * value and the notification lookup are kept between calls.
 */
#include "desktop_integration.hpp"

#include <libnotify/notify.h>

#include <array>
#include <utility>

#include "backend/desktop_services.hpp"
#include "backend/paths.hpp"

namespace lumetra::shell {
namespace {

constexpr std::array<const char*, 7> kAudioExtensions = {"wav", "aif", "aiff", "flac",
                                                         "mp3", "m4a", "aac"};

// GTK 3's patterns are case-sensitive; DJs' files come in every case.
std::string any_case_pattern(const char* extension) {
  // Puts both cases of each letter in a bracket set: wav becomes *.[wW][aA][vV]. The letters
  // passed in must be lower case.
  std::string pattern = "*.";
  for (const char* c = extension; *c != '\0'; ++c) {
    const char lower = *c;
    const char upper = static_cast<char>(lower - 'a' + 'A');
    pattern += std::string("[") + lower + upper + "]";
  }
  return pattern;
}

// Gives an empty string for a file with no local path, such as one on a remote location. The
// caller keeps its reference to the file; only the raw path string is freed here.
std::string display_path_of(GFile* file) {
  char* raw = g_file_get_path(file);
  if (raw == nullptr) {
    return {};
  }
  std::string path = backend::normalize_display_path(raw);
  g_free(raw);
  return path;
}

// Carries the callback through the signal's untyped data pointer. It is allocated when the dialog
// opens and deleted by the response handler, so it must not be touched after that.
template <class Done>
struct DialogCall {
  GtkFileChooserNative* dialog;
  Done done;
};

// Shows a modal dialog that answers one file or folder (nothing when cancelled) and frees it.
void show_for_one_file(GtkFileChooserNative* dialog,
                       std::function<void(std::optional<std::string>)> done) {
  using Call = DialogCall<std::function<void(std::optional<std::string>)>>;
  auto* call = new Call{dialog, std::move(done)};
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                     auto* call = static_cast<Call*>(data);
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(self))) {
                         chosen = display_path_of(file);
                         g_object_unref(file);
                       }
                     }
                     // The callback runs before the dialog and the record are freed, because it is
                     // stored in that record.
                     call->done(std::move(chosen));
                     g_object_unref(call->dialog);
                     delete call;
                   }),
                   call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}
}  // namespace

void show_files_dialog(GtkWindow* parent, std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "Select Audio Tracks", parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  // Filters start with a floating reference that the chooser takes over when they are added, so
  // they are not released here.
  GtkFileFilter* audio = gtk_file_filter_new();
  gtk_file_filter_set_name(audio, "Audio Files (*.wav;*.flac;*.mp3;*.aiff;*.m4a;*.aac)");
  for (const char* extension : kAudioExtensions) {
    gtk_file_filter_add_pattern(audio, any_case_pattern(extension).c_str());
  }
  gtk_file_chooser_add_filter(chooser, audio);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All Files (*.*)");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);

  using Call = DialogCall<std::function<void(std::vector<std::string>)>>;
  auto* call = new Call{dialog, std::move(done)};
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                     auto* call = static_cast<Call*>(data);
                     std::vector<std::string> files;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The list and a reference to each file in it belong to the caller, so both
                       // are freed together after the loop.
                       GSList* chosen = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(self));
                       for (GSList* item = chosen; item != nullptr; item = item->next) {
                         std::string path = display_path_of(G_FILE(item->data));
                         if (!path.empty()) {
                           files.push_back(std::move(path));
                         }
                       }
                       g_slist_free_full(chosen, g_object_unref);
                     }
                     call->done(std::move(files));
                     g_object_unref(call->dialog);
                     delete call;
                   }),
                   call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_folder_dialog(GtkWindow* parent, const std::optional<std::string>& initial_dir,
                        std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "Select Audio Folder", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (const auto start = backend::dialog_start_folder(initial_dir)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
  }
  show_for_one_file(dialog, std::move(done));
}

void show_file_dialog(GtkWindow* parent, const backend::FileDialogRequest& request,
                      std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), parent,
      request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (const auto start = backend::dialog_start_folder(request.initial_dir)) {
    gtk_file_chooser_set_current_folder(chooser, start->c_str());
  }
  // A suggested name only applies to a save dialog, and the confirmation makes the user agree
  // before an existing file is picked.
  if (request.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  }
  // With no extensions given, no filter is added at all, not even the one for all files.
  if (!request.extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    for (const std::string& extension : request.extensions) {
      gtk_file_filter_add_pattern(filter, any_case_pattern(extension.c_str()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All Files (*.*)");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
  }
  show_for_one_file(dialog, std::move(done));
}

DesktopBus::DesktopBus() {
  // Without a bus, GLib's notification and D-Bus helpers print criticals; look first.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// libnotify's state belongs to the whole process and is set up here only if a permission check got
// that far, hence the test. The session connection is shared, so unref drops just this object's
// hold on it.
DesktopBus::~DesktopBus() {
  if (notify_is_initted()) {
    notify_uninit();
  }
  if (bus_ != nullptr) {
    g_object_unref(bus_);
  }
}

std::expected<void, std::string> DesktopBus::set_launcher_progress(
    std::optional<std::uint64_t> progress, std::optional<backend::TaskbarStatus> status) {
  if (bus_ == nullptr) {
    return {};
  }
  // A missing value repeats the last one, so status can change alone. Values above 100 are capped:
  // 42 gives 0.42 and 250 gives 1.0.
  if (progress) {
    progress_ = static_cast<double>(std::min<std::uint64_t>(*progress, 100)) / 100.0;
  }
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress_));
  // Without a status, the visibility and urgency keys are left out of the signal altogether. None
  // hides the progress, and Error alone marks the entry urgent.
  if (status) {
    const bool visible = *status != backend::TaskbarStatus::None;
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
    g_variant_builder_add(&properties, "{sv}", "urgent",
                          g_variant_new_boolean(*status == backend::TaskbarStatus::Error));
  }
  const std::string app_uri = std::string("application://") + backend::kAppIdentifier + ".desktop";
  GError* error = nullptr;
  // The null destination broadcasts the signal. g_variant_new uses up the builder, so it needs no
  // separate clearing.
  const gboolean sent = g_dbus_connection_emit_signal(
      bus_, nullptr, "/com/lumetra/app", "com.canonical.Unity.LauncherEntry", "Update",
      g_variant_new("(sa{sv})", app_uri.c_str(), &properties), &error);
  if (!sent) {
    std::string message = error != nullptr ? error->message : "launcher update failed";
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
  return {};
}

std::string DesktopBus::notification_permission() {
  // The first answer is kept for the life of the object. It starts as false, so a missing bus, a
  // failed call or a failed notify_init ends as denied.
  if (!notifications_) {
    notifications_ = false;
    if (bus_ != nullptr) {
      // Asks the bus whether the name has an owner, waiting up to two seconds and blocking the
      // calling thread. A null reply counts as no service.
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (reply != nullptr) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        notifications_ = owned == TRUE && notify_init("Lumetra");
      }
    }
  }
  return *notifications_ ? "granted" : "denied";
}

std::expected<void, std::string> DesktopBus::notify(const std::string& title,
                                                    const std::string& body) {
  // This check also makes sure notify_init has run before a notification is created.
  if (notification_permission() != "granted") {
    return std::unexpected("notifications are not available on this desktop");
  }
  NotifyNotification* notification =
      notify_notification_new(title.c_str(), body.c_str(), "audio-x-generic");
  notify_notification_set_hint_string(notification, "desktop-entry", backend::kAppIdentifier);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (!shown) {
    std::string message = error != nullptr ? error->message : "notification failed";
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
  return {};
}

}  // namespace lumetra::shell
