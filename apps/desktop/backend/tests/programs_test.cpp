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

// What one shell run left behind: everything written to stdout, everything written to stderr, and
// the exit status, which is -1 if the shell did not exit normally.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

// Puts a backslash before the four characters that keep a meaning inside double quotes in a POSIX
// shell. For example, echo "$?" becomes echo \"\$?\", so the outer shell hands bash the text
// unchanged and bash does the expanding.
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
  // Runs `command` with XDG_DATA_HOME inside the test's folder (exported, so every program of
  // a compound command uses the test's database, never the user's own).
  RunResult run_program(const std::string& command) {
    const auto err_file = home_ / "stderr.txt";
    const std::string line = "export XDG_DATA_HOME='" + (home_ / "data").string() + "'; " +
                             command + " 2>'" + err_file.string() + "'";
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

// The build passes both paths in as string macros. Making them std::string lets the tests append
// arguments with +.
const std::string kCli = LUMETRA_CLI_PATH;
const std::string kDesktop = LUMETRA_DESKTOP_PATH;

TEST_F(ProgramsTest, PrintsBuildIdentityAnywhereInTheArgumentsWithoutTouchingData) {
  // Each entry starts with a space because it is appended directly to the program's path.
  for (const std::string args : {" --print-build-identity", " --foo --print-build-identity x"}) {
    SCOPED_TRACE(args);
    const RunResult r = run_program(kDesktop + args);
    EXPECT_EQ(r.exit_code, 0);
    // regex_match has to cover the whole output, so a log line before the JSON or a missing
    // newline after it fails the test.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex(R"(\{"git_commit":"[0-9a-f]{40}","git_dirty":(true|false),)"
                          R"("lock_hash":"[0-9a-f]{64}","app_version":"1\.4\.1"\}\n)")))
        << r.out;
  }
  // Checked after both runs, so the folder being created by either one is enough to fail.
  EXPECT_FALSE(std::filesystem::exists(home_ / "data"));
}

TEST_F(ProgramsTest, DesktopAnswersHelpVersionAndUnknownOptionsWithoutAWindow) {
  struct Case {
    std::string args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {" --version", 0, "lumetra 1.4.1\n", ""},
      {" --help", 0, "usage: lumetra [--demo] [FILE-OR-FOLDER...]\n", ""},
      {" song.wav --bogus", 2, "", "lumetra: unknown option --bogus\nsee lumetra --help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Without a display a window could not open: an answer here came before any window.
    const RunResult r = run_program("env -u DISPLAY -u WAYLAND_DISPLAY " + kDesktop + c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "data"));
}

TEST_F(ProgramsTest, DesktopWithoutADisplayStopsWithTheStartUpError) {
  // Both variables are removed so that the program finds neither an X11 nor a Wayland display,
  // even when the tests run inside a desktop session.
  const RunResult r = run_program("env -u DISPLAY -u WAYLAND_DISPLAY " + kDesktop);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error while running Lumetra desktop application: cannot open the display\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "data"));
}

TEST_F(ProgramsTest, CliCallsCommandsWithTheDocumentedExitCodes) {
  // An empty `err` does not mean that stderr has to be empty: with a non-zero exit code it asks
  // for some message without fixing its words, and with exit code 0 stderr is not compared.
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
    // Status 2 with an empty stdout stands for a call that could not be understood: a missing
    // argument, an unknown command, broken JSON or an unknown subcommand. A command that ran and
    // failed gives 1, as the damaged database test shows.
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
  // Opened read-only, so the check itself can neither create the file nor change it.
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                         -1, &stmt, nullptr),
      SQLITE_OK);
  std::vector<std::string> tables;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // The text belongs to SQLite and lasts only until the next step, so it is copied into a string
    // at once.
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // The query sorts by name, so the list can be compared as a whole; an additional table fails the
  // test just as a missing one does.
  EXPECT_EQ(tables, (std::vector<std::string>{"active_session_tracks", "analysis_cache",
                                              "converted_outputs", "waveform_cache"}));
}

