// The waveform service's own state: which preview request is the current one, and the lock
// that lets only one envelope be built at a time. Shared (std::shared_ptr) by every
// get_waveform and cancel_waveform call and by the window-close handling; every member may be
// used from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio-core/cancellation.hpp"

namespace lumetra::backend {

class PreviewState {
 public:
  // Makes `request_id` the active request with a fresh flag and returns that flag; the flag
  // of the request it replaces is raised first. The slot is only ever replaced, never emptied.
  core::CancellationFlag begin_request(std::string request_id) {
    core::CancellationFlag flag;
    std::lock_guard lock(active_request_mutex_);
    if (active_request_) {
      active_request_->second.raise();
    }
    active_request_.emplace(std::move(request_id), flag);
    return flag;
  }

  // Raises the active request's flag when its id is exactly `request_id`; otherwise nothing.
  void cancel(std::string_view request_id) {
    std::lock_guard lock(active_request_mutex_);
    if (active_request_ && active_request_->first == request_id) {
      active_request_->second.raise();
    }
  }

  // Raises the active request's flag whatever its id (the window is closing).
  void cancel_active() {
    std::lock_guard lock(active_request_mutex_);
    if (active_request_) {
      active_request_->second.raise();
    }
  }

  // The id of the most recently accepted request, if any.
  std::optional<std::string> active_request_id() const {
    std::lock_guard lock(active_request_mutex_);
    return active_request_ ? std::optional(active_request_->first) : std::nullopt;
  }

  // Held by a build from its start to its end, so builds never overlap. A superseded build
  // releases it at its next cancellation point.
  std::mutex build_lock;

 private:
  mutable std::mutex active_request_mutex_;
  // Guarded by active_request_mutex_: (request id, that request's cancel flag).
  std::optional<std::pair<std::string, core::CancellationFlag>> active_request_;
};

}  // namespace lumetra::backend
