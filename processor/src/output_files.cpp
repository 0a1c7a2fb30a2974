/*
 * Draws a unique hidden name for each output in progress, gives finished files their final name
 * without replacing anything, and deletes leftovers of writers that are gone. The link between
 * these steps is the owner tag: create_temporary_output() puts it in the name, and
 * sweep_stale_temporaries() cuts it out again and asks temporary_owner_alive() about it. GainFile
 * builds on the same naming, but drops the name at once and works through its descriptor: append,
 * finish_writing, rewind, then read. Doubt about an owner mostly counts as alive, so its file
 * stays.
 */
#include "output_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace lumetra::processor::detail {
namespace {

// Must run straight after the failing call, before another call can change errno. The generic
// category makes the result comparable with std::errc values, which commit() relies on to
// recognise file_exists.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Fresh names drawn before giving up; a clash of 6 random characters is already rare.
constexpr int kNameAttempts = 16;

std::string random_alphanumeric(std::random_device& random, std::size_t count) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are inclusive, hence the -1: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string text(count, ' ');
  for (char& c : text) {
    c = kAlphabet[pick(random)];
  }
  return text;
}

// Written by create_temporary_output() and matched by owner_tag_of(); the two must agree or the
// sweep finds nothing. It ends in a dot, so what follows starts directly with the fingerprint
// part.
constexpr std::string_view kTemporaryPrefix = ".lumetra.tmp.";

std::string read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // Reads to the end or the first NUL byte instead of asking for a size, since files under /proc
  // report a size of 0. A file that cannot be opened gives an empty string, which callers treat as
  // unknown.
  std::getline(in, text, '\0');
  return text;
}

// The 22nd field of /proc/<pid>/stat: the process's start, in clock ticks since boot. The name
// in the second field may hold spaces and parentheses, so fields are counted after its last ')'.
std::optional<std::uint64_t> process_start_ticks(const std::string& stat_path) {
  const std::string stat = read_small_file(stat_path.c_str());
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  // After the name: state (field 3) … starttime (field 22).
  for (int index = 3; index <= 22; ++index) {
    // Each extraction overwrites `field`, so after these 20 rounds it holds field 22. A text that
    // ends earlier, such as the empty one of a vanished process, gives nullopt.
    if (!(fields >> field)) {
      return std::nullopt;
    }
  }
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  // The whole field must be digits that fit 64 bits; a partly parsed number is refused.
  if (error != std::errc() || end != field.data() + field.size()) {
    return std::nullopt;
  }
  return ticks;
}

// Read once and kept, as the boot id cannot change while the process runs. If it cannot be read
// the tag is empty, and parse_owner_tag() then refuses every name this process writes, so those
// files count as owned.
std::string boot_tag() {
  static const std::string tag = [] {
    std::string id = read_small_file("/proc/sys/kernel/random/boot_id");
    std::erase(id, '-');
    std::erase(id, '\n');
    return id.substr(0, 8);
  }();
  return tag;
}

// The inode of the pid namespace of /proc/<pid>, as text ("4026531836"); empty when unknown.
std::string pid_namespace(const std::string& process_folder) {
  std::error_code error;
  const std::string link = std::filesystem::read_symlink(process_folder + "/ns/pid", error);
  // For "pid:[4026531836]" the brackets are at 4 and 15, so the 10 characters from position 5 are
  // returned.
  const std::size_t open = link.find('[');
  const std::size_t close = link.find(']');
  if (error || open == std::string::npos || close == std::string::npos || close < open) {
    return {};
  }
  return link.substr(open + 1, close - open - 1);
}

struct OwnerTag {
  std::uint64_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot;
  std::string pid_namespace;
};

// Splits "812-5533-1a2b3c4d-4026531836" into its four parts. The format is strict because a tag
// that parses can lead to a file being deleted: both numbers must be complete, the boot part
// exactly 8 characters, the namespace present and nothing left over.
std::optional<OwnerTag> parse_owner_tag(std::string_view tag) {
  OwnerTag owner;
  std::string_view rest = tag;
  // Cuts off the text before the next dash and moves `rest` past it. Once the text is used up it
  // returns empty parts, which the checks below reject.
  const auto next = [&rest]() {
    const std::size_t dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
    return part;
  };
  const auto number = [](std::string_view text, std::uint64_t& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
  };
  if (!number(next(), owner.pid) || !number(next(), owner.start_ticks)) {
    return std::nullopt;
  }
  owner.boot = std::string(next());
  owner.pid_namespace = std::string(next());
  if (owner.boot.size() != 8 || owner.pid_namespace.empty() || !rest.empty()) {
    return std::nullopt;
  }
  return owner;
}

