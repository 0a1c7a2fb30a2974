// Probes every regular file of one folder once, in name order, on one thread, and prints the
// throughput. bench/probe_vs_sha256sum.sh runs it beside sha256sum over the same files.
//
//   media-io-probe-folder FOLDER
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "media-io/probe.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());

  std::uint64_t bytes = 0;
  std::size_t failures = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path& file : files) {
    const auto source = lumetra::media::probe_file(file);
    if (source) {
      bytes += source->file_size_bytes;
    } else {
      ++failures;
      std::fprintf(stderr, "%s: %s\n", file.c_str(), source.error().message().c_str());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("probe_file: %zu files, %.1f MB in %.3f s: %.1f files/s, %.1f MB/s, %zu failed\n",
              files.size(), static_cast<double>(bytes) / 1e6, seconds,
              static_cast<double>(files.size()) / seconds,
              static_cast<double>(bytes) / 1e6 / seconds, failures);
  return failures == 0 ? 0 : 1;
}
