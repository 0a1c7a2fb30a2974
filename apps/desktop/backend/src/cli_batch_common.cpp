/*
 * Turns command-line arguments into tracks, measurements and terminal output for the batch
 * commands. Inputs go through find_tracks, whose tracks may already carry a cached analysis, and
 * then to measure_tracks, which analyses just the remaining ones. Both spread their work with
 * run_parallel and report to one ProgressLine, whose mutex keeps the worker threads' output apart.
 * A stop signal travels through the process-wide g_stop_signal to the polling thread of
 * InterruptWatch, so two watches alive at once would share and reset the same state. Paths, error
 * texts and table cells pass through printable before they are measured or written.
 */
#include "cli_batch_common.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iterator>
#include <set>
#include <unordered_set>

#include "backend/analysis_command.hpp"
#include "backend/cli_batch.hpp"
#include "backend/desktop_services.hpp"
#include "backend/library_import.hpp"
#include "backend/paths.hpp"

namespace lumetra::backend::cli {

namespace {

// The signals a batch treats as the user's Ctrl-C: the terminal's, a `kill`, the terminal or
// session going away.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first stop signal received, 0 before.
volatile std::sig_atomic_t g_stop_signal = 0;

// Does no more than a signal handler may: it stores a sig_atomic_t and resets the disposition,
// leaving the real work to the watcher thread. A later, different signal does not overwrite the
// first, so exit_status reports the one that began the stop.
extern "C" void on_stop_signal(int signal) {
  if (g_stop_signal == 0) {
    g_stop_signal = signal;
  }
  std::signal(signal, SIG_DFL);  // the same signal again ends the program at once
}

// Display width of UTF-8 text: code points, not bytes.
std::size_t text_width(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them
  // alone. "é" is two bytes and counts as 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::size_t terminal_columns(int descriptor = STDERR_FILENO) {
  winsize size{};
  // A failed query, or a reported width of 20 columns or fewer (0 included), falls back to 80.
  if (::ioctl(descriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) {
    return size.ws_col;
  }
  return 80;
}

// The first code points of `text` that fit `width`, with "…" at the end when cut.
std::string head_of(const std::string& text, std::size_t width) {
  // Below a width of 2 there is no room for a character and the ellipsis, so the text comes back
  // whole.
  if (text_width(text) <= width || width < 2) {
    return text;
  }
  // One column is kept for the ellipsis: "abcdefg" at width 5 becomes "abcd…".
  std::size_t keep = width - 1;
  std::size_t end = 0;
  while (end < text.size() && keep > 0) {
    ++end;
    // Takes the continuation bytes along with their lead byte, so the cut never falls inside a
    // code point.
    while (end < text.size() && (text[end] & 0xC0) == 0x80) {
      ++end;
    }
    --keep;
  }
  return text.substr(0, end) + "\u2026";
}

// The last `width` code points of `text`, with "…" in front when cut.
std::string tail_of(const std::string& text, std::size_t width) {
  if (text_width(text) <= width || width < 2) {
    return text;
  }
  std::size_t keep = width - 1;
  std::size_t start = text.size();
  while (start > 0 && keep > 0) {
    --start;
    // Walking backwards, a code point is complete only once its lead byte is reached, so only that
    // byte uses up a column. "abcdefg" at width 4 becomes "…efg".
    if ((text[start] & 0xC0) != 0x80) {
      --keep;
    }
  }
  return "\u2026" + text.substr(start);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // At the end of the text `next` is 0, which fails the range test below, so a final lone 0xC2
    // is copied like an ordinary byte.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1 controls, U+0080 to U+009F
      shown += fmt::format("\\u{:04x}", next);
      ++i;
    } else if (byte == '\\') {
      // Doubling the backslash keeps the output unambiguous: a name that really contains a
      // backslash and an "n" shows differently from one that contains a newline.
      shown += "\\\\";
    } else if (byte == '\n') {
      shown += "\\n";
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      shown += fmt::format("\\x{:02x}", byte);
    } else {
      // Bytes from 0x80 up arrive here too, so other multi-byte characters pass through unchanged.
      shown += text[i];
    }
  }
  return shown;
}

void print_failures(std::FILE* stream, std::span<const InputFailure> failures) {
  for (const InputFailure& failure : failures) {
    std::fprintf(stream, "  %s: %s\n", printable(failure.path).c_str(),
                 printable(failure.error).c_str());
  }
}

bool OptionReader::flag(std::string_view name) {
  if (!done() && args_[index_] == name) {
    ++index_;
    return true;
  }
  return false;
}

std::expected<std::optional<std::string>, UsageError> OptionReader::value(std::string_view name) {
  if (done()) {
    return std::nullopt;
  }
  const std::string& arg = args_[index_];
  if (arg == name) {
    if (index_ + 1 >= args_.size()) {
      return std::unexpected(UsageError{fmt::format("{} needs a value", name)});
    }
    // The following argument is taken whatever it looks like, even with a leading dash; that is
    // what lets "--target -14" work.
    index_ += 2;
    return args_[index_ - 1];
  }
  // The "=" must directly follow the name, so "--jobsmax=4" is not taken for "--jobs". "--jobs="
  // yields an empty string, which is left to the caller's parser to refuse.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    ++index_;
    return arg.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::expected<double, UsageError> parse_number(std::string_view option, const std::string& text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so `rest != end` is what refuses
  // "12dB". It also accepts "inf" and "nan", which the finite test turns away.
  if (error != std::errc() || rest != end || !std::isfinite(value)) {
    return std::unexpected(UsageError{fmt::format("{} needs a number, not \"{}\"", option, text)});
  }
  return value;
}

std::expected<std::size_t, UsageError> parse_jobs(const std::string& text) {
  std::size_t value = 0;
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  // An unsigned from_chars refuses "-1" and reports overflow as an error. Zero has to be refused
  // because run_parallel starts no worker for it and would return with nothing done.
  if (error != std::errc() || rest != end || value == 0 || value > 256) {
    return std::unexpected(
        UsageError{fmt::format("-j needs a number of workers from 1 to 256, not \"{}\"", text)});
  }
  return value;
}

std::size_t default_jobs() {
  return machine_core_count();
}

std::expected<bool, UsageError> read_jobs(OptionReader& reader, std::size_t& jobs) {
  // OptionReader::value consumes nothing when the name does not match, so the second spelling is
  // tried on the same argument. `jobs` is written only after a successful parse, so the caller's
  // default survives otherwise.
  for (const std::string_view name : {"-j", "--jobs"}) {
    auto text = reader.value(name);
    if (!text) {
      return std::unexpected(text.error());
    }
    if (*text) {
      auto parsed = parse_jobs(**text);
      if (!parsed) {
        return std::unexpected(parsed.error());
      }
      jobs = *parsed;
      return true;
    }
  }
  return false;
}

int usage_failure(const UsageError& error) {
  std::fprintf(stderr, "lumetra-cli: %s\nsee lumetra-cli --help\n", error.message.c_str());
  return kExitUsage;
}

FoundTracks find_tracks(std::span<const std::string> inputs, std::size_t jobs,
                        cache::LibraryDatabase* database, const core::CancellationFlag& cancel,
                        ProgressLine& progress,
                        std::span<const std::filesystem::path> destinations) {
  FoundTracks found;
  std::vector<std::filesystem::path> paths;
  for (const std::string& input : inputs) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(input, error);
    // A missing input becomes a failure and the loop goes on, so one bad path does not stop the
    // others.
    if (error || !std::filesystem::exists(absolute, error)) {
      found.failures.push_back({input, "No such file or folder"});
      continue;
    }
    paths.push_back(absolute);
    const std::filesystem::path canonical = std::filesystem::canonical(absolute, error);
    // Only directories become roots, with links resolved. If canonical fails, the path is still
    // searched but gives no root for display names.
    if (!error && std::filesystem::is_directory(canonical, error)) {
      found.roots.push_back(canonical);
    }
  }
  // The import's walk, then its probing and cache look-up on `jobs` threads, each over its
  // share of the files (reading whole files for their fingerprints is most of the work).
  std::set<std::filesystem::path> visited_folders =
      folders_not_to_walk(database, paths, destinations);
  std::vector<std::filesystem::path> candidates;
  std::vector<ProbeFailure> not_entered;
  for (const std::filesystem::path& path : paths) {
    collect_candidate_paths(path, true, 0, visited_folders, candidates, not_entered);
  }
  {
    // Overlapping inputs, such as a folder and a file inside it, can produce the same path twice.
    // The first occurrence is kept and the order is unchanged.
    std::unordered_set<std::string> seen;
    std::erase_if(candidates, [&](const auto& path) { return !seen.insert(path.native()).second; });
  }
  // No more shares than files, but at least one, so that the modulo below never divides by zero. 3
  // files with 8 jobs make 3 shares.
  const std::size_t shares = std::max<std::size_t>(1, std::min(jobs, candidates.size()));
  std::vector<std::vector<std::filesystem::path>> share_paths(shares);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Deals the files out in turn, which keeps share sizes within one of each other: 10 files over
    // 4 shares give 3, 3, 2 and 2.
    share_paths[i % shares].push_back(candidates[i]);
  }
  std::vector<DiscoveredBatch> share_batches(shares);
  progress.start("Reading", candidates.size());
  // There are as many jobs as shares, and each call writes only its own element of the presized
  // share_batches, so the results need no lock. The stop test is always false because cancellation
  // is passed to the discovery itself.
  run_parallel(
      shares, shares, [] { return false; },
      [&](std::size_t share) {
        // The reporter sends a running total for its share, while the progress line adds up
        // increments from all of them. Totals of 3 and then 5 therefore advance the bar by 3 and
        // then 2; a repeated total is ignored.
        std::uint64_t reported = 0;
        ImportProgressReporter reporter("cli", [&](const core::Json& message) {
          const auto completed = message.value("completed", std::uint64_t{0});
          const auto& current = message["currentFile"];
          if (message.value("phase", "") == "reading" && completed > reported) {
            progress.advance(completed - reported,
                             current.is_string() ? current.get<std::string>() : "");
            reported = completed;
          }
        });
        share_batches[share] =
            discover_files_with_progress(share_paths[share], false, database, cancel, reporter);
      });
  DiscoveredBatch batch{{}, std::move(not_entered)};
  std::unordered_set<std::string> probed;
  for (DiscoveredBatch& share : share_batches) {
    for (core::SourceFile& track : share.succeeded) {
      // The shares do not see each other's results, so track paths are made unique once more here;
      // the first in share order is kept.
      if (probed.insert(track.path.native()).second) {
        batch.succeeded.push_back(std::move(track));
      }
    }
    std::ranges::move(share.failures, std::back_inserter(batch.failures));
  }
  progress.clear();
  // Dealing files into shares scattered them; sorting gives an order that does not depend on the
  // number of jobs. Failures are not sorted.
  std::ranges::sort(batch.succeeded, {}, [](const core::SourceFile& track) { return track.path; });
  found.tracks = std::move(batch.succeeded);
  for (ProbeFailure& failure : batch.failures) {
    found.failures.push_back({std::move(failure.path), std::move(failure.error)});
  }
  return found;
}

