// Downloads: the page's exports (audit reports) become real files in the user's Downloads
// folder, never replacing an existing file; the page is told where each one went
// ("lumetra://download-finished" or "lumetra://download-failed").
#pragma once

#include "shell_state.hpp"

namespace lumetra::shell {

// Handles every download the shell's web context starts.
void connect_downloads(const ShellRef& shell);

}  // namespace lumetra::shell
