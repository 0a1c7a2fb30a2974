// What the back end needs from whoever hosts it: the desktop shell or the command-line host.
// Each host fills these in; an empty function means the host has no such thing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/json.hpp"

namespace lumetra::backend {

// The per-call channel a command streams progress messages over. Sending never fails;
// a message that cannot be delivered is dropped.
struct ProgressChannel {
  std::function<void(const core::Json& message)> send;
};

// The states of the window's task-bar progress indicator.
enum class TaskbarStatus { None, Normal, Paused, Error };

// One file to open or a place to save to, asked of the user through the native dialog.
struct FileDialogRequest {
  bool save = false;  // a save dialog asks before replacing a file
  std::string title;
  std::string suggested_name;  // save dialogs
  std::optional<std::string> initial_dir;
  std::string filter_name;              // "rekordbox XML (*.xml)"
  std::vector<std::string> extensions;  // "xml", in lower case (matched in any); none: all files
};

struct HostPort {
  // Sends an event to every listener of the application. Thread-safe.
  std::function<void(std::string_view event, const core::Json& payload)> emit;
  // Sends an event through the main window only, when that window exists. Thread-safe.
  std::function<void(std::string_view event, const core::Json& payload)> emit_to_main_window;
  // Asks the main window to close; the request comes back through the close handler.
  std::function<void()> close_main_window;
  // Builds the progress channel of one call from the argument value the caller passed.
  std::function<std::expected<ProgressChannel, std::string>(const core::Json& value)> open_channel;

  // The main window's native dialogs. Called from a worker thread; they show the dialog on the
  // event thread and wait for the user. Cancelling gives an empty list / no folder.
  std::function<std::expected<std::vector<std::string>, std::string>()> pick_files;
  std::function<std::expected<std::optional<std::string>, std::string>(
      const std::optional<std::string>& initial_dir)>
      pick_folder;
  // One file: nothing when the dialog was cancelled.
  std::function<std::expected<std::optional<std::string>, std::string>(
      const FileDialogRequest& request)>
      pick_file;
  // Sets the main window's task-bar progress (0 to 100; absent leaves the value unset) and status
  // (absent gives none). On the event thread.
  std::function<std::expected<void, std::string>(std::optional<std::uint64_t> progress,
                                                 std::optional<TaskbarStatus> status)>
      set_taskbar_progress;
};

// Helpers that tolerate a host without the function.
inline void emit_event(const HostPort& host, std::string_view event, const core::Json& payload) {
  if (host.emit) {
    host.emit(event, payload);
  }
}
inline void emit_to_main_window(const HostPort& host, std::string_view event,
                                const core::Json& payload) {
  if (host.emit_to_main_window) {
    host.emit_to_main_window(event, payload);
  }
}

}  // namespace lumetra::backend
