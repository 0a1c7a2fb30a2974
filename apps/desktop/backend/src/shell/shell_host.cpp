/*
 * Builds the table of functions through which back-end code, on whatever thread it runs, reaches
 * the window and its page. Events, channel messages and the close request are sent on without
 * waiting for an answer, while the dialog functions block their caller until the event thread has
 * one. Each function holds only a weak reference and locks it per call: the shell itself stores a
 * host, so a strong one could keep it alive in a cycle. Once the shell is gone, a call does
 * nothing or answers as if nothing was picked.
 */
#include "shell_host.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main_loop.hpp"
#include "page_bridge.hpp"

namespace lumetra::shell {
namespace {

constexpr const char* kChannelKey = "__lumetraChannel";

// Runs `start` on the event thread and blocks the calling worker until `finish` delivers a value.
// Without a window, `fallback` is the answer and `start` is never called.
template <class T>
T wait_for_main(const ShellRef& shell, std::function<void(std::function<void(T)>)> start,
                T fallback) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_main([shell, promise, start = std::move(start), fallback] {
    // The dialog and the window's teardown can both answer. The first one wins, because a second
    // set_value on the same promise would throw.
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
    // Registered before the dialog starts, so a window that goes away meanwhile still releases the
    // worker. After a normal answer the entry stays behind and calling it has no effect.
    shell->pending_dialogs.push_back([finish, fallback] { finish(fallback); });
    start(finish);
  });
  // A dialog asked for while the program quits would never be shown: do not wait for it.
  while (future.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
    // Checked after each 100 ms without an answer. The closures share ownership of the promise, so
    // leaving early does not invalidate it for them.
    if (shell->event_loop_done) {
      return fallback;
    }
  }
  return future.get();
}

}  // namespace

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
    // {"__lumetraChannel": 7} opens channel 7; a non-object, a missing key, "7" or 7.5 is refused.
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
        // The packet is complete before it is posted, so the event thread never reads the caller's
        // `message`.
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
  host.pick_file = [weak](const backend::FileDialogRequest& request)
      -> std::expected<std::optional<std::string>, std::string> {
    auto shell = weak.lock();
    if (!shell) {
      return std::nullopt;
    }
    return wait_for_main<std::optional<std::string>>(
        shell,
        [shell, request](std::function<void(std::optional<std::string>)> done) {
          show_file_dialog(shell->window, request, std::move(done));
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

}  // namespace lumetra::shell