std::string display_name(const core::SourceFile& track,
                         std::span<const std::filesystem::path> roots) {
  for (const std::filesystem::path& root : roots) {
    const std::filesystem::path relative = track.path.lexically_relative(root);
    // The comparison is on path text alone. With root /music, /music/a/b.flac gives "a/b.flac",
    // while /other/x.flac gives "../other/x.flac" and is passed over. The first root that holds
    // the track wins, so with nested roots the input order decides the name.
    if (!relative.empty() && *relative.begin() != "..") {
      return normalize_display_path(relative);
    }
  }
  return track.file_name;
}

void run_parallel(std::size_t count, std::size_t jobs, const std::function<bool()>& stop,
                  const std::function<void(std::size_t)>& work) {
  // Workers draw indices from this one counter, so each index is handed out at most once and a
  // slow item does not hold up the others. With several workers `work` must not throw: an
  // exception leaving a thread function, or unwinding past unjoined threads, ends the program.
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (;;) {
      // Asked only between items, so work already begun runs to its end after a stop unless it
      // watches the cancellation itself.
      if (stop()) {
        return;
      }
      const std::size_t index = next.fetch_add(1);
      if (index >= count) {
        return;
      }
      work(index);
    }
  };
  std::vector<std::thread> threads;
  const std::size_t workers = std::min(jobs, count);
  // Starts at 1 because the calling thread is a worker too: 4 jobs start 3 threads, and 1 job
  // starts none.
  for (std::size_t i = 1; i < workers; ++i) {
    threads.emplace_back(worker);
  }
  if (workers > 0) {
    worker();
  }
  for (std::thread& thread : threads) {
    // Returning only after every join lets callers pass lambdas that capture their locals by
    // reference and read the results without a lock.
    thread.join();
  }
}

