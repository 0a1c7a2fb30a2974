// The one registry of every command the page can call; the desktop shell and the
// command-line host both serve it.
#pragma once

#include "backend/command_registry.hpp"

namespace lumetra::backend {

CommandRegistry build_command_registry();

}  // namespace lumetra::backend
