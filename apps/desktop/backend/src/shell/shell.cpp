#include "shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio-core/json.hpp"
#include "backend/build_identity.hpp"
#include "backend/commands.hpp"
#include "backend/job_control.hpp"
#include "backend/local_media_server.hpp"
#include "backend/paths.hpp"
#include "backend/startup.hpp"
#include "desktop_integration.hpp"
#include "main_loop.hpp"
#include "page_painting.hpp"
#include "page_scheme.hpp"
#include "window_state.hpp"

namespace lumetra::shell {
namespace {

constexpr const char* kWindowTitle = "Lumetra \u2014 DJ Loudness & True-Peak Preparation";
constexpr const char* kCommandHandler = "lumetra";
constexpr const char* kShellHandler = "lumetraShell";
constexpr const char* kChannelKey = "__lumetraChannel";

// The page's last save before the window closes.
enum class PageSave { NotAsked, Waiting, Done };

// Everything the window needs. Created on the event thread; the fields below `state` are only
// touched there. Worker threads reach it through the host functions, which post to the event
// thread and hold a shared reference, so a late message after the window closed is dropped.
struct Shell {
  ShellOptions options;
  GtkApplication* app = nullptr;
  std::shared_ptr<backend::AppState> state;
  backend::CommandRegistry registry;
  backend::HostPort host;
  std::unique_ptr<backend::WorkerPool> pool;
  std::unique_ptr<backend::Dispatcher> dispatcher;
  std::unique_ptr<DesktopBus> desktop;
  // Plays local audio to the page; absent when it could not start (the mixer then has no sound).
  std::unique_ptr<backend::LocalMediaServer> media;
  // Set once the event loop has ended: nothing posted to it will run any more.
  std::atomic<bool> event_loop_done{false};

