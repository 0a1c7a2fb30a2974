// lumetra-cli's batch commands: `analyze` and `process` over files and folders, with the
// import's rules, the library cache and the commands the window uses.
#pragma once

#include <span>
#include <string>

namespace lumetra::backend::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The usage text of every form of lumetra-cli (printed by --help).
std::string usage_text();

// `lumetra-cli analyze ARGS...` and `lumetra-cli process ARGS...`, the arguments after the
// command's name; the process's exit status.
int run_analyze(std::span<const std::string> args);
int run_process(std::span<const std::string> args);

}  // namespace lumetra::backend::cli
