// Runs the real programs as a user would.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "test_support.hpp"

namespace {

struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

std::string escape_double_quoted(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

class ProgramsTest : public ::testing::Test {
 protected:
  // Runs `command` with XDG_DATA_HOME inside the test's folder.
  RunResult run_program(const std::string& command) {
    const auto err_file = home_ / "stderr.txt";
    const std::string line = "XDG_DATA_HOME='" + (home_ / "data").string() + "' " + command +
                             " 2>'" + err_file.string() + "'";
    RunResult result{};
    // bash for the here-strings some cases use.
    const std::string shell_line = "bash -c \"" + escape_double_quoted(line) + "\"";
    std::FILE* pipe = ::popen(shell_line.c_str(), "r");
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
      result.out.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(err_file);
    result.err.assign(std::istreambuf_iterator<char>(err), {});
    return result;
  }

  lumetra::backend::test::TemporaryFolder home_{"lumetra-programs"};
};

const std::string kCli = LUMETRA_CLI_PATH;
const std::string kDesktop = LUMETRA_DESKTOP_PATH;

TEST_F(ProgramsTest, PrintsBuildIdentityAnywhereInTheArgumentsWithoutTouchingData) {
  for (const std::string args : {" --print-build-identity", " --foo --print-build-identity x"}) {
    SCOPED_TRACE(args);
    const RunResult r = run_program(kDesktop + args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(R"(\{"git_commit":"[0-9a-f]{40}","git_dirty":(true|false),)"
                          R"("lock_hash":"[0-9a-f]{64}","app_version":"1\.4\.1"\}\n)")))
        << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "data"));
}

TEST_F(ProgramsTest, DesktopWithoutADisplayStopsWithTheStartUpError) {
  const RunResult r = run_program("env -u DISPLAY -u WAYLAND_DISPLAY " + kDesktop);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error while running Lumetra desktop application: cannot open the display\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "data"));
}

TEST_F(ProgramsTest, CliCallsCommandsWithTheDocumentedExitCodes) {
  struct Case {
    std::string args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // One database across the calls: the session opened by the first call is not shared
  // (state lives in one process), but the database file is.
  const Case cases[] = {
      {R"(call start_job_session '{"jobId":"j1"}')", 0, "null\n", ""},
      {"call cancel_processing", 0, "null\n", ""},
      {R"(call start_job_session - <<< '{"jobId":"from-stdin"}')", 0, "null\n", ""},
      {R"(call start_job_session - <<< '{}')", 2, "",
       "missing argument `jobId` for command `start_job_session`\n"},
      {"call start_job_session", 2, "",
       "missing argument `jobId` for command `start_job_session`\n"},
      {"call no_such_command '{}'", 2, "", "command no_such_command not found\n"},
      {R"(call start_job_session '{"jobId":')", 2, "", ""},
      {"dance", 2, "", ""},  // the usage text: CliBatchTest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = run_program(kCli + " " + c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else if (c.exit_code != 0) {
      EXPECT_FALSE(r.err.empty());
    }
  }
}

TEST_F(ProgramsTest, CliCreatesTheLibraryDatabaseWithItsTables) {
  ASSERT_EQ(run_program(kCli + " call reset_cancel_flag").exit_code, 0);
  const auto db_path = home_ / "data" / "com.lumetra.app" / "library.db";
  ASSERT_TRUE(std::filesystem::exists(db_path));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                         -1, &stmt, nullptr),
      SQLITE_OK);
  std::vector<std::string> tables;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(tables, (std::vector<std::string>{"active_session_tracks", "analysis_cache",
                                              "converted_outputs", "waveform_cache"}));
}

}  // namespace
