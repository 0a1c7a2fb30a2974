// The page's bridge to the back end: commands and shell services posted by the page's script,
// and events and channel messages pushed to it.
#pragma once

#include <string_view>

#include "audio-core/json.hpp"
#include "shell_state.hpp"

namespace lumetra::shell {

// Hands `message` to the page's receiver. Event thread only; nothing happens without a view.
void push_to_page(Shell& shell, const core::Json& message);

// Posts the event to the page from any thread; `scope` is "app" or "window".
void post_event(const ShellRef& shell, std::string_view event, const core::Json& payload,
                const char* scope);

// Registers the page's two message handlers ("lumetra" for commands, "lumetraShell" for the
// shell's own services) on the shell's content manager.
void connect_page_bridge(const ShellRef& shell);

}  // namespace lumetra::shell
