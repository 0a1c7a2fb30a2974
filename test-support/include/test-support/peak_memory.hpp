// Memory figures of this process for benchmarks (Linux /proc).
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace lumetra::test {

// kB from a /proc/self/status line such as "VmHWM:  123456 kB"; 0 when absent.
inline std::size_t status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) {
      return std::stoull(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// Resets the peak resident size (VmHWM) to the current one; false where the kernel refuses.
inline bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

}  // namespace lumetra::test
