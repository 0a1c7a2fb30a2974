// The one registry of every command the page can call; the desktop shell and the
// command-line host both serve it.
#pragma once

#include <expected>
#include <string>

#include "backend/command_registry.hpp"

namespace lumetra::backend {

// Fails (the program then refuses to start) when a command is registered more than once or
// the registered commands differ from their description (see command_contract.hpp).
std::expected<CommandRegistry, std::string> build_command_registry();

}  // namespace lumetra::backend
