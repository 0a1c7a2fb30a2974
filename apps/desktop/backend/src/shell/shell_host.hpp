// The host functions the back end calls inside the desktop program: events and progress
// channels to the page, the window's dialogs, its close and its launcher progress.
#pragma once

#include <memory>

#include "backend/host.hpp"
#include "shell_state.hpp"

namespace lumetra::shell {

// Functions that reach the shell only while it exists; any thread.
backend::HostPort make_host(const std::weak_ptr<Shell>& weak);

}  // namespace lumetra::shell