  // Event thread only.
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitSettings* settings = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowGeometry geometry;
  guint save_geometry_source = 0;
  bool drag_inside = false;  // a drag with files is over the window; the page was told once
  PageSave page_save = PageSave::NotAsked;
  // Files opened with the program before the page had started: handed over once it says so.
  bool page_ready = false;
  std::vector<std::string> opened_paths;
  // Dialog answers still awaited by a worker; answered empty when the window goes away.
  std::vector<std::function<void()>> pending_dialogs;
};

using ShellRef = std::shared_ptr<Shell>;

// ---------------------------------------------------------------------------------------------
// Messages to the page

void push_to_page(Shell& shell, const core::Json& message) {
  if (shell.view == nullptr) {
    return;
  }
  const std::string script =
      "window.__lumetraReceive&&window.__lumetraReceive(" + core::to_json_text(message) + ")";
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void post_event(const ShellRef& shell, std::string_view event, const core::Json& payload,
                const char* scope) {
  core::Json message = core::Json::object();
  message["kind"] = "event";
  message["event"] = event;
  message["payload"] = payload;
  message["scope"] = scope;
  post_to_main([shell, message = std::move(message)] { push_to_page(*shell, message); });
}

// ---------------------------------------------------------------------------------------------
// Commands from the page

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  // The last owner may be a worker (the dispatcher's copy of the answer callback); WebKit's
  // objects are released on the event thread only.
  ~PendingReply() {
    if (g_main_context_is_owner(g_main_context_default())) {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
      return;
    }
    post_to_main([reply = reply, js = js] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void ok(const core::Json& value) { ok_text(core::to_json_text(value)); }
  void ok_text(const std::string& json) {
    JSCValue* js_value = jsc_value_new_from_json(js, json.c_str());
    webkit_script_message_reply_return_value(reply, js_value);
    g_object_unref(js_value);
  }
  // The answer as a string holding its JSON text, for callers that sent text.
  void ok_as_text(const std::string& json) {
    JSCValue* js_value = jsc_value_new_string(js, json.c_str());
    webkit_script_message_reply_return_value(reply, js_value);
    g_object_unref(js_value);
  }
  void fail(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
};

// A call arrives as JSON text (the page's client) or as an object (tests driving the bridge by
// hand); text is the cheap way for large arguments such as a whole library.
std::optional<core::Json> message_json(JSCValue* value) {
  char* text =
      jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  if (text == nullptr) {
    return std::nullopt;
  }
  auto json = core::parse_json(text);
  g_free(text);
  if (!json || !json->is_object()) {
    return std::nullopt;
  }
  return std::move(*json);
}

gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  const ShellRef shell = *static_cast<ShellRef*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  std::optional<core::Json> message = message_json(value);
  const auto command = message ? message->find("command") : core::Json::iterator();
  if (!message || command == message->end() || !command->is_string()) {
    pending->fail("invalid call: expected {command, args}");
    return TRUE;
  }
  const std::string name = command->get<std::string>();
  const bool answer_as_text = jsc_value_is_string(value);
  // Moved, not copied: the arguments of a save are a whole library.
  const auto args = message->find("args");
  auto arguments = std::make_shared<const core::Json>(args == message->end() ? core::Json::object()
                                                                             : std::move(*args));
  shell->dispatcher->dispatch(
      name, *arguments,
      [shell, pending, name, arguments, answer_as_text](backend::DispatchReply answer) {
        if (answer.kind == backend::DispatchReply::Kind::Ok && shell->media) {
          for (const auto& path : backend::media_paths_in_answer(name, *arguments, answer.value)) {
            shell->media->allow(path);
          }
          if (name == "get_saved_library_session") {
            for (const auto& path : shell->state->restored_playable.get()) {
              shell->media->allow(path);
            }
          }
        }
        // Asynchronous commands answer on a worker; the reply object may only be used on the
        // event thread, after the events and channel messages the command sent before it. The
        // answer is written as text here, so a large one (a library of thousands of tracks)
        // costs the worker, not the event thread.
        const bool ok = answer.kind == backend::DispatchReply::Kind::Ok;
        std::string text = ok ? core::to_json_text(answer.value) : std::move(answer.error);
        post_to_main([pending, ok, answer_as_text, text = std::move(text)] {
          if (ok && answer_as_text) {
            pending->ok_as_text(text);
          } else if (ok) {
            pending->ok_text(text);
          } else {
            pending->fail(text);
          }
        });
      });
  return TRUE;
}

gboolean on_shell_service(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
  Shell& shell = **static_cast<ShellRef*>(data);
  PendingReply pending(reply, jsc_value_get_context(value));
  const std::optional<core::Json> message = message_json(value);
  const std::string op =
      message && message->contains("op") && (*message)["op"].is_string() ? (*message)["op"] : "";
  if (op == "close_window") {
    if (shell.window != nullptr) {
      gtk_window_close(shell.window);
    }
    pending.ok(nullptr);
  } else if (op == "page_ready") {
    shell.page_ready = true;
    if (!shell.opened_paths.empty()) {
      core::Json paths(std::move(shell.opened_paths));
      shell.opened_paths.clear();
      post_event(*static_cast<ShellRef*>(data), "lumetra://drag-drop",
                 core::Json{{"paths", std::move(paths)}}, "window");
    }
    pending.ok(nullptr);
  } else if (op == "notification_permission" || op == "request_notification_permission") {
    pending.ok(shell.desktop->notification_permission());
  } else if (op == "notify") {
    const auto text = [&](const char* key) {
      const auto found = message->find(key);
      return found != message->end() && found->is_string() ? found->get<std::string>() : "";
    };
    const auto shown = shell.desktop->notify(text("title"), text("body"));
    shown ? pending.ok(nullptr) : pending.fail(shown.error());
  } else {
    pending.fail("unknown shell service `" + op + "`");
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The host functions the back end calls

template <class T>
T wait_for_main(const ShellRef& shell, std::function<void(std::function<void(T)>)> start,
                T fallback) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_main([shell, promise, start = std::move(start), fallback] {
    auto answered = std::make_shared<bool>(false);
    auto finish = [promise, answered](T value) {
      if (!*answered) {
        *answered = true;
        promise->set_value(std::move(value));
      }
    };
    if (shell->window == nullptr) {
      finish(fallback);
      return;
    }
    shell->pending_dialogs.push_back([finish, fallback] { finish(fallback); });
    start(finish);
  });
  // A dialog asked for while the program quits would never be shown: do not wait for it.
  while (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
    if (shell->event_loop_done) {
      return fallback;
    }
  }
  return future.get();
}

backend::HostPort make_host(const std::weak_ptr<Shell>& weak) {
  backend::HostPort host;
  host.emit = [weak](std::string_view event, const core::Json& payload) {
    if (auto shell = weak.lock()) {
      post_event(shell, event, payload, "app");
    }
  };
  host.emit_to_main_window = [weak](std::string_view event, const core::Json& payload) {
    if (auto shell = weak.lock()) {
      post_event(shell, event, payload, "window");
    }
  };
  host.close_main_window = [weak] {
    if (auto shell = weak.lock()) {
      post_to_main([shell] {
        if (shell->window != nullptr) {
          gtk_window_close(shell->window);
        }
      });
    }
  };
  host.open_channel =
      [weak](const core::Json& value) -> std::expected<backend::ProgressChannel, std::string> {
    const auto id = value.is_object() ? value.find(kChannelKey) : value.end();
    if (!value.is_object() || id == value.end() || !id->is_number_integer()) {
      return std::unexpected("expected a progress channel");
    }
    const std::int64_t channel = id->get<std::int64_t>();
    return backend::ProgressChannel{[weak, channel](const core::Json& message) {
      if (auto shell = weak.lock()) {
        core::Json packet = core::Json::object();
        packet["kind"] = "channel";
        packet["id"] = channel;
        packet["message"] = message;
        post_to_main([shell, packet = std::move(packet)] { push_to_page(*shell, packet); });
      }
    }};
  };
  host.pick_files = [weak]() -> std::expected<std::vector<std::string>, std::string> {
    auto shell = weak.lock();
    if (!shell) {
      return std::vector<std::string>{};
    }
    return wait_for_main<std::vector<std::string>>(
        shell,
        [shell](std::function<void(std::vector<std::string>)> done) {
          show_files_dialog(shell->window, std::move(done));
        },
        {});
  };
  host.pick_folder = [weak](const std::optional<std::string>& initial)
      -> std::expected<std::optional<std::string>, std::string> {
    auto shell = weak.lock();
    if (!shell) {
      return std::nullopt;
    }
    return wait_for_main<std::optional<std::string>>(
        shell,
        [shell, initial](std::function<void(std::optional<std::string>)> done) {
          show_folder_dialog(shell->window, initial, std::move(done));
        },
        std::nullopt);
  };
  host.set_taskbar_progress =
      [weak](std::optional<std::uint64_t> progress,
             std::optional<backend::TaskbarStatus> status) -> std::expected<void, std::string> {
    auto shell = weak.lock();
    if (!shell) {
      return {};
    }
    return shell->desktop->set_launcher_progress(progress, status);
  };
  return host;
}

// ---------------------------------------------------------------------------------------------
// Native drag and drop: the page cannot see the paths of dropped files, so the window takes
// the URI list and hands the page the absolute paths.

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_uris(GdkDragContext* drag) {
  for (GList* item = gdk_drag_context_list_targets(drag); item != nullptr; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list_atom()) {
      return true;
    }
  }
  return false;
}

void connect_drops(const ShellRef& shell, GtkWidget* view, ShellRef* data) {
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext* drag, gint, gint, guint time,
                                  gpointer data) -> gboolean {
                     if (!offers_uris(drag)) {
                       return FALSE;
                     }
                     gdk_drag_status(drag, GDK_ACTION_COPY, time);
                     const ShellRef& shell = *static_cast<ShellRef*>(data);
                     if (!shell->drag_inside) {
                       shell->drag_inside = true;
                       post_event(shell, "lumetra://drag-over",
                                  core::Json{{"paths", core::Json::array()}}, "window");
                     }
                     return TRUE;
                   }),
                   data);
  g_signal_connect(
      view, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
        (*static_cast<ShellRef*>(data))->drag_inside = false;
        post_event(*static_cast<ShellRef*>(data), "lumetra://drag-leave", nullptr, "window");
      }),
      data);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time,
                                  gpointer) -> gboolean {
                     if (!offers_uris(drag)) {
                       return FALSE;
                     }
                     gtk_drag_get_data(widget, drag, uri_list_atom(), time);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint,
                                  GtkSelectionData* selection, guint, guint time, gpointer data) {
                     if (gtk_selection_data_get_target(selection) != uri_list_atom()) {
                       return;
                     }
                     core::Json paths = core::Json::array();
                     if (gchar** uris = gtk_selection_data_get_uris(selection)) {
                       for (gchar** uri = uris; *uri != nullptr; ++uri) {
                         if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                           paths.push_back(backend::normalize_display_path(path));
                           g_free(path);
                         }
                       }
                       g_strfreev(uris);
                     }
                     gtk_drag_finish(drag, !paths.empty(), FALSE, time);
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     post_event(*static_cast<ShellRef*>(data), "lumetra://drag-drop",
                                core::Json{{"paths", std::move(paths)}}, "window");
                   }),
                   data);
  (void)shell;
}

