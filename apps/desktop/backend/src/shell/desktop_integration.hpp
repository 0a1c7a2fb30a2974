// The desktop's services for the main window: native file dialogs, the launcher's progress
// indicator and notifications. Each degrades quietly when the desktop lacks the service.
// Everything here runs on the event thread.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/host.hpp"

namespace lumetra::shell {

// The multi-file audio dialog, attached to `parent`; `done` gets the chosen files in display
// form, empty when cancelled.
void show_files_dialog(GtkWindow* parent, std::function<void(std::vector<std::string>)> done);
// The folder dialog; `done` gets the chosen folder, or nothing when cancelled.
void show_folder_dialog(GtkWindow* parent, const std::optional<std::string>& initial_dir,
                        std::function<void(std::optional<std::string>)> done);
void show_file_dialog(GtkWindow* parent, const backend::FileDialogRequest& request,
                      std::function<void(std::optional<std::string>)> done);

// The session bus, or null when there is none.
class DesktopBus {
 public:
  DesktopBus();
  ~DesktopBus();
  DesktopBus(const DesktopBus&) = delete;
  DesktopBus& operator=(const DesktopBus&) = delete;

  // The launcher entry's progress (0 to 100) and status, as the Unity launcher API carries it
  // for "com.lumetra.app.desktop". Without a bus nothing is shown and nothing fails.
  std::expected<void, std::string> set_launcher_progress(
      std::optional<std::uint64_t> progress, std::optional<backend::TaskbarStatus> status);

  // "granted" when a notification service answers on the bus, else "denied".
  std::string notification_permission();
  std::expected<void, std::string> notify(const std::string& title, const std::string& body);

 private:
  GDBusConnection* bus_ = nullptr;
  std::optional<bool> notifications_;  // looked up once
  double progress_ = 0.0;
};

}  // namespace lumetra::shell
