// Desktop services: the default destination folder, revealing a folder in the file manager, the
// demo tracks for trying the program without one's own music, and the commands that reach the
// main window through the host (file dialogs, task-bar progress), and the machine's core count.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/command_registry.hpp"

namespace lumetra::backend {

inline constexpr const char* kDefaultOutputFolderName = "Lumetra_Normalized";

// The user's music folder (XDG user-dirs, else $HOME/Music, else the temporary folder) joined
// with "Lumetra_Normalized", in display form. Not created here. Never fails.
std::string default_output_dir();

// The processor cores of the machine (at least 1): the most workers the window's worker setting
// offers, and the tracks lumetra-cli works on at once unless told otherwise.
std::size_t machine_core_count();

// Trims the path, creates it when asked, uses a file's parent folder, and starts the file
// manager ("xdg-open" from PATH) with the absolute folder as its only argument, without a
// shell and without waiting for it. The error is the text the page shows.
std::expected<void, std::string> open_folder_in_explorer(const std::string& folder_path,
                                                         bool create_if_missing);

// The folder a file dialog starts in: the trimmed text when it names a folder, else its parent
// when that is a folder; nothing (the platform chooses) otherwise.
std::optional<std::filesystem::path> dialog_start_folder(
    const std::optional<std::string>& directory);

// The task-bar status named by the page ("None", "Normal", "Paused", "Error"); any other
// text means no status.
std::optional<TaskbarStatus> parse_taskbar_status(const std::optional<std::string>& name);

struct DemoTrack {
  const char* file_name;
  float duration_seconds;
  float frequency_hz;
  float amplitude;
  float pulse_depth;
};

inline constexpr std::array<DemoTrack, 5> kDemoTracks = {{
    {"demo_01_deep_house_minus18dbfs.wav", 3.0f, 220.0f, 0.125f, 0.0f},
    {"demo_02_dynamic_dance_model.wav", 4.0f, 110.0f, 0.2f, 1.8f},
    {"demo_03_club_sub_hot_0dbfs.wav", 2.5f, 100.0f, 0.78f, 0.25f},
    {"demo_04_techno_groove_minus11dbfs.wav", 3.0f, 140.0f, 0.32f, 0.8f},
    {"demo_05_ambient_headroom.wav", 3.0f, 440.0f, 0.09f, 0.0f},
}};

inline constexpr std::uint32_t kDemoSampleRate = 44100;

// One demo track as interleaved stereo samples (both channels identical), in single precision.
std::vector<float> synthesize_demo_track(const DemoTrack& track);

// Where the five demo tracks are written: "demo-fixtures" in the per-user data folder.
std::filesystem::path demo_fixtures_directory();

// The five prepared fixtures when a fixture folder beside the program has all of them, else the
// generated demo tracks (written when absent), as display paths.
std::expected<std::vector<std::string>, std::string> resolve_demo_fixtures(
    const std::filesystem::path& working_directory, const std::filesystem::path& resource_directory,
    const std::filesystem::path& demo_directory);

// The demo tracks as this program finds them: prepared fixtures beside the working folder or
// the program, else the generated ones in demo_fixtures_directory(). For "Try with demo
// tracks" in the Guide and `lumetra --demo`.
std::expected<std::vector<std::string>, std::string> demo_track_paths();

void register_desktop_commands(CommandRegistry& registry);

}  // namespace lumetra::backend
