/*
 * Backs the desktop commands with the host system: file dialogs and taskbar progress go through
 * callbacks on the call's host, while folders, core count, text files and demo tracks are handled
 * here directly. A command first reads its arguments into a closure, and that closure runs later
 * with the call context. The work sits in free functions that do not need the registry, so the
 * desktop program can ask for demo track paths without a command. Demo tracks come from a complete
 * set of prepared files if one is found, otherwise from synthesised WAV files kept in the app data
 * directory.
 */
#include "backend/desktop_services.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "audio-core/text.hpp"
#include "backend/paths.hpp"
#include "backend/whole_file.hpp"
#include "media-io/wav_writer.hpp"

extern char** environ;

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

// resolve_demo_fixtures uses a folder only if it holds every one of these names, and returns them
// in this order. The size is part of the type, so adding a name means raising the 5 as well.
constexpr std::array<const char*, 5> kPreparedFixtures = {
    "sine_1khz_minus18dbfs.wav", "dynamic_dance_model.wav", "sine_100hz_0dbfs.wav",
    "sine_1khz_minus18dbfs.mp3", "sine_1khz_minus18dbfs.m4a"};

// An empty variable counts as unset, so callers get nullopt instead of an empty path that would
// turn relative once something is joined to it.
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return fs::path(value);
}

// XDG_MUSIC_DIR from the user-dirs file, as the desktop names the music folder.
std::optional<fs::path> xdg_music_dir() {
  const std::optional<fs::path> home = env_path("HOME");
  // XDG_CONFIG_HOME wins over $HOME/.config. With neither set the path stays empty and there is no
  // file to look in.
  fs::path config = env_path("XDG_CONFIG_HOME").value_or(home ? *home / ".config" : fs::path());
  if (config.empty()) {
    return std::nullopt;
  }
  std::ifstream file(config / "user-dirs.dirs");
  std::string line;
  // The first line that starts with the key decides: if its value cannot be used, the search ends
  // with nullopt and default_output_dir goes on to $HOME/Music. A file that cannot be opened makes
  // getline fail at once, with the same result.
  while (std::getline(file, line)) {
    const std::string key = "XDG_MUSIC_DIR=";
    if (!line.starts_with(key)) {
      continue;
    }
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // No shell reads this file, so $HOME is expanded here: with HOME=/home/u, the value
    // $HOME/Music loses its first 5 characters and becomes /home/u/Music.
    if (value.starts_with("$HOME")) {
      if (!home) {
        return std::nullopt;
      }
      value = home->native() + value.substr(5);
    }
    // Checked after the expansion, because a value written with $HOME starts with a slash only
    // from then on.
    if (value.empty() || value.front() != '/') {
      return std::nullopt;
    }
    return fs::path(value);
  }
  return std::nullopt;
}

