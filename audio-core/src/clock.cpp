/*
 * Reads the system clock and converts file times, both as whole seconds since the Unix epoch;
 * times before 1970 become 0 because the results are unsigned.
 */
#include "audio-core/clock.hpp"

#include <chrono>

namespace lumetra::core {

std::uint64_t unix_now_seconds() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_seconds(std::filesystem::file_time_type time) {
  // The file clock may count from another epoch, so shift it first.
  const auto system_time = std::chrono::file_clock::to_sys(time);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(system_time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace lumetra::core
