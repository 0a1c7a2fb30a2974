// A shared cancellation flag. Copies share one atomic boolean: whoever starts long work takes
// a copy of the current flag and polls it at fixed points; raising is permanent for that flag.
// Renewing (see the back end's job control) swaps in a fresh flag, so holders of the old one
// keep seeing "cancelled".
#pragma once

#include <atomic>
#include <memory>

namespace lumetra::core {

class CancellationFlag {
 public:
  CancellationFlag() : raised_(std::make_shared<std::atomic<bool>>(false)) {}

  void raise() const { raised_->store(true); }
  bool is_raised() const { return raised_->load(); }
  bool shares_state_with(const CancellationFlag& other) const { return raised_ == other.raised_; }

 private:
  std::shared_ptr<std::atomic<bool>> raised_;
};

// Long operations take an optional flag: nullptr means "cannot be cancelled".
inline bool is_cancelled(const CancellationFlag* flag) {
  return flag != nullptr && flag->is_raised();
}

}  // namespace lumetra::core
