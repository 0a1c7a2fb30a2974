// lumetra-cli analyze and process on a nested folder of real files, as a user runs them:
// tables, JSON, the audit report read back, exit codes and Ctrl-C.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lumetra::backend::test::CliRun;
using lumetra::backend::test::read_text;
using lumetra::backend::test::render_audio;
using lumetra::backend::test::run_cli_script;
using lumetra::backend::test::TemporaryFolder;

// The build supplies the path, so the tests run the real executable and not its functions.
const std::string kCli = LUMETRA_CLI_PATH;

class CliBatchTest : public ::testing::Test {
 protected:
  // Runs a bash script with the test's own library database; `$CLI` is lumetra-cli.
  CliRun run(const std::string& script) { return run_cli_script(home_.path(), kCli, script); }

  // music/A/one.wav, music/A/B/two.flac (nested), a temporary file and a text file the walk
  // skips, and optionally a file that cannot be read.
  void make_library(bool with_broken) {
    // The two volumes are 12 dB apart, the loudness difference the analyze test expects.
    render_audio(music() / "A" / "one.wav", "sine=frequency=440:duration=6,volume=-20dB");
    render_audio(music() / "A" / "B" / "two.flac", "sine=frequency=220:duration=6,volume=-8dB");
    render_audio(music() / "A" / ".lumetra-temp.wav", "sine=frequency=100:duration=1");
    // std::ofstream creates no folders, so the plain files are written after the rendered audio
    // has brought the folders into being.
    std::ofstream(music() / "A" / "notes.txt") << "not audio";
    if (with_broken) {
      std::ofstream(music() / "broken.mp3") << "this is not an mp3 file at all";
    }
  }

  fs::path music() const { return home_.path() / "music"; }

  TemporaryFolder home_{"lumetra-cli-batch"};
};

TEST_F(CliBatchTest, BadArgumentsExitTwoWithOneLineAndTheHint) {
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"analyze", "analyze needs at least one file or folder"},
      {"analyze music --frobnicate", "unknown option --frobnicate"},
      {"analyze music -j 0", "-j needs a number of workers"},
      {"process music --ceiling -1 --out o", "process needs --target LUFS"},
      {"process music --target loud --ceiling -1 --out o", "--target needs a number"},
      {"process music --target common --mode match --ceiling -1 --out o",
       "--target common needs --mode preserve"},
      {"process music --target -12 --ceiling -1", "process needs --out DIR"},
      {"process music --target -12 --ceiling -1 --out o --mode wild",
       "--mode is preserve or match"},
      {"process music --target -12 --ceiling -1 --out o --report r.txt", "ending in .json or .csv"},
      {"process music --target -12 --ceiling -1 --out o --layout nested",
       "--layout is flat or folders"},
      // The ranges every plan accepts: refused before any track is read.
      {"process music --target 1 --ceiling -1 --out o",
       "Target loudness 1 LUFS out of acceptable range [-30.0, 0.0]"},
      {"process music --target -30.5 --ceiling -1 --out o", "Target loudness -30.5 LUFS"},
      {"process music --target -12 --ceiling 0.5 --out o",
       "True peak ceiling 0.5 dBTP out of acceptable range [-10.0, 0.0]"},
      {"process music --target -12 --ceiling=-11 --out o", "True peak ceiling -11 dBTP"},
      {"analyze music --ceiling -1", "--ceiling and --mode go with --target LUFS"},
      {"analyze music --target -12 --mode loud", "--mode is preserve or match"},
      {"analyze music --target 2", "Target loudness 2 LUFS out of acceptable range"},
      {"analyze music --target -12 --ceiling -12", "True peak ceiling -12 dBTP"},
      {"frobnicate", "unknown command frobnicate"},
      {"", "no command given"},
      {"call", "call needs COMMAND"},
  };
  for (const auto& c : cases) {
    const CliRun r = run(std::string("\"$CLI\" ") + c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args;
    // The problem in one line, then where the usage is: not the whole usage.
    EXPECT_TRUE(r.err.starts_with("lumetra-cli: ")) << c.args << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with("\nsee lumetra-cli --help\n")) << c.args << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  EXPECT_FALSE(fs::exists(home_.path() / "o")) << "nothing is written on bad arguments";

  const CliRun help = run("\"$CLI\" --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("lumetra-cli process PATH..."), std::string::npos);
  // The help reads on a 100-column terminal without wrapping.
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 100u) << line;
  }
  const CliRun version = run("\"$CLI\" --version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "lumetra-cli 1.4.1\n");
}