// ---------------------------------------------------------------------------------------------
// The window

void remember_geometry(Shell& shell) {
  if (shell.save_geometry_source != 0) {
    g_source_remove(shell.save_geometry_source);
    shell.save_geometry_source = 0;
  }
  save_window_state(window_state_file(), shell.geometry);
}

// Geometry changes arrive in bursts while the user drags; write once things settle.
void schedule_geometry_save(Shell& shell) {
  if (shell.save_geometry_source != 0) {
    return;
  }
  shell.save_geometry_source = g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<Shell*>(data);
        shell->save_geometry_source = 0;
        save_window_state(window_state_file(), shell->geometry);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

// The page ends with the window and gets no unload, so before closing, the window asks the page
// to save its library (the save is debounced there) and closes once that save has reached the
// back end, or after a few seconds if the page does not answer.
constexpr guint kPageSaveWaitMs = 3000;

void finish_page_save(Shell& shell) {
  if (shell.page_save != PageSave::Waiting) {
    return;
  }
  shell.page_save = PageSave::Done;
  if (shell.window != nullptr) {
    gtk_window_close(shell.window);
  }
}

void save_page_then_close(Shell& shell) {
  if (shell.page_save == PageSave::Waiting) {
    return;
  }
  if (shell.view == nullptr) {
    shell.page_save = PageSave::Done;
    return;
  }
  shell.page_save = PageSave::Waiting;
  g_timeout_add(
      kPageSaveWaitMs,
      [](gpointer data) -> gboolean {
        finish_page_save(*static_cast<Shell*>(data));
        return G_SOURCE_REMOVE;
      },
      &shell);
  webkit_web_view_call_async_javascript_function(
      shell.view,
      "return window.__lumetraBeforeClose ? window.__lumetraBeforeClose().then(() => null) : null;",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error)) {
          g_object_unref(value);
        }
        g_clear_error(&error);
        finish_page_save(*static_cast<Shell*>(data));
      },
      &shell);
}