// A library.db that holds no database is no reason to stop: it is moved aside, a new one is
// made, and the command runs after a warning.
TEST_F(ProgramsTest, CliResetsADamagedLibraryDatabaseWithAWarning) {
  const auto folder = home_ / "data" / "com.lumetra.app";
  std::filesystem::create_directories(folder);
  // 4096 bytes of 'x' lack the header that starts an SQLite file. The unnamed stream closes at the
  // end of this statement, so the bytes are on disk before the program starts.
  std::ofstream(folder / "library.db") << std::string(4096, 'x');
  const RunResult r = run_program(kCli + R"( call probe_file '{"path":"/nonexistent.wav"}')");
  // The 1 comes from probing a file that does not exist, not from the reset: the later call on the
  // new database exits with 0.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      r.err.starts_with("warning: The library database could not be read and was reset: "
                        "saved analyses and the saved library start empty. The damaged "
                        "file was kept as " +
                        (folder / "library.db.corrupt-").string()))
      << r.err;
  std::size_t kept = 0;
  // Only the prefix of the kept file's name is fixed, so the folder is searched for it; exactly
  // one such file may exist.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    kept += entry.path().filename().string().starts_with("library.db.corrupt-") ? 1 : 0;
  }
  EXPECT_EQ(kept, 1u);
  // The next call finds a working database and says nothing about it.
  const RunResult again = run_program(kCli + " call reset_cancel_flag");
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "");
}

// A reader that goes away early is not the end of the command: it runs to its end and exits
// with its own status.
TEST_F(ProgramsTest, CliOutlivesAReaderThatGoesAway) {
  const auto music = home_ / "music";
  lumetra::backend::test::render_audio(music / "a.wav", "sine=frequency=440:duration=1");
  lumetra::backend::test::render_audio(music / "b.wav", "sine=frequency=220:duration=1");
  // `true` exits without reading anything and `head -c1` after a single byte, so the program's
  // later writes meet a closed pipe. Because of 2>&1 this holds for the progress lines as well as
  // for the answer.
  for (const std::string reader : {"true", "head -c1 >/dev/null"}) {
    SCOPED_TRACE(reader);
    // Import progress goes to stderr line by line, the answer to stdout.
    const RunResult r =
        run_program(R"(set -o pipefail; { )" + kCli + R"( call discover_files '{"paths":[")" +
                    music.string() + R"("],"recursive":true,"requestId":"r"}' 2>&1; } | )" +
                    reader + R"(; echo "status ${PIPESTATUS[0]}")");
    // PIPESTATUS[0] is the status of the pipeline's first part, the program itself. Death by
    // SIGPIPE would show up here as 141, which is 128 + 13.
    EXPECT_EQ(r.out, "status 0\n") << r.err;
  }
}

// A terminating signal cancels the work in progress: the temporary output is removed and
// the program exits with 128 + the signal.
TEST_F(ProgramsTest, CliStoppedBySigtermLeavesNoTemporaryOutput) {
  const auto music = home_ / "music";
  const auto out = home_ / "out";
  std::filesystem::create_directories(out);
  // Ten minutes of noise, 600 × 44,100 = 26,460,000 frames, give the script time to see the
  // temporary file and send the signal before processing is over.
  const auto source = lumetra::backend::test::render_audio(
      music / "long.flac", "anoisesrc=color=pink:duration=600:sample_rate=44100");
  // Probe, analysis and plan feed one another as JSON files, and exit codes 10 to 13 tell which
  // step failed. The loop looks for the temporary file up to 3000 times, 10 ms apart, so about 30
  // seconds. The signal is sent only once that file has been seen; otherwise an empty folder at
  // the end would prove nothing.
  const std::string script =
      "cli='" + kCli + "'; src='" + source.string() + "'; out='" + out.string() + "'" + R"sh(
$cli call probe_file "{\"path\":\"$src\"}" > probe.json || exit 10
$cli call analyze_track "{\"path\":\"$src\"}" > analysis.json || exit 11
printf '{"sourceFile":%s,"analysis":%s,"targetLufs":-9,"ceilingDbtp":-1,"mode":"MatchTarget","destinationDir":"%s"}' \
  "$(cat probe.json)" "$(cat analysis.json)" "$out" | $cli call generate_processing_plan - > plan.json || exit 12
printf '{"plan":%s,"sourcePath":"%s"}' "$(cat plan.json)" "$src" > args.json
$cli call start_processing_track - < args.json > /dev/null &
pid=$!
for i in $(seq 1 3000); do
  ls "$out"/.lumetra.tmp.* > /dev/null 2>&1 && break
  sleep 0.01
done
ls "$out"/.lumetra.tmp.* > /dev/null 2>&1 || exit 13
kill -TERM $pid
wait $pid
echo "status $?"
ls -A "$out"
)sh";
  // Run from a file, the script needs no further quoting, and the `cd` puts its relative JSON
  // files into the test's folder.
  std::ofstream(home_ / "run.sh") << script;
  const RunResult r = run_program("cd '" + home_.string() + "' && bash run.sh");
  // 143 is 128 + 15, the number of SIGTERM. bash reports the same status for a process the signal
  // simply killed, so it is the listing that shows the clean-up: `ls -A` includes dot files, and a
  // leftover .lumetra.tmp file would add a line.
  EXPECT_EQ(r.out, "status 143\n") << r.err;
}

}  // namespace