std::vector<Measured> measure_tracks(const std::vector<core::SourceFile>& tracks, std::size_t jobs,
                                     cache::LibraryDatabase* database,
                                     const core::CancellationFlag& cancel, ProgressLine& progress) {
  // Every slot starts as cancelled, so a track that was never handed out after a cancel already
  // holds the right error.
  std::vector<Measured> measured(
      tracks.size(), Measured{std::unexpected(std::string("Analysis cancelled")), false});
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].cached_analysis) {
      measured[i] = Measured{*tracks[i].cached_analysis, true};
    } else {
      // Keeps the original position of each uncached track. With four tracks and only number 1
      // cached, pending is {0, 2, 3}, so work item 1 fills measured[2].
      pending.push_back(i);
    }
  }
  if (pending.empty()) {
    return measured;
  }
  progress.start("Analysing", pending.size());
  run_parallel(
      pending.size(), jobs, [&cancel] { return cancel.is_raised(); },
      [&](std::size_t n) {
        const core::SourceFile& track = tracks[pending[n]];
        // Each item writes a different element of a vector that no longer grows, so no lock is
        // needed. from_cache stays false on this path.
        measured[pending[n]].analysis = analyze_track(track.path, cancel, database);
        progress.advance(track.file_name);
      });
  progress.clear();
  return measured;
}