WebKitWebView* create_web_view(Shell& shell, bool controlled_by_automation) {
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                      "user-content-manager", shell.content, "settings",
                                      shell.settings, "is-controlled-by-automation",
                                      controlled_by_automation ? TRUE : FALSE, nullptr));
}

// Keeps the view on the page: links and scripts cannot take it anywhere else.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  // Exports the page offers as downloads are blob addresses of the page's own origin.
  if (target.starts_with(std::string(kPageOrigin) + "/") ||
      target.starts_with(std::string("blob:") + kPageOrigin + "/") || target == "about:blank") {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void build_window(const ShellRef& shell, WebKitWebView* view) {
  auto* data = new ShellRef(shell);
  GtkWidget* window = gtk_application_window_new(shell->app);
  shell->window = GTK_WINDOW(window);
  shell->view = view;
  gtk_window_set_title(shell->window, kWindowTitle);
  GdkGeometry minimum{};
  minimum.min_width = kMinimumWidth;
  minimum.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(shell->window, nullptr, &minimum, GDK_HINT_MIN_SIZE);

  shell->geometry = load_window_state(window_state_file());
  gtk_window_set_default_size(shell->window, shell->geometry.width, shell->geometry.height);
  if (shell->geometry.x && shell->geometry.y) {
    gtk_window_move(shell->window, *shell->geometry.x, *shell->geometry.y);
  }
  if (shell->geometry.maximized) {
    gtk_window_maximize(shell->window);
  }
  if (shell->geometry.fullscreen) {
    gtk_window_fullscreen(shell->window);
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  connect_drops(shell, GTK_WIDGET(view), data);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // WebDriver's close-window and window.close() arrive here; they take the same road as the
  // window manager's close button.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     Shell& shell = **static_cast<ShellRef*>(data);
                     if (shell.window != nullptr) {
                       gtk_window_close(shell.window);
                     }
                   }),
                   data);

  g_signal_connect(
      window, "configure-event",
      G_CALLBACK(+[](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
        Shell& shell = **static_cast<ShellRef*>(data);
        if (!shell.geometry.maximized && !shell.geometry.fullscreen) {
          int width = 0;
          int height = 0;
          int x = 0;
          int y = 0;
          gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
          gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
          shell.geometry.width = width;
          shell.geometry.height = height;
          shell.geometry.x = x;
          shell.geometry.y = y;
          schedule_geometry_save(shell);
        }
        return FALSE;
      }),
      data);
  g_signal_connect(
      window, "window-state-event",
      G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
        Shell& shell = **static_cast<ShellRef*>(data);
        shell.geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        shell.geometry.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        schedule_geometry_save(shell);
        return FALSE;
      }),
      data);
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     Shell& shell = **static_cast<ShellRef*>(data);
                     const backend::CloseHandling handling =
                         backend::handle_window_close_request(shell.state, shell.host, *shell.pool);
                     if (handling.prevent_close) {
                       return TRUE;
                     }
                     if (shell.page_save != PageSave::Done) {
                       save_page_then_close(shell);
                       return TRUE;
                     }
                     remember_geometry(shell);
                     return FALSE;
                   }),
                   data);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     Shell& shell = **static_cast<ShellRef*>(data);
                     shell.window = nullptr;
                     shell.view = nullptr;
                     for (auto& answer_empty : std::exchange(shell.pending_dialogs, {})) {
                       answer_empty();
                     }
                   }),
                   data);
  g_object_set_data_full(G_OBJECT(window), "lumetra-shell", data,
                         [](gpointer pointer) { delete static_cast<ShellRef*>(pointer); });

  webkit_web_view_load_uri(view, kPageStartUri);
  gtk_widget_show_all(window);
  gtk_window_present(shell->window);
}

