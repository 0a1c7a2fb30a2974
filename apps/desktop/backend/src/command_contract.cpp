/*
 * Turns the JSON description of the commands into a list and uses it in two ways: to check that a
 * registry holds the same commands in the same modes, and to pick the media paths out of a
 * command's arguments and answer. For the second, a pointer is split into tokens and the JSON is
 * walked along them. Both share one list, parsed on first use and constant afterwards.
 */
#include "backend/command_contract.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

namespace lumetra::backend {

// Without extern this would define a new, empty text local to this file, since a const variable at
// namespace scope has internal linkage.
extern const std::string_view kCommandContractJson;

namespace {

std::vector<CommandDescription> parse_description() {
  std::vector<CommandDescription> commands;
  // The text is part of the program; a broken one is a build mistake that the unit tests catch.
  const core::Json contract = core::Json::parse(kCommandContractJson);
  // at() throws when "commands" or a command's "mode" is missing, whereas "mediaPaths" may be left
  // out and then stays empty.
  for (const auto& [name, entry] : contract.at("commands").items()) {
    CommandDescription description{name, CommandMode::Sync, {}};
    description.mode =
        entry.at("mode").get<std::string>() == "async" ? CommandMode::Async : CommandMode::Sync;
    if (entry.contains("mediaPaths")) {
      description.media_paths = entry.at("mediaPaths").get<std::vector<std::string>>();
    }
    commands.push_back(std::move(description));
  }
  return commands;
}

const char* mode_name(CommandMode mode) {
  return mode == CommandMode::Async ? "async" : "sync";
}

// The pointer's "/"-separated tokens (record keys hold neither "/" nor "~", so nothing is
// escaped).
std::vector<std::string> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  while (pointer.starts_with('/')) {
    pointer.remove_prefix(1);
    const auto end = pointer.find('/');
    tokens.emplace_back(pointer.substr(0, end));
    pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
  }
  return tokens;
}

// Follows tokens from position at and adds the strings found at the end to out. "*" branches into
// each element of an array; a missing key, another type or an empty string adds nothing and is no
// error.
void collect(const core::Json& value, const std::vector<std::string>& tokens, std::size_t at,
             std::vector<std::string>& out) {
  if (at == tokens.size()) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      out.push_back(value.get<std::string>());
    }
    return;
  }
  if (tokens[at] == "*") {
    if (value.is_array()) {
      for (const core::Json& item : value) {
        collect(item, tokens, at + 1, out);
      }
    }
    return;
  }
  if (value.is_object()) {
    if (const auto found = value.find(tokens[at]); found != value.end()) {
      collect(*found, tokens, at + 1, out);
    }
  }
}

}  // namespace

const std::vector<CommandDescription>& described_commands() {
  // Parsed on the first call; the language makes that safe across threads, and the returned
  // reference stays valid.
  static const std::vector<CommandDescription> commands = parse_description();
  return commands;
}

std::expected<void, std::string> check_against_description(const CommandRegistry& registry) {
  // Gathers every difference before failing, so one run shows them all.
  std::vector<std::string> problems;
  std::set<std::string, std::less<>> described;
  for (const CommandDescription& description : described_commands()) {
    described.insert(description.name);
    const CommandRegistry::Entry* entry = registry.find(description.name);
    if (entry == nullptr) {
      problems.push_back(fmt::format("{} is described but not registered", description.name));
    } else if (entry->mode != description.mode) {
      problems.push_back(fmt::format("{} is registered {} but described {}", description.name,
                                     mode_name(entry->mode), mode_name(description.mode)));
    }
  }
  for (const std::string& name : registry.names()) {
    if (!described.contains(name)) {
      problems.push_back(fmt::format("{} is registered but not described", name));
    }
  }
  if (!problems.empty()) {
    return std::unexpected(
        fmt::format("the commands differ from their description: {}", fmt::join(problems, "; ")));
  }
  return {};
}

std::vector<std::string> media_paths_in_answer(std::string_view command, const core::Json& args,
                                               const core::Json& answer) {
  std::vector<std::string> paths;
  for (const CommandDescription& description : described_commands()) {
    if (description.name != command) {
      continue;
    }
    for (const std::string& pointer : description.media_paths) {
      // The first token picks the document; the answer of an import can be large, so neither
      // is copied into one.
      const auto tokens = pointer_tokens(pointer);
      // The walk starts at token 1, as token 0 only names the document. Duplicates are kept.
      if (!tokens.empty() && (tokens[0] == "args" || tokens[0] == "answer")) {
        collect(tokens[0] == "args" ? args : answer, tokens, 1, paths);
      }
    }
  }
  return paths;
}

}  // namespace lumetra::backend
