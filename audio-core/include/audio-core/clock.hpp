#pragma once

#include <cstdint>
#include <filesystem>

namespace lumetra::core {

// Whole seconds since 1970-01-01T00:00:00 UTC; 0 when the clock reads earlier.
std::uint64_t unix_now_seconds();

// A file time as whole seconds since the epoch; 0 when it lies before the epoch.
std::uint64_t unix_seconds(std::filesystem::file_time_type time);

}  // namespace lumetra::core