// ---------------------------------------------------------------------------------------------
// Downloads: the page's exports (audit reports) become real files in the user's Downloads
// folder, never replacing an existing file; the page is told where each one went.

std::filesystem::path downloads_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    return folder;
  }
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// "report.csv" -> "report (1).csv", "report (2).csv", ... until the name is free.
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::string& file_name) {
  const std::filesystem::path name(file_name);
  std::filesystem::path candidate = folder / name;
  std::error_code error;
  for (int n = 1; std::filesystem::exists(candidate, error) && n < 10000; ++n) {
    candidate = folder /
                (name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string());
  }
  return candidate;
}

struct DownloadInfo {
  ShellRef shell;
  std::string file_name;
  std::string path;
  bool failed = false;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* info = new DownloadInfo{*static_cast<ShellRef*>(data), {}, {}, false};
  g_object_set_data_full(G_OBJECT(download), "lumetra-download", info,
                         [](gpointer pointer) { delete static_cast<DownloadInfo*>(pointer); });
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, gpointer data) -> gboolean {
        auto* info = static_cast<DownloadInfo*>(data);
        gchar* base = g_path_get_basename(suggested != nullptr && *suggested != '\0' ? suggested
                                                                                     : "download");
        info->file_name = base;
        g_free(base);
        if (info->file_name == "." || info->file_name == ".." || info->file_name == "/") {
          info->file_name = "download";
        }
        const std::filesystem::path folder = downloads_folder();
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        info->path = free_download_path(folder, info->file_name).string();
        gchar* uri = g_filename_to_uri(info->path.c_str(), nullptr, nullptr);
        if (uri == nullptr) {
          webkit_download_cancel(download);
          return TRUE;
        }
        webkit_download_set_destination(download, uri);
        g_free(uri);
        return TRUE;
      }),
      info);
  g_signal_connect(download, "failed",
                   G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                     auto* info = static_cast<DownloadInfo*>(data);
                     info->failed = true;
                     post_event(info->shell, "lumetra://download-failed",
                                core::Json{{"fileName", info->file_name},
                                           {"error", error != nullptr ? error->message : ""}},
                                "window");
                   }),
                   info);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                     auto* info = static_cast<DownloadInfo*>(data);
                     if (!info->failed) {
                       post_event(info->shell, "lumetra://download-finished",
                                  core::Json{{"fileName", info->file_name}, {"path", info->path}},
                                  "window");
                     }
                   }),
                   info);
}