TEST_F(CliBatchTest, AnalyzeMeasuresANestedFolderListsFailuresAndAnswersFromTheCache) {
  make_library(true);
  // The exit code is 1 because two inputs fail, broken.mp3 and missing-folder, but the good tracks
  // must still be measured and listed.
  const CliRun table = run("\"$CLI\" analyze music missing-folder -j 2");
  EXPECT_EQ(table.exit_code, 1) << table.err;
  // One aligned line per track, nested paths shown below the folder given.
  EXPECT_NE(table.out.find("Track"), std::string::npos);
  const auto one = table.out.find("A/one.wav");
  const auto two = table.out.find("A/B/two.flac");
  ASSERT_NE(one, std::string::npos) << table.out;
  ASSERT_NE(two, std::string::npos) << table.out;
  EXPECT_EQ(table.out.find(".lumetra-temp"), std::string::npos);
  EXPECT_EQ(table.out.find("notes.txt"), std::string::npos);
  EXPECT_NE(table.out.find("Failed (2):"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("broken.mp3: "), std::string::npos);
  EXPECT_NE(table.out.find("missing-folder: No such file or folder"), std::string::npos);
  // Numbers are right-aligned under their header: "-NN.NN" ends where the header ends.
  const std::string header = table.out.substr(0, table.out.find('\n'));
  // The header is the first line, so a newline always precedes the row, and the row starts one
  // character after it.
  const auto line_start = table.out.rfind('\n', one) + 1;
  const std::string row = table.out.substr(line_start, table.out.find('\n', one) - line_start);
  // One past the header's last character. With two decimals the last digit sits at column - 1 and
  // the point at column - 3.
  const auto column = header.find("Integrated LUFS") + std::string("Integrated LUFS").size();
  // Stops the test before the indexing below could run past the end of a short row.
  ASSERT_LT(column, row.size()) << header << "\n" << row;
  EXPECT_EQ(row[column - 3], '.') << header << "\n" << row;
  EXPECT_EQ(row[column], ' ') << header << "\n" << row;
  EXPECT_EQ(table.err.find("\r"), std::string::npos) << "no bar when stderr is not a terminal";

  // Uses the database filled by the first run. Naming music/A leaves broken.mp3 out, so this run
  // has no failure and exits with 0.
  const CliRun json = run("\"$CLI\" analyze music/A --json");
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const auto entries = nlohmann::json::parse(json.out);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry["fromCache"].get<bool>()) << "the first run stored every measurement";
    EXPECT_TRUE(entry["error"].is_null());
    EXPECT_TRUE(entry["analysis"]["integratedLufs"].is_number());
  }
  // Sorted by path: A/B/two.flac (12 dB louder) before A/one.wav.
  EXPECT_EQ(entries[0]["fileName"], "two.flac");
  EXPECT_EQ(entries[1]["fileName"], "one.wav");
  const double difference = entries[0]["analysis"]["integratedLufs"].get<double>() -
                            entries[1]["analysis"]["integratedLufs"].get<double>();
  // -8 dB against -20 dB gives 12. The margin is there because loudness is frequency weighted and
  // the tones are at 220 and 440 Hz.
  EXPECT_NEAR(difference, 12.0, 1.5);
}