// previous_sink_ is the last member declared and so the last initialised: once the sink is
// installed, another thread may call print_line, which needs the mutex and the drawing state
// ready. The sink holds `this`, so the object must stay where it is.
ProgressLine::ProgressLine()
    : terminal_(::isatty(STDERR_FILENO) == 1),
      previous_sink_(
          core::set_diagnostic_sink([this](std::string_view line) { print_line(line); })) {}

ProgressLine::~ProgressLine() {
  // Puts back the sink found at construction, so nested instances must end in reverse order of
  // creation.
  core::set_diagnostic_sink(std::move(previous_sink_));
}

void ProgressLine::print_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  const bool redraw = terminal_ && drawn_;
  // "\r\033[K" returns to the first column and erases the bar. The explicit length is needed
  // because a string_view need not end in a null byte.
  std::fprintf(stderr, "%s%.*s\n", redraw ? "\r\033[K" : "", static_cast<int>(line.size()),
               line.data());
  if (redraw) {
    draw_locked(item_);
  }
  std::fflush(stderr);
}

void ProgressLine::start(std::string phase, std::size_t total) {
  std::lock_guard lock(mutex_);
  phase_ = std::move(phase);
  total_ = total;
  done_ = 0;
  if (terminal_) {
    draw_locked("");
  }
}

void ProgressLine::advance(const std::string& item) {
  advance(1, item);
}

void ProgressLine::advance(std::size_t count, const std::string& item) {
  std::lock_guard lock(mutex_);
  done_ += count;
  draw_locked(item);
}

