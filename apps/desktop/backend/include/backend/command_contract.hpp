// The description of every command the page calls (web/src/client/contract.json, embedded at
// build time): its mode, its argument and answer records and the files a successful answer
// lets the audio server play. The page's types are generated from the same file; the program
// refuses to start when the registered commands and the described ones differ.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/json.hpp"
#include "backend/command_registry.hpp"

namespace lumetra::backend {

struct CommandDescription {
  std::string name;
  CommandMode mode = CommandMode::Sync;
  // JSON pointers into {"args": ..., "answer": ...}; "*" stands for every item of an array.
  std::vector<std::string> media_paths;
};

// Every described command, in the description's order.
const std::vector<CommandDescription>& described_commands();

// Fails naming every command registered but not described, described but not registered, or
// registered with another mode than described.
std::expected<void, std::string> check_against_description(const CommandRegistry& registry);

// The audio files a successful answer of `command` makes known to the library, which the page
// may then play: the non-empty texts its description's media paths point at. A command
// described without media paths gives none (a restored session names paths from the database,
// which are not trusted for it; the restore's own RestoreReport::playable lists those read as
// audio).
std::vector<std::string> media_paths_in_answer(std::string_view command, const core::Json& args,
                                               const core::Json& answer);

}  // namespace lumetra::backend