TEST_F(CliBatchTest, AnalyzeWithATargetShowsEachTracksGainItsReachAndASummary) {
  make_library(true);
  // White noise peaks 3 dB above its loudness, the sines 1 dB: with 2 dB between target and
  // ceiling, the ceiling holds only the noise short of the target.
  render_audio(music() / "noise.wav", "anoisesrc=d=6:c=white:a=0.1");
  const CliRun json = run("\"$CLI\" analyze music --target -12 --ceiling -10 --json");
  ASSERT_EQ(json.exit_code, 1) << json.err;
  const CliRun table = run("\"$CLI\" analyze music --target -12 --ceiling -10");
  ASSERT_EQ(table.exit_code, 1) << table.err;

  std::vector<double> loudness;
  std::size_t reaching = 0;
  std::size_t short_of_it = 0;
  for (const auto& entry : nlohmann::json::parse(json.out)) {
    if (!entry["error"].is_null()) {
      continue;
    }
    const auto& plan = entry["plan"];
    ASSERT_TRUE(plan.is_object()) << entry.dump();
    const double dj = entry["analysis"]["representativeDjLufs"].get<double>();
    loudness.push_back(dj);
    const double gain = plan["appliedGainDb"].get<double>();
    const double shortfall = plan["shortfallDb"].get<double>();
    // The plan is the window's: the gain to the target, held back by the ceiling.
    EXPECT_NEAR(plan["requestedGainDb"].get<double>(), -12.0 - dj, 1e-9);
    const double peak = entry["analysis"]["truePeakDbtp"].get<double>();
    EXPECT_LE(peak + gain, -10.0 + 1e-9) << entry.dump();
    const std::string name = entry["fileName"].get<std::string>();
    const auto at = table.out.find(name == "one.wav" ? "A/one.wav" : name);
    ASSERT_NE(at, std::string::npos) << name << "\n" << table.out;
    const std::string row = table.out.substr(at, table.out.find('\n', at) - at);
    EXPECT_NE(row.find(fmt::format("  {:+.2f}  ", gain)), std::string::npos) << row;
    if (shortfall > 0.05) {
      ++short_of_it;
      EXPECT_NE(row.find(fmt::format("no, {:.1f} dB short", shortfall)), std::string::npos) << row;
    } else {
      ++reaching;
      EXPECT_NE(row.find("  yes"), std::string::npos) << row;
    }
  }
  ASSERT_EQ(loudness.size(), 3u);
  EXPECT_EQ(short_of_it, 1u) << "the noise, and only it, falls short\n" << table.out;
  std::ranges::sort(loudness);
  const std::string summary = fmt::format(
      "3 tracks \u00b7 DJ loudness {:.2f} to {:.2f} LUFS, median {:.2f} \u00b7 {} "
      "reach -12.0 LUFS \u00b7 1 failed",
      loudness[0], loudness[2], loudness[1], reaching);
  EXPECT_NE(table.out.find("\n" + summary + "\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Gain dB"), std::string::npos) << table.out;

  // Without a target: the same summary without the reach, and no gain column.
  const CliRun plain = run("\"$CLI\" analyze music");
  EXPECT_EQ(plain.out.find("Gain dB"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find(fmt::format("\n3 tracks \u00b7 DJ loudness {:.2f} to {:.2f} LUFS, "
                                       "median {:.2f} \u00b7 1 failed\n",
                                       loudness[0], loudness[2], loudness[1])),
            std::string::npos)
      << plain.out;
}

TEST_F(CliBatchTest, NotesAreCutToTheTerminalsWidthAndKeptWholeElsewhere) {
  // White noise has inter-sample peaks, noted at length; the sine has no note.
  render_audio(music() / "dense.wav", "anoisesrc=d=6:c=white:a=0.3");
  render_audio(music() / "sine.wav", "sine=frequency=440:duration=6,volume=-20dB");
  const std::string process = "process music --target -9 --ceiling -1 --out out";
  const auto rows_of = [](const std::string& out) {
    std::vector<std::string> rows;
    std::size_t from = 0;
    for (std::size_t end = out.find('\n'); end != std::string::npos;
         from = end + 1, end = out.find('\n', from)) {
      std::string line = out.substr(from, end - from);
      if (line.ends_with('\r')) {
        line.pop_back();
      }
      if (line.starts_with("dense.wav") || line.starts_with("sine.wav")) {
        rows.push_back(line);
      }
    }
    return rows;
  };
  // Through a pipe every note is whole.
  const CliRun piped = run("\"$CLI\" " + process + " 2>/dev/null | cat");
  const std::vector<std::string> whole = rows_of(piped.out);
  ASSERT_EQ(whole.size(), 2u) << piped.out;
  EXPECT_EQ(piped.out.find("\u2026"), std::string::npos) << piped.out;
  ASSERT_GT(whole[0].size(), 100u) << "the fixture's note is long\n" << piped.out;

  for (const int columns : {80, 100}) {
    SCOPED_TRACE(columns);
    const CliRun r =
        run(fmt::format("rm -rf out; script -qec \"stty cols {}; '$CLI' {} "
                        "2>/dev/null\" /dev/null",
                        columns, process));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<std::string> rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    for (const std::string& row : rows) {
      // Width in code points: "…" is one.
      EXPECT_LE(std::count_if(row.begin(), row.end(), [](char c) { return (c & 0xC0) != 0x80; }),
                columns)
          << row;
    }
    // The long note is cut where the line ends, the rest of the row as it was.
    ASSERT_TRUE(rows[0].ends_with("\u2026")) << rows[0];
    const std::string kept = rows[0].substr(0, rows[0].size() - std::string("\u2026").size());
    EXPECT_TRUE(whole[0].starts_with(kept)) << kept << "\n" << whole[0];
    EXPECT_GT(kept.size(), static_cast<std::size_t>(columns) - 12) << kept;
    EXPECT_EQ(rows[1], whole[1]);
  }
}

TEST_F(CliBatchTest, NothingIsLeftOutInSilence) {
  render_audio(music() / "one.wav", "sine=frequency=440:duration=1");
  render_audio(music() / "locked" / "hidden.wav", "sine=frequency=440:duration=1");
  // music is depth 0, deep/d1 depth 2, ..., d24 depth 25: the file inside lies at depth 26.
  fs::path deep = music() / "deep";
  for (int depth = 1; depth <= 24; ++depth) {
    deep /= "d" + std::to_string(depth);
  }
  render_audio(deep / "too-deep.wav", "sine=frequency=440:duration=1");
  render_audio(home_.path() / "x.ogg", "sine=frequency=440:duration=1");
  fs::create_directories(home_.path() / "empty");
  fs::permissions(music() / "locked", fs::perms::none);
  // Root reads any folder; without the two capabilities that let it, it meets the folder's
  // permissions like anyone else.
  const std::string as_user =
      ::geteuid() == 0 ? "setpriv --bounding-set -dac_override,-dac_read_search -- " : "";

  const struct {
    const char* name;
    std::string command;
    std::vector<std::string> lines;
  } cases[] = {
      {"an unsupported file given by name",
       "\"$CLI\" analyze x.ogg",
       {"Failed (1):", "  " + (home_.path() / "x.ogg").string() +
                           ": Not a supported audio file: Lumetra reads .wav, .aif, .aiff, "
                           ".flac, .mp3, .m4a and .aac files"}},
      {"nothing found", "\"$CLI\" analyze empty", {"No audio files found."}},
      {"nothing found to process",
       "\"$CLI\" process empty --target -14 --ceiling -1 --out out",
       {"No audio files found."}},
      {"an unreadable folder and one past the depth limit",
       as_user + "\"$CLI\" analyze music",
       {"Failed (2):",
        "  " + (music() / "locked").string() + ": Folder could not be read: Permission denied",
        "  " + deep.string() +
            ": Its files and folders were left out: they lie more than 25 folders below the "
            "folder given"}},
      {"the same when processing",
       as_user + "\"$CLI\" process music --target -14 --ceiling -1 --out out",
       {"Not read (2):",
        "  " + (music() / "locked").string() + ": Folder could not be read: Permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun r = run(c.command);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    for (const std::string& line : c.lines) {
      EXPECT_NE(("\n" + r.out).find("\n" + line + "\n"), std::string::npos) << line << "\n"
                                                                            << r.out;
    }
  }
  fs::permissions(music() / "locked", fs::perms::owner_all);
}

TEST_F(CliBatchTest, NamesWithControlCharactersCannotForgeLines) {
  // A name that would print a row of its own, and one that would drive the terminal.
  const std::string forged = "x\nFORGED  -1.00  -1.00  -1.00";
  render_audio(music() / (forged + ".wav"), "sine=frequency=440:duration=1");
  std::ofstream(music() / "bad\r\x1b[2Kname\tx.mp3") << "not an mp3";
  const struct {
    const char* name;
    const char* command;
    const char* row;
  } cases[] = {
      {"analyze", "\"$CLI\" analyze music", "x\\nFORGED  -1.00  -1.00  -1.00.wav  "},
      {"process", "\"$CLI\" process music --target -14 --ceiling -1 --out out",
       "x\\nFORGED  -1.00  -1.00  -1.00.wav  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun r = run(c.command);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(("\n" + r.out).find("\nFORGED"), std::string::npos) << r.out;
    EXPECT_NE(("\n" + r.out).find("\n" + std::string(c.row)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/bad\\r\\x1b[2Kname\\tx.mp3: "), std::string::npos) << r.out;
    for (const std::string& text : {r.out, r.err}) {
      EXPECT_EQ(text.find_first_of("\r\t\x1b"), std::string::npos) << text;
    }
    EXPECT_EQ(r.err.find("\nFORGED"), std::string::npos) << r.err;
  }
}

TEST_F(CliBatchTest, DecodeWarningsEndTheProgressBarFirst) {
  // An MP3 with stretches of garbage: the decoder skips those packets with a warning each.
  const fs::path mp3 = render_audio(music() / "damaged.mp3", "sine=frequency=300:duration=6");
  std::string bytes = read_text(mp3);
  for (std::size_t at = 20000; at + 2000 < bytes.size(); at += 9000) {
    for (std::size_t k = 0; k < 600; ++k) {
      bytes[at + k] = static_cast<char>((k * 37) & 0xFF);
    }
  }
  std::ofstream(mp3, std::ios::binary | std::ios::trunc) << bytes;
  render_audio(music() / "fine.wav", "sine=frequency=440:duration=1");

  // On a terminal (a pseudo-terminal from script) the bar is drawn in place.
  const CliRun r = run("script -qec \"'$CLI' analyze music\" /dev/null");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string warning = "Warning: decode error: ";
  ASSERT_NE(r.out.find("\033[KAnalysing ["), std::string::npos) << "no bar drawn:\n" << r.out;
  std::size_t warnings = 0;
  for (std::size_t at = r.out.find(warning); at != std::string::npos;
       at = r.out.find(warning, at + 1)) {
    ++warnings;
    const std::string before = r.out.substr(0, at);
    EXPECT_TRUE(before.ends_with("\r\033[K") || before.ends_with("\n"))
        << "glued to: " << before.substr(before.size() > 60 ? before.size() - 60 : 0);
  }
  EXPECT_GT(warnings, 0u) << r.out;
}

TEST_F(CliBatchTest, ProcessWritesVerifiedOutputsAndTheWindowsAuditReport) {
  make_library(false);
  const CliRun r =
      run("\"$CLI\" process music --target -14 --ceiling -1 --mode preserve --layout flat "
          "--out out --report report.json");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(home_.path() / "out" / "one.wav"));
  EXPECT_TRUE(fs::exists(home_.path() / "out" / "two.flac"));
  EXPECT_NE(r.out.find("Verified"), std::string::npos) << r.out;
  // The summary counts tracks by their status word: verified, up to date, ...
  const std::string summary = r.out.substr(r.out.rfind("Verified  Up to date"));
  EXPECT_NE(summary.find("\n       2"), std::string::npos) << summary;

  // The table says how in words; the report keeps the engine's names.
  const auto row_of = [&r](const std::string& name) {
    const auto at = r.out.find(name);
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
  };
  EXPECT_NE(row_of("A/one.wav").find("  PCM gain  "), std::string::npos) << r.out;
  EXPECT_NE(row_of("A/B/two.flac").find("  FLAC re-encode  "), std::string::npos) << r.out;
  const auto report = nlohmann::json::parse(read_text(home_.path() / "report.json"));
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0]["verification"]["actualProcessingMethod"], "LosslessReencode");
  for (const auto& entry : report) {
    EXPECT_TRUE(entry["stage"] == "Completed" || entry["stage"] == "CompletedWithWarnings")
        << entry.dump();
    EXPECT_EQ(entry["id"], entry["path"]);
    EXPECT_EQ(entry["plan"]["targetLufs"], -14);
    EXPECT_NE(entry["verification"]["verificationStatus"], "Failed");
    EXPECT_EQ(entry["verification"]["outputFingerprint"].get<std::string>().size(), 64u);
  }
  // The target's own figure comes first: the DJ loudness, then the integrated loudness.
  const std::string header = r.out.substr(0, r.out.find('\n'));
  EXPECT_LT(header.find("DJ loudness"), header.find("Integrated")) << header;
  for (const auto& entry : report) {
    char figures[64];
    std::snprintf(figures, sizeof figures, "%.2f  %10.2f",
                  entry["verification"]["outputRepresentativeDjLufs"].get<double>(),
                  entry["verification"]["outputIntegratedLufs"].get<double>());
    const std::string name =
        entry["path"].get<std::string>().ends_with("two.flac") ? "A/B/two.flac" : "A/one.wav";
    EXPECT_NE(row_of(name).find(figures), std::string::npos) << row_of(name) << "\n" << figures;
  }

  // The same run into another folder, reported as CSV.
  const CliRun csv =
      run("\"$CLI\" process music/A/B/two.flac --target -14 --ceiling -1 --out out2 "
          "--report report.csv");
  ASSERT_EQ(csv.exit_code, 0) << csv.out << csv.err;
  const std::string text = read_text(home_.path() / "report.csv");
  EXPECT_EQ(text.rfind("FileName,SourcePath,Stage,Method,", 0), 0u);
  EXPECT_NE(text.find("\ntwo.flac," + (music() / "A" / "B" / "two.flac").string() + ",Completed"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// The table and the CSV give each track its status word with the reason in one line: a dense
// track whose true peak leaves too little headroom for the target is verified with notes and says
// by how much it stays short; its output kept at another target is not written, and says why.
TEST_F(CliBatchTest, ProcessWordsEachVerdictWithItsReason) {
  render_audio(music() / "dense.wav",
               "anoisesrc=color=pink:duration=6:amplitude=0.5,"
               "acompressor=threshold=0.05:ratio=8:makeup=4,volume=4dB");
  const std::string process =
      "\"$CLI\" process music --ceiling -1 --mode preserve --layout flat --out out --report ";
  const auto row_of = [](const CliRun& r) {
    const auto at = r.out.find("\ndense.wav  ");
    return at == std::string::npos ? std::string()
                                   : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
  };

  const CliRun shortfall = run(process + "short.csv --target -6");
  ASSERT_EQ(shortfall.exit_code, 0) << shortfall.out << shortfall.err;
  const std::string reason = "Short of the target by ";
  const std::string row = row_of(shortfall);
  EXPECT_NE(row.find("  Verified, with notes  PCM gain  "), std::string::npos) << shortfall.out;
  // The CSV's last two columns: the word and the reason, which the table's notes begin with.
  const std::string report = read_text(home_.path() / "short.csv");
  EXPECT_TRUE(report.substr(0, report.find('\n')).ends_with(",Details,Verdict,VerdictReason"));
  const std::string word = ",\"Verified, with notes\",";
  const auto cells = report.find(word + reason);
  ASSERT_NE(cells, std::string::npos) << report;
  const auto from = cells + word.size();
  const std::string text = report.substr(from, report.find('\n', from) - from);
  EXPECT_TRUE(text.ends_with(" dB: the true-peak ceiling limits the gain")) << text;
  EXPECT_NE(row.find("  " + text + "; "), std::string::npos) << row << "\n" << text;

  // Another target: the output there is outdated and kept, so this track is not written.
  const CliRun kept = run(process + "kept.csv --target -7");
  EXPECT_EQ(kept.exit_code, 1) << kept.out;
  EXPECT_NE(row_of(kept).find("  Failed  "), std::string::npos) << kept.out;
  EXPECT_NE(row_of(kept).find("  Not written: Outdated output: "), std::string::npos) << kept.out;
  EXPECT_NE(read_text(home_.path() / "kept.csv").find(",Failed,\"Not written: Outdated output: "),
            std::string::npos);
  EXPECT_NE(kept.out.find("\nVerified  Up to date  Verified, with notes  Missed target  Failed"),
            std::string::npos)
      << kept.out;
}

// The runs build on each other through the same output folder: write, find up to date, keep
// although outdated, replace. The modification time of the nested output tells whether a run
// rewrote it.
TEST_F(CliBatchTest, ProcessKeepsFoldersAnswersUpToDateAndReplacesOnlyWhenAsked) {
  make_library(false);
  // The target is left out so that each run can add its own; it is the setting that makes existing
  // outputs outdated.
  const std::string process = "\"$CLI\" process music --layout folders --ceiling -1 --out out ";
  const CliRun first = run(process + "--target -14");
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const fs::path nested = home_.path() / "out" / "A" / "B" / "two.flac";
  ASSERT_TRUE(fs::exists(nested)) << first.out;
  const auto written = fs::last_write_time(nested);

  // The same settings again: both outputs are up to date and left alone.
  const CliRun again = run(process + "--target -14 --report again.json");
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Up to date"), std::string::npos) << again.out;
  const auto report = nlohmann::json::parse(read_text(home_.path() / "again.json"));
  ASSERT_EQ(report.size(), 2u);
  for (const auto& entry : report) {
    EXPECT_EQ(entry["stage"], "UpToDate") << entry.dump();
    // A skipped track still carries a verification in the report, although nothing was written for
    // it.
    EXPECT_FALSE(entry["verification"].is_null());
  }
  EXPECT_EQ(fs::last_write_time(nested), written);

  // Another target: the outputs are outdated; kept (and the run fails) unless replacing.
  const CliRun kept = run(process + "--target -12");
  // Leaving an outdated output in place counts as a failure, so a script cannot mistake the old
  // file for one at the new target.
  EXPECT_EQ(kept.exit_code, 1) << kept.out;
  EXPECT_EQ(fs::last_write_time(nested), written);
  const CliRun replaced = run(process + "--target -12 --replace-outdated");
  EXPECT_EQ(replaced.exit_code, 0) << replaced.out << replaced.err;
  EXPECT_NE(fs::last_write_time(nested), written);
}

// -j 12 works on twelve tracks at once, more than the eight it once stopped at and whatever the
// machine's cores. A stand-in for FFmpeg holds every encode until twelve are running (at most
// 30 s), then hands it to the real one.
TEST_F(CliBatchTest, ProcessWorksOnAsManyTracksAtOnceAsAsked) {
  constexpr int kTracks = 12;
  for (int i = 0; i < kTracks; ++i) {
    render_audio(music() / ("t" + std::to_string(i) + ".flac"),
                 "sine=frequency=" + std::to_string(200 + 40 * i) + ":duration=2,volume=-20dB");
  }
  const fs::path gate = home_.path() / "gate";
  const fs::path fake = home_.path() / "ffmpeg-gate.sh";
  // Each encode waits, counted in the gate, until twelve are there or the gate is open; one that
  // gives up leaves the count.
  const std::string g = "'" + gate.string() + "'";
  std::ofstream(fake) << "#!/bin/bash\n"
                      << "case \"$*\" in *.lumetra*) ;; *) exec ffmpeg \"$@\" ;; esac\n"
                      << "mkdir -p " << g << " && touch " << g << "/$$\n"
                      << "for i in $(seq 300); do\n"
                      << "  [ -e " << g << ".open ] && exec ffmpeg \"$@\"\n"
                      << "  [ $(ls " << g << " | wc -l) -ge " << kTracks << " ] && touch " << g
                      << ".open\n"
                      << "  sleep 0.1\n"
                      << "done\n"
                      << "rm " << g << "/$$\n"
                      << "exec ffmpeg \"$@\"\n";
  fs::permissions(fake, fs::perms::owner_all);
  const CliRun r = run("export LUMETRA_FFMPEG_PATH='" + fake.string() +
                       "'\n\"$CLI\" process music --target -14 --ceiling -1 --out out -j " +
                       std::to_string(kTracks));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(home_.path() / "gate.open"))
      << "fewer than " << kTracks << " encodes ran at once";
}

// Two drum loops with peaks far above their loudness hold the batch down; a quiet tone has room
// to spare. The level printed is the one the measurements give, and every track reaches it.
TEST_F(CliBatchTest, ProcessAtTheCommonLevelNamesWhatHoldsItDownAndEveryTrackReachesIt) {
  render_audio(music() / "kick.wav",
               R"(aevalsrc=exprs=0.9*sin(2*PI*60*t)*exp(-30*mod(t\,0.5)):duration=6)");
  render_audio(music() / "toms.flac",
               R"(aevalsrc=exprs=0.8*sin(2*PI*64*t)*exp(-30*mod(t\,0.5)):duration=6)");
  render_audio(music() / "tone.wav", "sine=frequency=440:duration=6,volume=-20dB");

  const CliRun measured = run("\"$CLI\" analyze music --json");
  ASSERT_EQ(measured.exit_code, 0) << measured.err;
  double lowest = 0.0;
  for (const auto& entry : nlohmann::json::parse(measured.out)) {
    const auto& a = entry["analysis"];
    lowest = std::min(
        lowest, a["representativeDjLufs"].get<double>() - 1.0 - a["truePeakDbtp"].get<double>());
  }
  char expected[64];
  // Rounded down to the tenth; a sum a hair under a tenth stays on it.
  std::snprintf(expected, sizeof expected, "%.1f", std::floor((lowest + 1e-6) * 10.0) / 10.0);

  const CliRun r =
      run("\"$CLI\" process music --target common --ceiling -1 --out out --report report.json");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string first_line = r.out.substr(0, r.out.find('\n'));
  // Both loops lie within half a step of the slider of each other, lowest first.
  const std::string kicks = "kick.wav, toms.flac";
  const std::string toms = "toms.flac, kick.wav";
  const std::string prefix = "Common level: " + std::string(expected) + " LUFS (held down by: ";
  EXPECT_TRUE(first_line == prefix + kicks + ")" || first_line == prefix + toms + ")")
      << first_line;

  const auto report = nlohmann::json::parse(read_text(home_.path() / "report.json"));
  ASSERT_EQ(report.size(), 3u);
  for (const auto& entry : report) {
    SCOPED_TRACE(entry["fileName"].get<std::string>());
    EXPECT_EQ(entry["stage"], "Completed");
    EXPECT_EQ(entry["plan"]["targetLufs"].get<double>(), std::stod(expected));
    EXPECT_LT(entry["plan"]["shortfallDb"].get<double>(), 1e-6);
    EXPECT_EQ(entry["plan"]["mode"], "PreserveDynamics");
    EXPECT_NEAR(entry["verification"]["outputRepresentativeDjLufs"].get<double>(),
                std::stod(expected), 0.2);
  }
}

// A destination inside the music folder is never read back as music: every run finds the same
// two tracks and keeps their outputs up to date, in either layout. The music folder itself as the
// destination is refused before anything is read or written.
TEST_F(CliBatchTest, DestinationInsideTheMusicIsNotProcessedAgain) {
  make_library(false);
  for (const char* layout : {"flat", "folders"}) {
    SCOPED_TRACE(layout);
    const std::string out = std::string("music/A/processed-") + layout;
    const std::string process = "\"$CLI\" process music --ceiling -1 --target -14 --layout " +
                                std::string(layout) + " --out " + out + " --report ";
    for (int run_number = 1; run_number <= 3; ++run_number) {
      SCOPED_TRACE(run_number);
      const fs::path report_file = home_.path() / "report.json";
      const CliRun r = run(process + "'" + report_file.string() + "'");
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      const auto report = nlohmann::json::parse(read_text(report_file));
      EXPECT_EQ(report.size(), 2u) << report.dump(2);
      for (const auto& entry : report) {
        EXPECT_EQ(entry["stage"], run_number == 1 ? "Completed" : "UpToDate") << entry.dump();
      }
      int outputs = 0;
      for (const auto& entry : fs::recursive_directory_iterator(home_.path() / out)) {
        outputs += entry.is_regular_file() ? 1 : 0;
      }
      EXPECT_EQ(outputs, 2);
    }
  }

  const CliRun same = run("\"$CLI\" process music --ceiling -1 --target -14 --out ./music/");
  EXPECT_EQ(same.exit_code, 2);
  EXPECT_EQ(same.err,
            "lumetra-cli: the destination folder ./music/ is the folder music given to process; "
            "choose a destination outside the music\n");
  EXPECT_FALSE(fs::exists(home_.path() / "music" / "one.wav"));
}

// Ctrl-C, and SIGTERM and SIGHUP like it (a `kill`, the terminal closing): the running track is
// cancelled and cleans up, the summary and the report are written, and the exit status is
// 128 + the signal.
TEST_F(CliBatchTest, StopSignalsCancelProcessingWithoutLeavingTemporaryFiles) {
  for (int i = 0; i < 6; ++i) {
    render_audio(music() / ("long" + std::to_string(i) + ".flac"),
                 "sine=frequency=" + std::to_string(200 + 50 * i) + ":duration=90");
  }
  const struct {
    const char* signal;
    int exit_code;
  } cases[] = {{"INT", 130}, {"TERM", 143}, {"HUP", 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    const std::string out = std::string("out-") + c.signal;
    const fs::path report_file = home_.path() / (std::string("report-") + c.signal + ".json");
    // Signalled once the first track is done and the next one is being written: every encode
    // takes at least a second, so the signal always finds one running.
    const CliRun r =
        run("mkdir -p slow\n"
            "printf '#!/bin/sh\\nsleep 1\\nexec %s \"$@\"\\n' \"$(command -v ffmpeg)\" "
            "> slow/ffmpeg\n"
            "chmod +x slow/ffmpeg\n"
            "export LUMETRA_FFMPEG_PATH=\"$PWD/slow/ffmpeg\"\n"
            "\"$CLI\" process music --target -14 --ceiling -1 --mode match --out " +
            out + " -j 1 --report '" + report_file.string() +
            "' 2>progress.txt &\n"
            "pid=$!\n"
            "for i in $(seq 1200); do grep -q '^Processing 1/' progress.txt && break; "
            "sleep 0.05; done\n"
            "kill -" +
            c.signal + " $pid\nwait $pid");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find("Cancelled"), std::string::npos) << "the summary: " << r.out;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path() / out)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".lumetra"))
          << "temporary file left: " << entry.path();
    }
    const auto report = nlohmann::json::parse(read_text(report_file));
    ASSERT_EQ(report.size(), 6u);
    int completed = 0;
    int cancelled = 0;
    for (const auto& entry : report) {
      completed += entry["stage"] == "Completed" || entry["stage"] == "CompletedWithWarnings";
      cancelled += entry["stage"] == "Cancelled";
    }
    EXPECT_GE(completed, 1);
    EXPECT_GE(cancelled, 1);
    EXPECT_EQ(completed + cancelled, 6) << report.dump(2);
    // Only completed outputs are in the folder.
    int outputs = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home_.path() / out)) {
      ++outputs;
    }
    EXPECT_EQ(outputs, completed);
  }
}

