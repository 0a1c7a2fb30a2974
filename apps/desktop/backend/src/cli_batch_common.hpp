// What lumetra-cli's `analyze` and `process` share: reading options, finding the tracks with
// the import's rules, measuring them in parallel, the progress line, aligned tables and
// Ctrl-C.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "audio-core/diagnostics.hpp"
#include "audio-core/records.hpp"
#include "cache/library_database.hpp"

namespace lumetra::backend::cli {

// A bad command line: the text printed before the usage (exit 2).
struct UsageError {
  std::string message;
};

// Reads "-j N" / "--jobs N" / "--jobs=N" style options one at a time.
class OptionReader {
 public:
  explicit OptionReader(std::span<const std::string> args) : args_(args) {}

  bool done() const { return index_ >= args_.size(); }
  const std::string& peek() const { return args_[index_]; }
  // True (and consumed) when the next argument is the flag `name`.
  bool flag(std::string_view name);
  // The value of option `name` ("--name VALUE" or "--name=VALUE"), consumed; nullopt when the
  // next argument is another option. A missing value is a usage error.
  std::expected<std::optional<std::string>, UsageError> value(std::string_view name);
  // The next argument, consumed.
  std::string take() { return args_[index_++]; }

 private:
  std::span<const std::string> args_;
  std::size_t index_ = 0;
};

std::expected<double, UsageError> parse_number(std::string_view option, const std::string& text);
std::expected<std::size_t, UsageError> parse_jobs(const std::string& text);

// The machine's cores (at least 1).
std::size_t default_jobs();

// Reads "-j N" / "--jobs N" when it comes next: true when it did.
std::expected<bool, UsageError> read_jobs(OptionReader& reader, std::size_t& jobs);

// Prints the message and where the usage is on stderr; the exit status for bad arguments.
int usage_failure(const UsageError& error);

// One input that did not give a track: a missing path, a file the import could not read, or
// what the walk did not enter.
struct InputFailure {
  std::string path;
  std::string error;
};
// "  PATH: ERROR" per failure, printable.
void print_failures(std::FILE* stream, std::span<const InputFailure> failures);

// `text` fit for one line of a terminal: control characters (and the backslash) written as
// C-style escapes ("\n", "\t", "\x1b", "\u009b", "\\"), so a file name cannot break a
// line, forge a row or drive the terminal.
std::string printable(std::string_view text);

// The tracks of the inputs (files and folders, folders walked recursively) by the import's
// own discovery, on `jobs` threads, sorted by path; cached analyses of unchanged files are
// attached.
struct FoundTracks {
  std::vector<core::SourceFile> tracks;
  std::vector<InputFailure> failures;
  // Each input's canonical form, for short display names.
  std::vector<std::filesystem::path> roots;
};

class ProgressLine;

// The walk does not enter `destinations` nor any folder holding a recorded output (see
// folders_not_to_walk).
FoundTracks find_tracks(std::span<const std::string> inputs, std::size_t jobs,
                        cache::LibraryDatabase* database, const core::CancellationFlag& cancel,
                        ProgressLine& progress,
                        std::span<const std::filesystem::path> destinations = {});

// A track's path relative to the folder given on the command line that holds it, or its file
// name when it was given itself.
std::string display_name(const core::SourceFile& track,
                         std::span<const std::filesystem::path> roots);

// The measurement of every track, in the order given: the cached one when the import found
// it, otherwise the analysis command's own work (which reads and fills the cache), with
// `jobs` tracks measured at a time.
struct Measured {
  std::expected<core::AnalysisResult, std::string> analysis;
  bool from_cache = false;
};
std::vector<Measured> measure_tracks(const std::vector<core::SourceFile>& tracks, std::size_t jobs,
                                     cache::LibraryDatabase* database,
                                     const core::CancellationFlag& cancel, ProgressLine& progress);

// Runs `work(i)` for i in [0, count) on `jobs` threads; stops handing out work once `stop`
// answers true.
void run_parallel(std::size_t count, std::size_t jobs, const std::function<bool()>& stop,
                  const std::function<void(std::size_t)>& work);

// Progress on stderr: a bar redrawn in place when stderr is a terminal, otherwise one plain
// line per finished item. Safe to use from several threads. While it lives, diagnostic lines
// (a skipped corrupt packet) come through it: the bar is cleared, the line written whole, the
// bar drawn again below it.
class ProgressLine {
 public:
  ProgressLine();
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Starts a phase ("Reading", "Analysing", "Processing") of `total` items.
  void start(std::string phase, std::size_t total);
  // One (or `count`) items of the phase are done; `item` is the last of them.
  void advance(const std::string& item);
  void advance(std::size_t count, const std::string& item);
  // Clears the bar (terminal) before other output.
  void clear();
  // Writes one whole line on stderr, above the bar when one is drawn.
  void print_line(std::string_view line);

 private:
  void draw_locked(const std::string& item);

  const bool terminal_;
  std::mutex mutex_;
  std::string phase_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  std::string item_;  // the last item drawn
  bool drawn_ = false;
  core::DiagnosticSink previous_sink_;
};

// An aligned text table; numeric columns are right-aligned; cells are printed printable().
// With `columns` (a terminal's width), the last column is shortened with "…" to fit it.
struct Table {
  std::vector<std::string> headers;
  std::vector<bool> right_aligned;
  std::vector<std::vector<std::string>> rows;
};
void print_table(std::FILE* stream, const Table& table, std::size_t columns = 0);

// The width of the terminal on standard output, or 0 when it is not a terminal (a pipe or a
// file gets every text whole).
std::size_t output_columns();

// "-14.23", or "—" when absent.
std::string format_value(const std::optional<double>& value);

// Ctrl-C, and SIGTERM and SIGHUP like it: the first of them calls `on_interrupt` once (from a
// watcher thread); the same signal again ends the program the default way. A SIGHUP the process
// was started ignoring (`nohup`) stays ignored. The default handlers (or the ignoring) come back
// on destruction.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void()> on_interrupt);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

  bool interrupted() const;
  // The program's exit status: 128 + the signal once one came (130 for Ctrl-C), else `status`.
  int exit_status(int status) const;

 private:
  std::function<void()> on_interrupt_;
  std::vector<int> ignored_;  // the stop signals left ignored, as the process was started
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace lumetra::backend::cli