// The owner tag of a temporary output's file name, if it has one:
// ".lumetra.tmp.<fingerprint>.<random>.<owner>.<extension>".
std::optional<std::string_view> owner_tag_of(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(kTemporaryPrefix.size());
  // Skips the fingerprint and the random part. From
  // ".lumetra.tmp.gains.Ab3xY9.812-5533-1a2b3c4d-4026531836.f32" this leaves the tag and the
  // extension, and the dot between them ends the tag. No part before the extension may therefore
  // contain a dot.
  for (int skipped = 0; skipped < 2; ++skipped) {
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    rest = rest.substr(dot + 1);
  }
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  return rest.substr(0, dot);
}

}  // namespace

std::string temporary_owner_tag() {
  const std::string self = "/proc/" + std::to_string(::getpid());
  const std::optional<std::uint64_t> start = process_start_ticks(self + "/stat");
  return fmt::format("{}-{}-{}-{}", ::getpid(), start.value_or(0), boot_tag(), pid_namespace(self));
}

bool temporary_owner_alive(std::string_view tag) {
  const std::optional<OwnerTag> owner = parse_owner_tag(tag);
  // An unreadable tag proves nothing about its writer, so the file is kept.
  if (!owner) {
    return true;
  }
  // The boot is compared first because process ids and start ticks only mean something within one
  // boot.
  if (owner->boot != boot_tag()) {
    return false;  // written before the machine last started
  }
  if (owner->pid_namespace != pid_namespace("/proc/self")) {
    return true;  // its process ids are not ours to look up
  }
  const std::string process_folder = "/proc/" + std::to_string(owner->pid);
  std::error_code error;
  if (!std::filesystem::exists(process_folder, error)) {
    // exists() also returns false when the lookup itself failed, for example for lack of
    // permission. Such an error leaves the question open and counts as alive; only a missing
    // folder means the process is gone.
    return error.value() != 0 && error != std::errc::no_such_file_or_directory;
  }
  const std::optional<std::uint64_t> start = process_start_ticks(process_folder + "/stat");
  // A process that went away while looked at, or another one under the reused id.
  return start && *start == owner->start_ticks;
}

void sweep_stale_temporaries(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> swept;  // guarded by `mutex`
  std::error_code error;
  // Different spellings of one folder, such as "/a/b/../c" and "/a/c", should share one entry in
  // `swept`. If resolving fails, the path as given serves as the key.
  const std::filesystem::path key = std::filesystem::weakly_canonical(folder, error);
  {
    const std::lock_guard lock(mutex);
    // The folder is entered before it is swept, and the lock is released before the walk. A second
    // caller returns at once, possibly while the first is still deleting.
    if (!swept.insert(error ? folder : key).second) {
      return;
    }
  }
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    // Needs to be a named string: `owner` is a view into it.
    const std::string name = entries->path().filename().string();
    const std::optional<std::string_view> owner = owner_tag_of(name);
    std::error_code ignored;
    // symlink_status() does not follow links, so a symbolic link with a matching name is left
    // alone.
    if (!owner || temporary_owner_alive(*owner) ||
        !std::filesystem::is_regular_file(entries->symlink_status(ignored))) {
      continue;
    }
    std::filesystem::remove(entries->path(), ignored);
  }
}

std::expected<std::filesystem::path, std::error_code> create_temporary_output(
    const std::filesystem::path& folder, std::string_view fingerprint, std::string_view extension) {
  try {
    std::random_device random;
    const std::string prefix =
        std::string(kTemporaryPrefix) + std::string(fingerprint.substr(0, 8)) + ".";
    // Fixed for all attempts; only the random part between prefix and suffix is drawn again after
    // a clash.
    const std::string suffix = "." + temporary_owner_tag() + "." + std::string(extension);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      const std::filesystem::path path =
          folder / (prefix + random_alphanumeric(random, 6) + suffix);
      int fd;
      do {
        // O_EXCL makes the check for the name and its creation one step, so two writers cannot get
        // the same file. The umask narrows the 0666.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        if (errno == EEXIST) {
          continue;
        }
        return std::unexpected(last_error());
      }
      // Nothing was written, so a failing close loses nothing; the writers reopen the path.
      ::close(fd);
      return path;
    }
    // Reached only when all the attempts met an existing name.
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  } catch (const std::exception&) {
    // std::random_device found no entropy source.
    return std::unexpected(std::make_error_code(std::errc::function_not_supported));
  }
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  // The kernel checks `to` and renames in one step, leaving no gap in which another process could
  // take the name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno == EINVAL || errno == ENOSYS) {
    return link_then_unlink(from, to);
  }
  return last_error();
}