// analyze stops the same way: what was measured is printed, the exit status tells the signal.
TEST_F(CliBatchTest, StopSignalsEndAnalysisWithWhatWasMeasured) {
  // Enough tracks that the signal, sent once the first is measured, finds work left.
  for (int i = 0; i < 12; ++i) {
    render_audio(music() / ("long" + std::to_string(i) + ".flac"),
                 "sine=frequency=" + std::to_string(200 + 50 * i) + ":duration=240");
  }
  const CliRun r = run(
      "\"$CLI\" analyze music -j 1 2>progress.txt &\n"
      "pid=$!\n"
      "for i in $(seq 1200); do grep -q '^Analysing 1/' progress.txt && break; sleep 0.05; done\n"
      "kill -TERM $pid\nwait $pid");
  EXPECT_EQ(r.exit_code, 143) << r.out;
  // The table is printed only with a measured track in it.
  EXPECT_NE(r.out.find("Integrated LUFS"), std::string::npos) << r.out;

  // Under nohup the terminal going away is no reason to stop: every track is measured. (Its
  // progress goes to a file of its own: the first run's would answer the wait at once.)
  const CliRun kept = run(
      "nohup \"$CLI\" analyze music -j 1 > kept.txt 2>kept-progress.txt &\n"
      "pid=$!\n"
      "for i in $(seq 1200); do grep -q '^Analysing 1/' kept-progress.txt && break; sleep 0.05; "
      "done\n"
      "kill -HUP $pid\nwait $pid\necho \"status $?\"\ncat kept.txt");
  EXPECT_EQ(kept.out.substr(0, kept.out.find('\n')), "status 0") << kept.out << kept.err;
  EXPECT_EQ(kept.out.find("Failed"), std::string::npos) << kept.out;
}