void ProgressLine::clear() {
  std::lock_guard lock(mutex_);
  // Phase and counts are kept, so a later advance simply draws the bar again. Resetting drawn_
  // below stops print_line from bringing it back in the meantime.
  if (terminal_ && drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  drawn_ = false;
}

// The caller must already hold mutex_, which is not recursive and so cannot be locked again here.
void ProgressLine::draw_locked(const std::string& raw_item) {
  // print_line passes item_ itself; assigning a string to itself leaves it as it was. The raw text
  // is stored because escaping it again on each redraw would double its backslashes.
  item_ = raw_item;
  const std::string item = printable(raw_item);
  // drawn_ stays false on this path, so print_line and clear write no control sequences into a
  // pipe or a file.
  if (!terminal_) {
    if (!item.empty()) {
      std::fprintf(stderr, "%s %zu/%zu: %s\n", phase_.c_str(), done_, total_, item.c_str());
    }
    return;
  }
  constexpr std::size_t kBarWidth = 24;
  // An empty phase shows a full bar instead of dividing by zero; 5 of 10 fills 12 cells. done_
  // must not exceed total_, or the subtraction for the dots would wrap around.
  const std::size_t filled = total_ == 0 ? kBarWidth : kBarWidth * done_ / total_;
  std::string bar = fmt::format("{} [{}{}] {}/{} ", phase_, std::string(filled, '#'),
                                std::string(kBarWidth - filled, '.'), done_, total_);
  const std::size_t columns = terminal_columns();
  if (!item.empty() && bar.size() + 4 < columns) {
    // Keeps the end of the item, where a path has its file name. One column stays free so that the
    // line does not wrap, since "\r" could then erase only its last part. At 80 columns, a
    // 42-character bar leaves 37 for the item.
    bar += tail_of(item, columns - bar.size() - 1);
  }
  std::fprintf(stderr, "\r\033[K%s", bar.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

std::size_t output_columns() {
  return ::isatty(STDOUT_FILENO) == 1 ? terminal_columns(STDOUT_FILENO) : 0;
}

void print_table(std::FILE* stream, const Table& given, std::size_t columns) {
  // Works on a copy because cells are escaped and possibly shortened, and the caller's table must
  // stay whole.
  Table table = given;
  const auto escape_cells = [](std::vector<std::string>& row) {
    for (std::string& cell : row) {
      cell = printable(cell);
    }
  };
  // Escaping comes before measuring because it lengthens text: a newline becomes two characters,
  // and widths taken earlier would misalign the columns.
  escape_cells(table.headers);
  std::ranges::for_each(table.rows, escape_cells);
  std::vector<std::size_t> widths(table.headers.size(), 0);
  const auto measure = [&widths](const std::vector<std::string>& row) {
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], text_width(row[c]));
    }
  };
  measure(table.headers);
  for (const auto& row : table.rows) {
    measure(row);
  }
  // On a terminal the last column (free text) is cut to what is left of the line, so that
  // each row stays one line; it keeps at least a few characters.
  if (columns > 0 && widths.size() > 1) {
    std::size_t before_last = 0;
    for (std::size_t c = 0; c + 1 < widths.size(); ++c) {
      // The 2 is the gap that print_row puts between columns.
      before_last += widths[c] + 2;
    }
    // Leaves the line's final column free. At 80 columns, earlier widths of 30 and 10 make
    // before_last 44 and room 35; at 50 columns the minimum of 11 applies, and the row may then be
    // wider than the terminal.
    const std::size_t room = columns > before_last + 12 ? columns - before_last - 1 : 11;
    if (widths.back() > room) {
      widths.back() = room;
      for (auto& row : table.rows) {
        // A shorter row ends in an earlier column, whose cell must not be cut to this width.
        if (row.size() == widths.size()) {
          row.back() = head_of(row.back(), room);
        }
      }
    }
  }
  const auto print_row = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      const std::string padding(widths[c] - text_width(row[c]), ' ');
      const bool last = c + 1 == row.size();
      const bool right = c < table.right_aligned.size() && table.right_aligned[c];
      // Right-aligned cells are padded in front, others behind, and a left-aligned last cell not
      // at all. Columns beyond the end of right_aligned count as left-aligned.
      line += right ? padding + row[c] : (last ? row[c] : row[c] + padding);
      if (!last) {
        line += "  ";
      }
    }
    // An empty last cell would otherwise leave the gap before it as trailing spaces.
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    std::fprintf(stream, "%s\n", line.c_str());
  };
  print_row(table.headers);
  for (const auto& row : table.rows) {
    print_row(row);
  }
}

