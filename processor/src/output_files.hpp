// The file-system steps around one output: the hidden temporary file it is written to and the
// commit that moves it to its destination without ever replacing an existing file.
// Private to the processor. Errors are the operating system's, as std::error_code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumetra::processor::detail {

// Creates an empty file named ".lumetra.tmp." + the first 8 characters of `fingerprint` + "." +
// 6 random letters and digits + "." + temporary_owner_tag() + "." + `extension` in `folder`
// (exclusively: an existing name is never reused; a clash draws new characters) and closes it
// again. Returns its path.
std::expected<std::filesystem::path, std::error_code> create_temporary_output(
    const std::filesystem::path& folder, std::string_view fingerprint, std::string_view extension);

// Who writes a temporary file, in its name: "<process id>-<its start time in clock ticks since
// boot>-<first 8 hex digits of the boot id>-<its pid namespace's inode>", so that a later run can
// tell a file whose writer is gone (killed, crashed, the machine restarted) from one being
// written now, even after the process id was reused.
std::string temporary_owner_tag();

// Whether the writer a tag names may still be running: false only when it certainly is not
// (another boot, no such process, another process under its id). A tag from another pid
// namespace cannot be judged and counts as running.
bool temporary_owner_alive(std::string_view tag);

// Removes from `folder` the temporary outputs (".lumetra.tmp.*" regular files) whose writer is
// gone, once per folder in the life of the process: none of this process's, none of a running
// one's, and none without an owner tag (their writer cannot be told). Best effort: a folder or
// file that cannot be read or removed stays. Thread-safe.
void sweep_stale_temporaries(const std::filesystem::path& folder);

// Gives the file at `from` the name `to` and removes the name `from`, failing with EEXIST when
// anything exists at `to` at that moment. Uses renameat2(RENAME_NOREPLACE); where the kernel
// or the file system lacks it (EINVAL, ENOSYS), link_then_unlink.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// The same through link(2), which never replaces an existing name, then unlink(2) of `from`.
// A failure to remove `from` after the link is not reported: the file is committed at `to`.
std::error_code link_then_unlink(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Whether anything, a dangling symbolic link included, has the name `path`.
std::expected<bool, std::error_code> entry_exists(const std::filesystem::path& path);

// The limiter's gain of every frame of one track (f32 each), kept between the pass that limits
// the track and the pass that writes it. The file is made in the output's folder under a hidden
// temporary name and unlinked at once: it has no name while in use and its space is freed when
// the object goes, on every path, a crash included. Written once from the start, then read from
// the start any number of times; buffered, so that memory stays at a fixed 64 KiB.
class GainFile {
 public:
  static std::expected<GainFile, std::error_code> create(const std::filesystem::path& folder);
  GainFile(GainFile&& other) noexcept;
  GainFile& operator=(GainFile&& other) noexcept;
  GainFile(const GainFile&) = delete;
  GainFile& operator=(const GainFile&) = delete;
  ~GainFile();

  // Adds gains at the end.
  std::error_code append(std::span<const float> gains);
  // Writes out what append() still holds; call once after the last append.
  std::error_code finish_writing();
  // The next read() starts at the first gain.
  void rewind();
  // Fills `gains` with the next gains; fails (EIO) where fewer than that were written.
  std::error_code read(std::span<float> gains);

  std::uint64_t size() const { return written_; }

 private:
  explicit GainFile(int fd) : fd_(fd), buffer_(kBufferGains) {}

  static constexpr std::size_t kBufferGains = 16384;

  int fd_ = -1;
  std::vector<float> buffer_;
  std::size_t buffered_ = 0;  // gains held in buffer_: to write, or read ahead
  std::size_t consumed_ = 0;  // of those read ahead, gains already handed out
  std::uint64_t written_ = 0;
  std::uint64_t read_ = 0;  // gains read from the file so far
};

}  // namespace lumetra::processor::detail