// A run killed outright (SIGKILL: nothing of it runs) leaves its temporary output; the next run
// into that folder removes it, while a temporary output another running process writes stays.
TEST_F(CliBatchTest, TemporaryFilesOfKilledRunsAreRemovedByTheNextRun) {
  render_audio(music() / "long.flac", "sine=frequency=300:duration=120");
  render_audio(home_.path() / "other" / "short.wav", "sine=frequency=500:duration=2");
  // The encode takes at least a second, so the kill always finds the temporary file in use.
  const CliRun r = run(
      "mkdir -p slow\n"
      "printf '#!/bin/sh\\nsleep 1\\nexec %s \"$@\"\\n' \"$(command -v ffmpeg)\" > slow/ffmpeg\n"
      "chmod +x slow/ffmpeg\n"
      "LUMETRA_FFMPEG_PATH=\"$PWD/slow/ffmpeg\" \"$CLI\" process music --target -14 --ceiling -1 "
      "--mode match --out out -j 1 &\n"
      "pid=$!\n"
      "for i in $(seq 1200); do ls out/.lumetra.tmp.* >/dev/null 2>&1 && break; sleep 0.05; done\n"
      "kill -KILL $pid; wait $pid\n"
      "ls -A out | grep -c '^\\.lumetra\\.tmp\\.'\n"
      // Stands for another run that is writing now: this shell is running.
      "touch \"out/.lumetra.tmp.00000000.Live01.$$-$(cut -d' ' -f22 /proc/$$/stat)-"
      "$(tr -d - < /proc/sys/kernel/random/boot_id | cut -c1-8)-"
      "$(readlink /proc/self/ns/pid | tr -dc 0-9).wav\"\n"
      "\"$CLI\" process other --target -14 --ceiling -1 --out out > second.txt\n"
      "echo \"second $?\"\n"
      "ls -A out");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "1") << "the killed run left its file: " << r.out;
  EXPECT_NE(r.out.find("second 0\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("short.wav\n"), std::string::npos) << r.out;
  int temporary = 0;
  for (const auto& entry : fs::directory_iterator(home_.path() / "out")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".lumetra")) {
      ++temporary;
      EXPECT_TRUE(name.starts_with(".lumetra.tmp.00000000.Live01.")) << name;
    }
  }
  EXPECT_EQ(temporary, 1) << r.out;
}

}  // namespace