std::error_code link_then_unlink(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  // If this fails, `from` is untouched. After it succeeds, both names refer to the same file until
  // the unlink.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return last_error();
  }
  ::unlink(from.c_str());
  return {};
}

std::expected<bool, std::error_code> entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  // Tested before `error`, because a missing entry may set the error code too, and here it is an
  // ordinary answer.
  if (status.type() == std::filesystem::file_type::not_found) {
    return false;
  }
  if (error) {
    return std::unexpected(error);
  }
  return true;
}

std::expected<GainFile, std::error_code> GainFile::create(const std::filesystem::path& folder) {
  // "gains" takes the fingerprint's place in the name, so if the process dies before the unlink
  // below, a later sweep can still recognise the file.
  auto path = create_temporary_output(folder, "gains", "f32");
  if (!path) {
    return std::unexpected(path.error());
  }
  int fd;
  do {
    fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Saved now because the unlink may overwrite errno. The name is removed even when opening
  // failed.
  const std::error_code opened = fd < 0 ? last_error() : std::error_code();
  // The open descriptor keeps the file; it needs no name any more.
  if (::unlink(path->c_str()) != 0 && !opened) {
    const std::error_code error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  if (opened) {
    return std::unexpected(opened);
  }
  return GainFile(fd);
}

// The source's descriptor becomes -1, so its destructor closes nothing and the file has one owner.
GainFile::GainFile(GainFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffered_(other.buffered_),
      consumed_(other.consumed_),
      written_(other.written_),
      read_(other.read_) {}

GainFile& GainFile::operator=(GainFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    buffered_ = other.buffered_;
    consumed_ = other.consumed_;
    written_ = other.written_;
    read_ = other.read_;
  }
  return *this;
}

GainFile::~GainFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::error_code GainFile::append(std::span<const float> gains) {
  while (!gains.empty()) {
    // With 16000 gains held and 1000 to add, 384 fill the buffer, it is written out, and the
    // remaining 616 start the next one. A full buffer is flushed at once, so there is room for at
    // least one gain here.
    const std::size_t count = std::min(gains.size(), kBufferGains - buffered_);
    std::memcpy(buffer_.data() + buffered_, gains.data(), count * sizeof(float));
    buffered_ += count;
    gains = gains.subspan(count);
    if (buffered_ == kBufferGains) {
      if (const std::error_code error = finish_writing()) {
        return error;
      }
    }
  }
  return {};
}

std::error_code GainFile::finish_writing() {
  const char* bytes = reinterpret_cast<const char*>(buffer_.data());
  std::size_t left = buffered_ * sizeof(float);
  // The position comes from `written_`, not from the descriptor: after 16384 gains writing goes on
  // at byte 65536. A short write continues at `done`.
  const off_t at = static_cast<off_t>(written_ * sizeof(float));
  std::size_t done = 0;
  while (done < left) {
    const ssize_t n = ::pwrite(fd_, bytes + done, left - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  // Advanced only after every byte is out, so a failed call leaves the buffer and the position as
  // they were.
  written_ += buffered_;
  buffered_ = 0;
  return {};
}

// Discards the buffer, which writing and reading share, so finish_writing() must have succeeded
// first or the last gains are lost. `written_` stays, as it marks the end for read().
void GainFile::rewind() {
  buffered_ = 0;
  consumed_ = 0;
  read_ = 0;
}

std::error_code GainFile::read(std::span<float> gains) {
  while (!gains.empty()) {
    if (consumed_ == buffered_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBufferGains, written_ - read_));
      if (want == 0) {
        return std::make_error_code(std::errc::io_error);
      }
      char* bytes = reinterpret_cast<char*>(buffer_.data());
      const off_t at = static_cast<off_t>(read_ * sizeof(float));
      std::size_t done = 0;
      while (done < want * sizeof(float)) {
        const ssize_t n =
            ::pread(fd_, bytes + done, want * sizeof(float) - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          return last_error();
        }
        // The file ends before the count in `written_`, so the missing gains are reported instead
        // of looping forever.
        if (n == 0) {
          return std::make_error_code(std::errc::io_error);
        }
        done += static_cast<std::size_t>(n);
      }
      read_ += want;
      buffered_ = want;
      consumed_ = 0;
    }
    const std::size_t count = std::min(gains.size(), buffered_ - consumed_);
    std::memcpy(gains.data(), buffer_.data() + consumed_, count * sizeof(float));
    consumed_ += count;
    gains = gains.subspan(count);
  }
  return {};
}

}  // namespace lumetra::processor::detail
