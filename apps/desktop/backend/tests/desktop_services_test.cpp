/*
 * Checks the desktop backend's services against real folders, environment variables, a shell
 * script and decoded audio. The path and dialog tests build a small tree in a temporary folder,
 * point the environment at it and compare the returned path or error text. The demo tests compare
 * the synthesised samples with the written file and measure the beat's shape. The window test
 * sends JSON commands through a dispatcher to a fake host, whose call log shows what got past
 * argument parsing. Where work finishes elsewhere, the tests wait for it: by polling for the
 * opener's record, or through a future for a reply.
 */
#include "backend/desktop_services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "backend/commands.hpp"
#include "media-io/decoder.hpp"
#include "test_support.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The temporary folder is declared before the environment helper, so it is destroyed after it: the
// folder still exists while env_ is torn down.
class DesktopServicesTest : public ::testing::Test {
 protected:
  // An empty value stands for a variable that is not set, which is how a missing HOME is tested.
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    env_.set(name, value);
  }
  // A file that cannot be opened reads as an empty string, so a missing record shows up as a
  // failed comparison and not as an exception.
  std::string read(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  test::TemporaryFolder root_{"lumetra-desktop"};
  test::ScopedEnv env_;
};

TEST_F(DesktopServicesTest, DefaultOutputFolderFollowsTheMusicFolder) {
  fs::create_directories(root_ / "config");
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // service reads it.
  std::ofstream(root_ / "config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                 << "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n";
  // HOME also fills in the $HOME inside the file: "$HOME/Tunes" becomes /home/dj/Tunes.
  set_env("HOME", "/home/dj");
  set_env("XDG_CONFIG_HOME", (root_ / "config").string());
  EXPECT_EQ(default_output_dir(), "/home/dj/Tunes/Lumetra_Normalized");
  // With no user-dirs.dirs to read, the answer falls back to Music under HOME.
  set_env("XDG_CONFIG_HOME", (root_ / "nowhere").string());
  EXPECT_EQ(default_output_dir(), "/home/dj/Music/Lumetra_Normalized");
  // Without HOME there is no music folder to derive, so the system's temporary folder is the last
  // resort.
  set_env("HOME", std::nullopt);
  EXPECT_EQ(default_output_dir(), (fs::temp_directory_path() / "Lumetra_Normalized").string());
}

TEST_F(DesktopServicesTest, OpenFolderStartsTheOpenerWithOneAbsoluteArgument) {
  // A stand-in for the desktop's opener that records its arguments.
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const fs::path record = root_ / "opened.txt";
  // The script writes to a .part file and renames it, so the record appears complete and polling
  // cannot catch it half written. Each argument is followed by a bar: one argument gives "path|",
  // while a path split in two would give "a|b|".
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record.string()
                                  << ".part' && mv '" << record.string() << ".part' '"
                                  << record.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The test's folder comes first so its xdg-open is found before an installed one; the old PATH
  // stays behind it because the script needs mv.
  set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
  // Waits at most 200 times 10 ms, about two seconds, and then reads whatever is there. The record
  // is removed afterwards, so the next call waits for its own opener run instead of finding the
  // last one's text.
  const auto wait_for_record = [&] {
    for (int i = 0; i < 200 && !fs::exists(record); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    const std::string text = read(record);
    fs::remove(record);
    return text;
  };

  // Spaces and tabs are trimmed before the check, so a blank path is reported as empty and not as
  // a missing folder.
  EXPECT_EQ(open_folder_in_explorer("  \t", false).error(), "Destination folder path is empty");
  const std::string missing = (root_ / "a/b/c").string();
  EXPECT_EQ(open_folder_in_explorer(missing, false).error(),
            "Directory does not exist: " + missing);

  // The second argument asks for the folder to be created. All three levels of a/b/c are made, and
  // the padding around the path reaches neither the disk nor the opener.
  ASSERT_TRUE(open_folder_in_explorer("  " + missing + " ", true).has_value());
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_EQ(wait_for_record(), missing + "|");

  // A path to a file opens the folder that holds it.
  std::ofstream(root_ / "a/song.wav") << "x";
  ASSERT_TRUE(open_folder_in_explorer((root_ / "a/song.wav").string(), false).has_value());
  EXPECT_EQ(wait_for_record(), (root_ / "a").string() + "|");

  // A regular file in the parent's place makes creation fail whatever the user's permissions are,
  // so the error text is predictable.
  const fs::path blocker = root_ / "file";
  std::ofstream(blocker) << "x";
  const std::string impossible = (blocker / "sub").string();
  EXPECT_EQ(open_folder_in_explorer(impossible, true).error(),
            "Could not create directory " + impossible + ": Not a directory");
}

TEST_F(DesktopServicesTest, DemoTracksAreSynthesisedOnceAndDecodeBack) {
  const fs::path demo = root_ / "data" / "demo-fixtures";
  // Neither root_/cwd nor root_/resources exists yet, so no prepared set can be found and the
  // tracks are written to the demo folder.
  const auto first = resolve_demo_fixtures(root_ / "cwd", root_ / "resources", demo).value();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[2], (demo / "demo_03_club_sub_hot_0dbfs.wav").string());

  auto decoder = media::AudioStreamDecoder::open(first[2]).value();
  EXPECT_EQ(decoder.sample_rate(), 44100u);
  EXPECT_EQ(decoder.channels(), 2);
  // 110250 frames at 44100 Hz are 2.5 seconds; with two channels that makes 220500 samples to
  // compare.
  EXPECT_EQ(decoder.total_frames(), 110250u);
  // The file holds the synthesised samples at 16-bit resolution (written as x·32767, read back
  // as n/32768: at most one step of scale and half a step of rounding apart).
  const std::vector<float> expected = synthesize_demo_track(kDemoTracks[2]);
  std::vector<float> decoded;
  std::vector<float> chunk;
  // The loop ends when next_chunk yields false; a decoding error has no value and makes value()
  // throw, so it cannot pass as the end of the file.
  while (decoder.next_chunk(chunk).value()) {
    decoded.insert(decoded.end(), chunk.begin(), chunk.end());
  }
  ASSERT_EQ(decoded.size(), expected.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    worst = std::max(worst, std::abs(decoded[i] - expected[i]));
  }
  EXPECT_LE(worst, 1.5f / 32767.0f);

  // A second call keeps existing files (a marker larger than 43 bytes survives).
  const std::string marker(64, 'm');
  // The marker is no audio at all, so its survival shows that the content is not examined before a
  // file is kept.
  std::ofstream(first[0], std::ios::trunc) << marker;
  const auto second = resolve_demo_fixtures(root_ / "cwd", root_ / "resources", demo).value();
  EXPECT_EQ(second, first);
  EXPECT_EQ(read(first[0]), marker);

  // A complete prepared set beside the program wins.
  const fs::path prepared = root_ / "resources" / "fixtures";
  // The synthesised tracks are still on disk, so this also shows that the prepared set takes
  // precedence over them. One byte per file is enough here: prepared files are found by name,
  // without the size limit that applies to the demo folder.
  fs::create_directories(prepared);
  for (const char* name :
       {"sine_1khz_minus18dbfs.wav", "dynamic_dance_model.wav", "sine_100hz_0dbfs.wav",
        "sine_1khz_minus18dbfs.mp3", "sine_1khz_minus18dbfs.m4a"}) {
    std::ofstream(prepared / name) << "x";
  }
  const auto found = resolve_demo_fixtures(root_ / "cwd", root_ / "resources", demo).value();
  EXPECT_EQ(found.front(), (prepared / "sine_1khz_minus18dbfs.wav").string());
  EXPECT_EQ(found.back(), (prepared / "sine_1khz_minus18dbfs.m4a").string());
}

// Surrounding whitespace is trimmed first. An existing folder is used as it is, and otherwise the
// parent is used if it exists, even when the file itself is gone. The search goes up one level
// only: for no/such/place the parent no/such is missing too, so there is no start folder although
// root_ exists.
TEST_F(DesktopServicesTest, DialogStartsInTheFolderOrTheParentOfAFile) {
  fs::create_directories(root_ / "crate");
  std::ofstream(root_ / "crate/track.wav") << "x";
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::optional<fs::path> start;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"blank", "  \t", std::nullopt},
      {"a folder, padded", "  " + (root_ / "crate").string() + "\n", root_ / "crate"},
      {"a file starts in its folder", (root_ / "crate/track.wav").string(), root_ / "crate"},
      {"missing file in an existing folder", (root_ / "crate/gone.wav").string(), root_ / "crate"},
      {"nothing there at all", (root_ / "no/such/place").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dialog_start_folder(c.given), c.start);
  }
}