void set_up_web_context(const ShellRef& shell, const std::string& media_origin,
                        const std::string& shell_info_script) {
  // Before the web process starts: without a GPU the page is painted by the CPU, not through
  // Mesa's software GL.
  const bool gpu = has_gpu_render_node("/dev/dri");
  choose_page_painter(gpu);
  const std::string data_dir = (backend::app_data_directory() / "webview").string();
  const std::string cache_dir =
      (std::filesystem::path(g_get_user_cache_dir()) / backend::kAppIdentifier).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  shell->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_page_scheme(shell->context, media_origin);
  g_signal_connect_data(
      shell->context, "download-started", G_CALLBACK(on_download_started), new ShellRef(shell),
      [](gpointer pointer, GClosure*) { delete static_cast<ShellRef*>(pointer); },
      G_CONNECT_DEFAULT);

  shell->content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(shell->content,
                                                                         kCommandHandler, nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(shell->content,
                                                                         kShellHandler, nullptr);
  auto* data_ref = new ShellRef(shell);
  g_signal_connect_data(
      shell->content,
      (std::string("script-message-with-reply-received::") + kCommandHandler).c_str(),
      G_CALLBACK(on_command), data_ref,
      [](gpointer pointer, GClosure*) { delete static_cast<ShellRef*>(pointer); },
      G_CONNECT_DEFAULT);
  auto* service_ref = new ShellRef(shell);
  g_signal_connect_data(
      shell->content, (std::string("script-message-with-reply-received::") + kShellHandler).c_str(),
      G_CALLBACK(on_shell_service), service_ref,
      [](gpointer pointer, GClosure*) { delete static_cast<ShellRef*>(pointer); },
      G_CONNECT_DEFAULT);
  WebKitUserScript* info =
      webkit_user_script_new(shell_info_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(shell->content, info);
  webkit_user_script_unref(info);

  shell->settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(shell->settings, shell->options.automation);
  webkit_settings_set_enable_write_console_messages_to_stdout(shell->settings,
                                                              shell->options.automation);
  webkit_settings_set_media_playback_requires_user_gesture(shell->settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(shell->settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(shell->settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(shell->settings, FALSE);
  webkit_settings_set_enable_2d_canvas_acceleration(shell->settings, gpu ? TRUE : FALSE);

  if (shell->options.automation) {
    webkit_web_context_set_automation_allowed(shell->context, TRUE);
    g_signal_connect(
        shell->context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "Lumetra");
          webkit_application_info_set_version(info, 1, 4, 1);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                const ShellRef& shell = *static_cast<ShellRef*>(data);
                if (shell->view != nullptr) {
                  return shell->view;
                }
                WebKitWebView* view = create_web_view(*shell, true);
                build_window(shell, view);
                g_application_release(G_APPLICATION(shell->app));
                return view;
              }),
              data);
        }),
        new ShellRef(shell));
  }
}

std::string shell_info_script(const std::string& media_base, bool automation) {
  core::Json info = core::Json::object();
  info["mediaBase"] = media_base;
  info["automation"] = automation;
  return "Object.defineProperty(window,'__LUMETRA_SHELL__',{value:Object.freeze(" +
         core::to_json_text(info) + "),writable:false,configurable:false});";
}

// The first launch builds the window; a later one (or an "open" of files) brings it forward.
void show_main_window(const ShellRef& shell) {
  if (shell->window != nullptr) {
    // A second launch: bring the running window forward.
    gtk_widget_show(GTK_WIDGET(shell->window));
    gtk_window_deiconify(shell->window);
    gtk_window_present(shell->window);
    return;
  }
  if (shell->context != nullptr) {
    return;  // automation: the window comes with the session's web view
  }
  shell->desktop = std::make_unique<DesktopBus>();
  std::string media_base;
  std::string media_origin = "http://127.0.0.1";
  if (auto media = backend::LocalMediaServer::start()) {
    shell->media = std::move(*media);
    media_base = shell->media->base_url();
    media_origin += ":" + std::to_string(shell->media->port());
  } else {
    std::fprintf(stderr, "%s\n", media.error().c_str());
  }
  set_up_web_context(shell, media_origin, shell_info_script(media_base, shell->options.automation));
  if (!shell->options.automation) {
    build_window(shell, create_web_view(*shell, false));
  } else {
    g_application_hold(G_APPLICATION(shell->app));  // until the session's window exists
  }
}