// Reaps a started child in the background so it never lingers as a zombie.
void reap_later(pid_t pid) {
  // waitpid blocks until the child exits, so it runs on its own detached thread and the caller
  // goes on at once. EINTR restarts the wait, since giving up there would leave the child
  // unreaped.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown, so the result is raised to at least
// 1.
std::size_t machine_core_count() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// Tries the desktop's music folder, then $HOME/Music, then the temporary directory. It only builds
// the path and creates nothing.
std::string default_output_dir() {
  fs::path music;
  if (auto xdg = xdg_music_dir()) {
    music = *xdg;
  } else if (auto home = env_path("HOME")) {
    music = *home / "Music";
  } else {
    std::error_code ignored;
    music = fs::temp_directory_path(ignored);
  }
  return normalize_display_path(music / kDefaultOutputFolderName);
}

// Success means that the opener was started, not that a window appeared: reap_later collects its
// exit status and drops it. A path to a file opens the folder that holds it.
std::expected<void, std::string> open_folder_in_explorer(const std::string& folder_path,
                                                         bool create_if_missing) {
  const std::string trimmed(core::trim_ascii_space(folder_path));
  if (trimmed.empty()) {
    return std::unexpected(std::string("Destination folder path is empty"));
  }
  fs::path folder(trimmed);
  std::error_code error;
  // With the error_code overload a path that cannot be examined counts as absent, so it takes the
  // same branch as a missing folder.
  if (!fs::exists(folder, error)) {
    if (!create_if_missing) {
      return std::unexpected("Directory does not exist: " + trimmed);
    }
    fs::create_directories(folder, error);
    if (error) {
      return std::unexpected("Could not create directory " + trimmed + ": " + error.message());
    }
  }
  if (!fs::is_directory(folder, error)) {
    folder = folder.parent_path();
  }
  // An absolute path cannot be read as an option of the opener.
  const fs::path absolute = fs::absolute(folder, error);
  const std::string argument = normalize_display_path(error ? folder : absolute);
  std::string program = "xdg-open";
  // posix_spawnp takes non-const char pointers, hence the cast, but does not change the strings.
  // program and argument must outlive the call, which they do as locals.
  char* argv[] = {program.data(), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number instead of setting errno, so the return value itself
  // goes to strerror.
  if (spawned != 0) {
    return std::unexpected(std::string(std::strerror(spawned)));
  }
  reap_later(pid);
  return {};
}

// Returns interleaved stereo with the same sample on both channels, two floats per frame. A
// fraction of a frame left over from duration times rate is cut off.
std::vector<float> synthesize_demo_track(const DemoTrack& track) {
  constexpr float kRate = static_cast<float>(kDemoSampleRate);
  constexpr float kTwoPi = 6.2831853071795864769f;
  const auto frames = static_cast<std::size_t>(track.duration_seconds * kRate);
  std::vector<float> samples(frames * 2);
  for (std::size_t k = 0; k < frames; ++k) {
    const float t = static_cast<float>(k) / kRate;
    // The fundamental plus a quarter of its octave stays within 1.25, and the factor 0.8 below
    // brings that down to 1.0. Without a pulse the track's amplitude is therefore the ceiling.
    const float tone = std::sin(kTwoPi * track.frequency_hz * t) +
                       0.25f * std::sin(kTwoPi * 2.0f * track.frequency_hz * t);
    // Two beats per second, or 120 per minute, with phase running from 0 towards 1 inside each
    // beat. At t = 0.6 s, beat is 1.2 and phase is 0.2.
    const float beat = 2.0f * t;
    const float phase = beat - std::trunc(beat);
    // The gain jumps to 1 + pulse_depth on the beat and falls in a straight line to 1 at a quarter
    // of it. With a depth of 0.5, phase 0.125 gives 0.5 * 0.5 + 1 = 1.25.
    const float pulse = (phase < 0.25f && track.pulse_depth > 0.0f)
                            ? track.pulse_depth * (1.0f - 4.0f * phase) + 1.0f
                            : 1.0f;
    // The pulse can lift the product above full scale, so the clamp is what keeps the sample
    // within range for the PCM writer.
    const float sample = std::clamp(track.amplitude * (tone * 0.8f) * pulse, -0.999f, 0.999f);
    samples[2 * k] = sample;
    samples[2 * k + 1] = sample;
  }
  return samples;
}

fs::path demo_fixtures_directory() {
  return app_data_directory() / "demo-fixtures";
}

// Takes the first candidate folder that holds the full prepared set; an empty directory argument
// adds no candidate. Tracks are made in demo_directory only when no folder is complete, so the
// returned paths come from one folder and are never a mix.
std::expected<std::vector<std::string>, std::string> resolve_demo_fixtures(
    const fs::path& working_directory, const fs::path& resource_directory,
    const fs::path& demo_directory) {
  std::vector<fs::path> candidates;
  if (!working_directory.empty()) {
    candidates.push_back(working_directory / "tests" / "fixtures");
  }
  if (!resource_directory.empty()) {
    candidates.push_back(resource_directory / "tests" / "fixtures");
    candidates.push_back(resource_directory / "fixtures");
  }
  for (const fs::path& folder : candidates) {
    std::error_code error;
    // One missing name rules the whole folder out. The error code is not looked at, because an
    // entry that cannot be examined already yields false.
    const bool complete = std::ranges::all_of(kPreparedFixtures, [&](const char* name) {
      return fs::is_regular_file(folder / name, error);
    });
    if (complete) {
      std::vector<std::string> paths;
      for (const char* name : kPreparedFixtures) {
        paths.push_back(normalize_display_path(folder / name));
      }
      return paths;
    }
  }

  std::error_code error;
  fs::create_directories(demo_directory, error);
  if (error) {
    return std::unexpected("Failed to prepare demo fixtures directory: " + error.message());
  }
  std::vector<std::string> paths;
  for (const DemoTrack& track : kDemoTracks) {
    const fs::path file = demo_directory / track.file_name;
    std::error_code size_error;
    // Files from an earlier run are kept when they have at least 44 bytes, and shorter ones, such
    // as an empty file, are written again. Content is not compared, so a change to the synthesis
    // does not reach files that already exist.
    const bool reusable =
        fs::is_regular_file(file, size_error) && fs::file_size(file, size_error) > 43;
    if (!reusable) {
      const std::vector<float> samples = synthesize_demo_track(track);
      auto written =
          media::write_wav_pcm_cancellable(file, samples, 2, kDemoSampleRate, 16, nullptr);
      if (!written) {
        return std::unexpected("Failed to generate demo fixture " + std::string(track.file_name) +
                               ": " + written.error().message());
      }
    }
    paths.push_back(normalize_display_path(file));
  }
  return paths;
}

namespace {

// Finds the running executable through Linux's /proc link. The empty path returned on failure
// makes resolve_demo_fixtures leave out its resource candidates.
fs::path program_directory() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : exe.parent_path();
}

// The answer of the dialog and taskbar commands when the host left the matching callback empty, so
// a host without a window can still carry the full registry.
constexpr const char* kNoWindow = "this host has no window";

}  // namespace

// Accepts a file path as well as a folder: for /music/mix.wav, where only /music exists, the
// dialog starts in /music. It climbs one level and no further, then gives nullopt.
std::optional<fs::path> dialog_start_folder(const std::optional<std::string>& directory) {
  const std::string text(core::trim_ascii_space(directory.value_or("")));
  if (text.empty()) {
    return std::nullopt;
  }
  std::error_code error;
  const fs::path path(text);
  if (fs::is_directory(path, error)) {
    return path;
  }
  if (path.has_parent_path() && fs::is_directory(path.parent_path(), error)) {
    return path.parent_path();
  }
  return std::nullopt;
}

// Matching is exact, so an absent, unknown or differently cased name gives nullopt, which
// set_taskbar_progress hands to the host instead of refusing the call. The name "None" is a status
// of its own and not the same as nullopt.
std::optional<TaskbarStatus> parse_taskbar_status(const std::optional<std::string>& name) {
  if (name == "None") {
    return TaskbarStatus::None;
  }
  if (name == "Normal") {
    return TaskbarStatus::Normal;
  }
  if (name == "Paused") {
    return TaskbarStatus::Paused;
  }
  if (name == "Error") {
    return TaskbarStatus::Error;
  }
  return std::nullopt;
}

// An unreadable working directory is passed on as an empty path, which only drops that candidate.
// Both the --demo option and the resolve_demo_fixtures command come through here.
std::expected<std::vector<std::string>, std::string> demo_track_paths() {
  std::error_code error;
  const fs::path working = fs::current_path(error);
  return resolve_demo_fixtures(error ? fs::path() : working, program_directory(),
                               demo_fixtures_directory());
}

// The prepared calls capture arguments by value because the locals of the parsing lambda are gone
// by the time they run. Host callbacks are tested inside the call, since the host is known only
// from its context.
void register_desktop_commands(CommandRegistry& registry) {
  registry.add("pick_files_dialog", CommandMode::Async, [](ArgReader&) -> PreparedCall {
    return [](CallContext& context) -> CommandResult {
      if (!context.host.pick_files) {
        return std::unexpected(kNoWindow);
      }
      auto files = context.host.pick_files();
      if (!files) {
        return std::unexpected(files.error());
      }
      return core::Json(*files);
    };
  });
  registry.add("pick_folder_dialog", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    std::optional<std::string> initial_dir;
    args.optional("initialDir", initial_dir);
    return [initial_dir](CallContext& context) -> CommandResult {
      if (!context.host.pick_folder) {
        return std::unexpected(kNoWindow);
      }
      auto folder = context.host.pick_folder(initial_dir);
      if (!folder) {
        return std::unexpected(folder.error());
      }
      // The result has two layers: the outer one carries an error, and an empty inner one is a
      // valid answer that becomes JSON null.
      return *folder ? core::Json(**folder) : core::Json(nullptr);
    };
  });
  registry.add("pick_file_dialog", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    FileDialogRequest request;
    std::optional<bool> save;
    std::optional<std::string> suggested_name;
    std::optional<std::string> filter_name;
    std::vector<std::string> extensions;
    args.required("title", request.title)
        .optional("save", save)
        .optional("suggestedName", suggested_name)
        .optional("initialDir", request.initial_dir)
        .optional("filterName", filter_name)
        .required("extensions", extensions);
    request.save = save.value_or(false);
    request.suggested_name = suggested_name.value_or("");
    request.filter_name = filter_name.value_or("");
    // Entries that fail the test are dropped without an error. Capitals and dots fail too: wav
    // passes, while WAV and .wav do not.
    for (const std::string& extension : extensions) {
      // Only letters and digits reach the dialog's pattern.
      if (!extension.empty() && std::ranges::all_of(extension, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
          })) {
        request.extensions.push_back(extension);
      }
    }
    return [request](CallContext& context) -> CommandResult {
      if (!context.host.pick_file) {
        return std::unexpected(kNoWindow);
      }
      auto file = context.host.pick_file(request);
      if (!file) {
        return std::unexpected(file.error());
      }
      return *file ? core::Json(**file) : core::Json(nullptr);
    };
  });
  registry.add("save_text_file", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    std::string path;
    std::string text;
    args.required("path", path).required("text", text);
    return [path, text](CallContext&) -> CommandResult {
      // A relative path would resolve against the backend's working directory, which says nothing
      // about where the page wants the file.
      if (!std::filesystem::path(path).is_absolute()) {
        return std::unexpected("Not an absolute path: " + path);
      }
      if (auto written = write_whole_file(path, text); !written) {
        return std::unexpected(fmt::format("Could not write {}: {}", path, written.error()));
      }
      return core::Json(nullptr);
    };
  });
  registry.add("set_taskbar_progress", CommandMode::Sync, [](ArgReader& args) -> PreparedCall {
    std::optional<std::uint64_t> progress;
    std::optional<std::string> status;
    args.optional("progress", progress).optional("status", status);
    return [progress, status](CallContext& context) -> CommandResult {
      if (!context.host.set_taskbar_progress) {
        return std::unexpected(kNoWindow);
      }
      return answer(context.host.set_taskbar_progress(progress, parse_taskbar_status(status)));
    };
  });
  registry.add("take_startup_notices", CommandMode::Sync, [](ArgReader&) -> PreparedCall {
    return [](CallContext& context) -> CommandResult {
      // Each notice is answered once: a reloaded page does not repeat it.
      auto notices = context.state->startup_notices.with(
          [](std::vector<std::string>& held) { return std::exchange(held, {}); });
      return core::Json(std::move(notices));
    };
  });
  registry.add("get_default_output_dir", CommandMode::Sync, [](ArgReader&) -> PreparedCall {
    return [](CallContext&) -> CommandResult { return core::Json(default_output_dir()); };
  });
  registry.add("get_core_count", CommandMode::Sync, [](ArgReader&) -> PreparedCall {
    return [](CallContext&) -> CommandResult { return core::Json(machine_core_count()); };
  });
  registry.add("open_folder_in_explorer", CommandMode::Sync, [](ArgReader& args) -> PreparedCall {
    std::string folder_path;
    std::optional<bool> create_if_missing;
    args.required("folderPath", folder_path).optional("createIfMissing", create_if_missing);
    return [folder_path, create_if_missing](CallContext&) -> CommandResult {
      // Unless the caller asks for creation, a missing folder is reported as an error.
      return answer(open_folder_in_explorer(folder_path, create_if_missing.value_or(false)));
    };
  });
  registry.add("resolve_demo_fixtures", CommandMode::Sync, [](ArgReader&) -> PreparedCall {
    return [](CallContext&) -> CommandResult {
      auto paths = demo_track_paths();
      if (!paths) {
        return std::unexpected(paths.error());
      }
      return core::Json(*paths);
    };
  });
}

}  // namespace lumetra::backend