TEST(WindowCommands, ReachTheHostsWindowServices) {
  // The host's callbacks append here without a lock. That works because the test waits for each
  // reply before it dispatches the next command.
  std::vector<std::string> calls;
  HostPort host;
  // The names come back in reverse alphabetical order, so the first case also shows that the
  // command keeps the host's order. This callback leaves no entry in the log.
  host.pick_files = [] {
    return std::expected<std::vector<std::string>, std::string>(
        std::vector<std::string>{"/m/b.flac", "/m/a.wav"});
  };
  host.pick_folder = [&calls](const std::optional<std::string>& initial)
      -> std::expected<std::optional<std::string>, std::string> {
    calls.push_back("folder " + initial.value_or("-"));
    // Cancelling is a success without a path: the page receives null with kind Ok, not an error.
    if (initial == "/cancel") {
      return std::nullopt;
    }
    return std::optional<std::string>("/m");
  };
  host.pick_file = [&calls](const FileDialogRequest& request)
      -> std::expected<std::optional<std::string>, std::string> {
    std::string extensions;
    for (const std::string& extension : request.extensions) {
      extensions += extension + ",";
    }
    calls.push_back("file " + std::string(request.save ? "save " : "open ") + request.title + " " +
                    request.suggested_name + " " + request.initial_dir.value_or("-") + " " +
                    request.filter_name + " " + extensions);
    if (request.title == "Cancel") {
      return std::nullopt;
    }
    return std::optional<std::string>(request.save ? "/out/chosen.xml" : "/m/set.xml");
  };
  host.set_taskbar_progress =
      [&calls](std::optional<std::uint64_t> progress,
               std::optional<TaskbarStatus> status) -> std::expected<void, std::string> {
    calls.push_back("progress " + (progress ? std::to_string(*progress) : std::string("-")) +
                    " status " + (status ? std::to_string(static_cast<int>(*status)) : "-"));
    // The refusal comes from the host, so the case with 101 shows that the command passes the
    // number on unchecked and returns the host's error text as Failed.
    if (progress == 101) {
      return std::unexpected("indicator refused");
    }
    return {};
  };
  struct Case {
    const char* command;
    const char* args;
    const char* result;  // JSON, or the error text
    DispatchReply::Kind kind;
  };
  // The value -1 is rejected while the arguments are parsed, so it leaves no entry in the call
  // log. "Normal" reaches the host as status 1, whereas "Indeterminate" arrives as no status at
  // all. Of the extensions xml, m3u8, *.x and the empty one, just the first two are passed on.
  const Case cases[] = {
      {"pick_files_dialog", "{}", R"(["/m/b.flac","/m/a.wav"])", DispatchReply::Kind::Ok},
      {"pick_folder_dialog", R"({"initialDir":"/x"})", R"("/m")", DispatchReply::Kind::Ok},
      {"pick_folder_dialog", R"({"initialDir":"/cancel"})", "null", DispatchReply::Kind::Ok},
      {"pick_folder_dialog", R"({"initialDir":null})", R"("/m")", DispatchReply::Kind::Ok},
      {"pick_file_dialog",
       R"({"title":"Export","save":true,"suggestedName":"a.xml","initialDir":"/out",)"
       R"("filterName":"XML","extensions":["xml","m3u8","*.x",""]})",
       R"("/out/chosen.xml")", DispatchReply::Kind::Ok},
      {"pick_file_dialog", R"({"title":"Cancel","extensions":[]})", "null",
       DispatchReply::Kind::Ok},
      {"pick_file_dialog", R"({"title":"Open","extensions":["nml"]})", R"("/m/set.xml")",
       DispatchReply::Kind::Ok},
      {"set_taskbar_progress", R"({"progress":40,"status":"Normal"})", "null",
       DispatchReply::Kind::Ok},
      {"set_taskbar_progress", R"({"status":"Indeterminate"})", "null", DispatchReply::Kind::Ok},
      {"set_taskbar_progress", R"({"progress":101})", "indicator refused",
       DispatchReply::Kind::Failed},
      {"set_taskbar_progress", R"({"progress":-1})",
       "invalid argument `progress` for command `set_taskbar_progress`: invalid value: "
       "integer `-1`, expected u64",
       DispatchReply::Kind::Rejected},
  };
  const CommandRegistry registry = build_command_registry().value();
  WorkerPool pool;
  auto state = std::make_shared<AppState>(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    Dispatcher dispatcher(registry, state, host, pool);
    // The callback holds a reference to this local promise, so the test has to wait for the answer
    // before the promise goes out of scope.
    std::promise<DispatchReply> answer;
    dispatcher.dispatch(c.command, core::parse_json(c.args).value(),
                        [&answer](DispatchReply reply) { answer.set_value(std::move(reply)); });
    const DispatchReply reply = answer.get_future().get();
    EXPECT_EQ(reply.kind, c.kind);
    if (c.kind == DispatchReply::Kind::Ok) {
      EXPECT_EQ(core::to_json_text(reply.value), c.result);
    } else {
      EXPECT_EQ(reply.error, c.result);
    }
  }
  // Only plain extensions reach the dialog's patterns.
  EXPECT_EQ(calls, (std::vector<std::string>{"folder /x", "folder /cancel", "folder -",
                                             "file save Export a.xml /out XML xml,m3u8,",
                                             "file open Cancel  -  ", "file open Open  -  nml,",
                                             "progress 40 status 1", "progress - status -",
                                             "progress 101 status -"}));

  // The command-line host has no window: the commands fail instead of hanging.
  const HostPort windowless;
  Dispatcher dispatcher(registry, state, windowless, pool);
  std::promise<DispatchReply> answer;
  dispatcher.dispatch("pick_files_dialog", core::Json::object(),
                      [&answer](DispatchReply reply) { answer.set_value(std::move(reply)); });
  EXPECT_EQ(answer.get_future().get().error, "this host has no window");
}

TEST(DemoSynthesis, PulseShapesTheBeat) {
  const auto samples = synthesize_demo_track(kDemoTracks[1]);  // 110 Hz, pulse depth 1.8
  // Four seconds at 44100 Hz with two interleaved channels; index 2 * k below therefore reads the
  // first channel of frame k.
  ASSERT_EQ(samples.size(), 4u * 44100u * 2u);
  float early = 0.0f;  // first eighth of a half-second beat: pulse above 1
  float late = 0.0f;   // second half of the beat: pulse 1
  // Half a second is 22050 frames and an eighth of it is 2756.25, rounded down to 2756. The second
  // loop starts at the middle of the beat, frame 11025.
  for (std::size_t k = 0; k < 2756; ++k) {
    early = std::max(early, std::abs(samples[2 * k]));
  }
  for (std::size_t k = 11025; k < 22050; ++k) {
    late = std::max(late, std::abs(samples[2 * k]));
  }
  EXPECT_GT(early, 1.5f * late);
  // The limit works out at 0.2, and the added millionth absorbs float rounding.
  EXPECT_LE(late, 0.2f * 0.8f * 1.25f + 1e-6f);
}

}  // namespace
}  // namespace lumetra::backend