// Files and folders opened with the program go to the page as a drop on the window; before the
// page has started they wait for its "page_ready".
void open_paths(const ShellRef& shell, GFile** files, gint count) {
  std::vector<std::string> paths;
  for (gint i = 0; i < count; ++i) {
    if (gchar* path = g_file_get_path(files[i])) {
      paths.push_back(backend::normalize_display_path(path));
      g_free(path);
    }
  }
  if (paths.empty()) {
    return;
  }
  if (!shell->page_ready) {
    shell->opened_paths.insert(shell->opened_paths.end(), paths.begin(), paths.end());
    return;
  }
  post_event(shell, "lumetra://drag-drop", core::Json{{"paths", core::Json(std::move(paths))}},
             "window");
}

// A terminating signal (the desktop session ending, `kill`, Ctrl-C in a terminal) closes the
// window the way its close button does: running work is cancelled and waited for, so temporary
// outputs are removed and the job session ends; then the program exits. Without a window there
// is nothing to wait for. Delivered on the event thread, not in a signal handler.
gboolean on_terminating_signal(gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.window != nullptr) {
    gtk_window_close(shell.window);
  } else {
    g_application_quit(G_APPLICATION(shell.app));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_desktop_shell(const ShellOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "error while running Lumetra desktop application: cannot open the display\n");
    return 1;
  }
  auto shell = std::make_shared<Shell>();
  shell->options = options;

  auto registry = backend::build_command_registry();
  if (!registry) {
    std::fprintf(stderr, "error while running Lumetra desktop application: %s\n",
                 registry.error().c_str());
    return 1;
  }
  shell->registry = std::move(*registry);

  auto state = backend::create_app_state();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  shell->state = std::move(*state);
  shell->host = make_host(shell);
  shell->pool = std::make_unique<backend::WorkerPool>();
  shell->dispatcher = std::make_unique<backend::Dispatcher>(shell->registry, shell->state,
                                                            shell->host, *shell->pool);

  // The window's class, which the desktop entry's StartupWMClass names.
  g_set_prgname("lumetra");
  gdk_set_program_class(LUMETRA_WINDOW_CLASS);
  const GApplicationFlags flags =
      options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_HANDLES_OPEN;
  shell->app = gtk_application_new(backend::kAppIdentifier, flags);
  auto* activate_ref = new ShellRef(shell);
  g_signal_connect_data(
      shell->app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
        show_main_window(*static_cast<ShellRef*>(data));
      }),
      activate_ref, [](gpointer pointer, GClosure*) { delete static_cast<ShellRef*>(pointer); },
      G_CONNECT_DEFAULT);
  auto* open_ref = new ShellRef(shell);
  g_signal_connect_data(
      shell->app, "open",
      G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer data) {
        const ShellRef& shell = *static_cast<ShellRef*>(data);
        show_main_window(shell);
        open_paths(shell, files, count);
      }),
      open_ref, [](gpointer pointer, GClosure*) { delete static_cast<ShellRef*>(pointer); },
      G_CONNECT_DEFAULT);

  // GApplication sees only the files to open; the program's own flags were read before.
  std::vector<std::string> arguments = {"lumetra"};
  if (!options.automation) {
    arguments.insert(arguments.end(), options.open_paths.begin(), options.open_paths.end());
  }
  std::vector<char*> glib_argv;
  for (std::string& argument : arguments) {
    glib_argv.push_back(argument.data());
  }
  glib_argv.push_back(nullptr);
  std::vector<guint> signal_sources;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(signal, on_terminating_signal, shell.get()));
  }
  const int status = g_application_run(G_APPLICATION(shell->app),
                                       static_cast<int>(arguments.size()), glib_argv.data());
  // From here on a signal ends the program at once again (GLib restores the default action).
  for (const guint source : signal_sources) {
    g_source_remove(source);
  }

  // The window is gone; workers still running finish before the state goes.
  shell->event_loop_done = true;
  shell->dispatcher.reset();
  shell->pool.reset();
  shell->media.reset();
  g_object_unref(shell->app);
  return status;
}

}  // namespace lumetra::shell
