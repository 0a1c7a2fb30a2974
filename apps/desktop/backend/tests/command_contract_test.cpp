/*
 * Holds the command registry to the described command list in both directions, and pins which file
 * paths media_paths_in_answer takes from a command's arguments and answer. The contract tests
 * build a registry from described_commands() itself, then add, leave out or flip one entry, so the
 * reported difference can come from nothing else. The path test is a table that feeds parsed JSON
 * straight to the function without dispatching a command.
 */
#include "backend/command_contract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/commands.hpp"

namespace lumetra::backend {
namespace {

// Reads no argument and prepares a call that answers nothing(). That is enough here because these
// tests compare names and modes and dispatch no command.
PreparedCall answer_null(ArgReader&) {
  return [](CallContext&) { return nothing(); };
}

// The registry of every described command with its described mode.
CommandRegistry described_registry() {
  CommandRegistry registry;
  for (const CommandDescription& description : described_commands()) {
    registry.add(description.name, description.mode, answer_null);
  }
  return registry;
}

TEST(CommandContract, TheProgramsCommandsAreTheDescribedOnes) {
  const auto registry = build_command_registry();
  ASSERT_TRUE(registry.has_value()) << registry.error();
  std::vector<std::string> described;
  for (const CommandDescription& description : described_commands()) {
    described.push_back(description.name);
  }
  // The comparison with names() is element by element, so the described names are sorted first and
  // the order of the description does not matter.
  std::sort(described.begin(), described.end());
  EXPECT_EQ(registry->names(), described);
  // Equality alone would also hold for two empty lists; the lower bound catches commands vanishing
  // from both sides together.
  EXPECT_GE(described.size(), 26U);
}

TEST(CommandContract, ADifferenceNamesEveryCommandInvolved) {
  {
    CommandRegistry registry = described_registry();
    registry.add("make_coffee", CommandMode::Sync, answer_null);
    const auto checked = check_against_description(registry);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(),
              "the commands differ from their description: make_coffee is registered but not "
              "described");
  }
  {
    // A command missing and another registered with the other mode.
    CommandRegistry registry;
    for (const CommandDescription& description : described_commands()) {
      if (description.name == "probe_file") {
        continue;
      }
      // The flip makes a difference only while cancel_waveform is described as sync, which the
      // expected message below relies on.
      const bool flip = description.name == "cancel_waveform";
      registry.add(description.name, flip ? CommandMode::Async : description.mode, answer_null);
    }
    const auto checked = check_against_description(registry);
    ASSERT_FALSE(checked.has_value());
    // One check gathers both differences into a single text, joined by a semicolon, with the
    // missing command ahead of the one in the wrong mode.
    EXPECT_EQ(checked.error(),
              "the commands differ from their description: probe_file is described but not "
              "registered; cancel_waveform is registered async but described sync");
  }
  EXPECT_TRUE(check_against_description(described_registry()).has_value());
}

TEST(MediaPathsInAnswer, NameTheFilesTheLibraryLearnt) {
  struct Case {
    const char* command;
    const char* args;
    const char* result;
    std::vector<std::string> paths;
  };
  // Only non-empty paths under an array of successes count: in the discover_files_stream row the
  // empty path and the failed c.mp3 are dropped. An object where the array belongs yields no path
  // instead of an error. For start_processing_track the path comes from the plan's destinationPath
  // in the arguments, since its answer names no file, and sourcePath is left out.
  const Case cases[] = {
      {"probe_file",
       R"({"path":"/m/a.wav"})",
       R"({"id":"file_1","path":"/m/a.wav"})",
       {"/m/a.wav"}},
      {"discover_files_stream",
       "{}",
       R"({"succeeded":[{"path":"/m/a.wav"},{"path":"/m/b.flac"},{"path":""}],
           "failures":[{"path":"/m/c.mp3"}]})",
       {"/m/a.wav", "/m/b.flac"}},
      {"discover_files", "{}", R"({"succeeded":[],"failures":[]})", {}},
      {"discover_files", "{}", R"({"succeeded":{"path":"/m/a.wav"}})", {}},
      // A restored list names what the database holds: not trusted by being named.
      {"get_saved_library_session",
       "{}",
       R"([{"id":"t","source":{"path":"/etc/shadow"},"completedOutput":{"path":"/out/a.wav"}},
           {"id":"u","source":{"path":"/m/b.wav"},"completedOutput":null}])",
       {}},
      {"start_processing_track",
       R"({"plan":{"destinationPath":"/out/a.wav"},"sourcePath":"/m/a.wav"})",
       R"({"status":"Passed"})",
       {"/out/a.wav"}},
      // Paths the page merely sends are not made playable.
      {"save_library_session", R"({"tracks":[{"source":{"path":"/etc/shadow"}}]})", "null", {}},
      {"analyze_track", R"({"path":"/m/x.wav"})", R"({"integratedLufs":-9})", {}},
      {"make_coffee", R"({"path":"/m/x.wav"})", R"({"path":"/m/x.wav"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(media_paths_in_answer(c.command, core::parse_json(c.args).value(),
                                    core::parse_json(c.result).value()),
              c.paths);
  }
}

}  // namespace
}  // namespace lumetra::backend