std::string format_value(const std::optional<double>& value) {
  // NaN and infinite values show the same dash as an absent one.
  return value && std::isfinite(*value) ? fmt::format("{:.2f}", *value) : "\u2014";
}

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
  // Cleared before the handlers go in; clearing it afterwards could lose a signal that had just
  // arrived.
  g_stop_signal = 0;
  for (const int signal : kStopSignals) {
    // A hang-up the caller ignores stays ignored: `nohup` asks for the run to outlive its
    // terminal. (Interrupts are taken whatever the caller did: a shell starts background jobs
    // ignoring SIGINT, and `kill -INT` is how scripts stop them.)
    if (std::signal(signal, on_stop_signal) == SIG_IGN && signal == SIGHUP) {
      std::signal(signal, SIG_IGN);
      // Remembered so that the destructor goes back to ignoring this signal instead of to its
      // default action.
      ignored_.push_back(signal);
    }
  }
  // Started last, when every member it reads is ready. on_interrupt_ runs on this thread and not
  // inside the handler, so it may lock and allocate.
  watcher_ = std::thread([this] {
    while (!stopping_.load()) {
      if (g_stop_signal != 0) {
        on_interrupt_();
        // Ending the thread here is what limits the callback to a single call.
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

InterruptWatch::~InterruptWatch() {
  // Must come before the join, which would otherwise wait forever when no signal came. The wait is
  // about one 20 ms sleep, or as long as a running on_interrupt_ takes.
  stopping_.store(true);
  watcher_.join();
  for (const int signal : kStopSignals) {
    std::signal(signal, std::ranges::find(ignored_, signal) != ignored_.end() ? SIG_IGN : SIG_DFL);
  }
}

bool InterruptWatch::interrupted() const {
  return g_stop_signal != 0;
}

int InterruptWatch::exit_status(int status) const {
  // Read once, so the test and the sum use the same value even if a signal arrives in between.
  // SIGTERM, 15, gives 143.
  const int signal = g_stop_signal;
  return signal != 0 ? 128 + signal : status;
}

}  // namespace lumetra::backend::cli

namespace lumetra::backend::cli {

std::string usage_text() {
  // A fixed text that nothing ties to the parsing code: a changed option, default or exit status
  // must be changed here by hand too. It starts right after the opening delimiter so that no blank
  // line is printed first.
  return R"(usage: lumetra-cli analyze PATH... [--target LUFS [--ceiling DBTP] [--mode preserve|match]]
                   [--json] [-j N]
       lumetra-cli process PATH... --target LUFS|common --ceiling DBTP
                   [--mode preserve|match] --out DIR [--layout flat|folders] [--replace-outdated]
                   [--report FILE.json|FILE.csv] [-j N]
                   [--playlist NAME]... [--export FORMAT[=PATH]]...
       lumetra-cli call COMMAND [JSON-ARGS]
       lumetra-cli --help | --version

analyze   measures every audio file of the files and folders given (folders recursively,
          with the import's rules; unchanged files answer from the library cache) and prints
          integrated loudness, DJ representative loudness, true peak and warnings per track,
          then a summary (count, DJ loudness range and median, failures); with --target the
          gain the plan would apply (ceiling -1 dBTP unless given) and whether it reaches the
          target; --json prints a JSON array instead. Exit 0 when every track was measured,
          else 1. On a terminal, notes are cut to its width (--json has them whole).
process   plans, processes and verifies every track into DIR for the target loudness and the
          true-peak ceiling (mode preserve by default), with the commands the window uses;
          prints each result and a summary, and with --report writes the window's audit
          report (JSON or CSV by the file's extension). The folders below each folder given
          are kept (--layout flat puts every output in DIR itself); outputs already made with
          the same settings are "Up to date", those made with other settings are replaced only
          with --replace-outdated.
          Ctrl-C cancels cleanly. Exit 0 when every track ended verified or up to date, else 1.
          --target common (mode preserve) takes the batch's common level: the loudest target
          every track reaches without the limiter, printed first with the tracks holding it down.
          A PATH may be a DJ program's collection or playlist file (rekordbox XML, Traktor
          NML, M3U/M3U8, Serato crate): its tracks, or with --playlist "Folder/Playlist" only
          that playlist's. --export rekordbox|traktor|m3u8|serato writes a file that points
          the DJ program at the copies with their cues, loops and beat grids, and mirrors the
          playlists (in DIR; Serato crates under the volume's _Serato_; =PATH for elsewhere).
call      runs one command of the back end with JSON arguments ("-" reads them from standard
          input) and prints its JSON result.
-j N      tracks worked on at once (default: the machine's cores).

Exit status 2: bad arguments. The library database is the desktop program's.
)";
}

}  // namespace lumetra::backend::cli
