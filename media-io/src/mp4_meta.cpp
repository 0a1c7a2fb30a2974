// The file side of keeping M4A tags: reading a file's moov, rewriting an output around a new
// moov through a temporary file, and the whole operation that ties the in-memory steps
// (item-list merge, mdta metadata, chunk offsets) together.
#include "media-io/mp4_meta.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include "mp4_box_bytes.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

using namespace mp4;
namespace fs = std::filesystem;

// Size of the stdio buffers on both sides of a rewrite and of the pieces streamed between them.
// Cancellation is looked at once per piece, so this also bounds how much is copied before a cancel
// takes hold.
constexpr std::size_t kStreamPiece = 64 * 1024;

// Wraps a message as an Io error, for failures that have no system error code behind them, such as
// an early end of file.
std::unexpected<MediaIoError> io_failure(std::string text) {
  return std::unexpected(MediaIoError{MediaIoError::Io{std::move(text)}});
}

std::unexpected<MediaIoError> io_failure(const std::error_code& error) {
  return std::unexpected(MediaIoError::io(error));
}

// Turns errno into an error code right after a failed stdio call. EIO stands in when errno is 0,
// because a code of 0 would read as success.
std::error_code errno_or_io_error() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

// --- Files ----------------------------------------------------------------------------------

struct CloseFile {
  // The result of fclose is dropped here, which is why TemporaryOutput::finish closes the written
  // stream itself and checks it.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, CloseFile>;

// The temporary output of one rewrite: removed when destroyed unless committed by rename.
class TemporaryOutput {
 public:
  TemporaryOutput() = default;
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;
  ~TemporaryOutput() {
    // The stream is closed before its file is unlinked. After finish the pointer is already empty
    // and this does nothing.
    file_.reset();
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }

  // Creates ".mp4meta.tmp.XXXXXX.m4a" in the folder of `output` with the output's permission
  // bits (mkstemps alone would give 0600).
  std::expected<void, MediaIoError> create(const fs::path& output, mode_t mode) {
    // The temporary file goes in the output's own folder so that the later rename stays within one
    // file system; rename cannot cross from one to another. A bare file name has no parent path,
    // hence the ".".
    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    std::string name = (folder / ".mp4meta.tmp.XXXXXX.m4a").string();
    // The 4 is the length of the ".m4a" suffix after the XXXXXX. The call fills in the X's inside
    // `name` itself, so `name` holds the real path only once it has succeeded.
    const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) {
      return io_failure(posix::last_error());
    }
    // From here on the destructor removes the file, so the failures below need no unlink of their
    // own.
    path_ = name;
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
      // The error is captured before close, which may change errno. fdopen leaves the descriptor
      // open when it fails, so it has to be closed by hand.
      const std::error_code error = errno_or_io_error();
      ::close(fd);
      return io_failure(error);
    }
    // fchmod sets the bits exactly, without the umask that applies when a file is created.
    if (::fchmod(fd, mode) != 0) {
      return io_failure(posix::last_error());
    }
    buffer_ = std::make_unique<char[]>(kStreamPiece);
    // setvbuf has to come before the first read or write on the stream.
    std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kStreamPiece);
    return {};
  }

  std::FILE* file() const { return file_.get(); }

  // Flushes and closes the file; it stays on disk until commit or destruction. No fsync: the
  // output FFmpeg wrote was not synced either, and the pipeline re-verifies what it commits.
  std::expected<void, MediaIoError> finish() {
    if (std::fflush(file_.get()) != 0) {
      return io_failure(errno_or_io_error());
    }
    // Ownership is given up before fclose because the stream is gone even when fclose fails; left
    // in file_, it would be closed a second time by the destructor.
    std::FILE* file = file_.release();
    if (std::fclose(file) != 0) {
      return io_failure(errno_or_io_error());
    }
    return {};
  }

  std::expected<void, MediaIoError> commit_over(const fs::path& output) {
    // The rename swaps the new file in as one step: the output's path leads to the old content or
    // to the complete new one, not to a half-written file. Call finish first, so that buffered
    // bytes have reached the file.
    if (::rename(path_.c_str(), output.c_str()) != 0) {
      return io_failure(posix::last_error());
    }
    // An empty path tells the destructor that there is nothing left to unlink.
    path_.clear();
    return {};
  }

 private:
  fs::path path_;
  // Declared before file_: the stream uses the buffer until it is closed.
  std::unique_ptr<char[]> buffer_;
  FilePtr file_;
};

std::expected<void, MediaIoError> check_cancel(const core::CancellationFlag* cancel) {
  if (core::is_cancelled(cancel)) {
    return std::unexpected(MediaIoError::cancelled());
  }
  return {};
}

// Writes `bytes` over the old moov [moov_offset, moov_end) of `output` through a temporary file.
std::expected<void, MediaIoError> rewrite_with_new_moov(const fs::path& output,
                                                        std::uint64_t moov_offset,
                                                        std::uint64_t moov_end, ConstBytes moov,
                                                        const core::CancellationFlag* cancel) {
  const auto in_buffer = std::make_unique<char[]>(kStreamPiece);  // outlives `in`, which uses it
  // The "e" in the mode opens the file close-on-exec, matching O_CLOEXEC on the temporary.
  FilePtr in(std::fopen(output.c_str(), "rbe"));
  if (!in) {
    return io_failure(errno_or_io_error());
  }
  std::setvbuf(in.get(), in_buffer.get(), _IOFBF, kStreamPiece);
  struct stat info {};
  if (::fstat(::fileno(in.get()), &info) != 0) {
    return io_failure(posix::last_error());
  }

  TemporaryOutput temporary;
  // The mask keeps the permission, set-id and sticky bits and drops the file type bits that
  // st_mode also carries.
  if (auto created = temporary.create(output, info.st_mode & 07777); !created) {
    return created;
  }
  std::FILE* out = temporary.file();
  // The new file is built in three parts: the bytes before the old moov, the new moov, then all
  // that followed the old one. A return before the commit leaves the output untouched, and the
  // temporary is removed on the way out.
  if (auto copied = copy_exact_stream_range(in.get(), out, moov_offset, cancel); !copied) {
    return copied;
  }
  if (auto cancelled = check_cancel(cancel); !cancelled) {
    return cancelled;
  }
  if (std::fwrite(moov.data(), 1, moov.size(), out) != moov.size()) {
    return io_failure(errno_or_io_error());
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // Without this check the unsigned `length - moov_end` below would wrap to a huge count if the
  // file had become shorter since its moov was read.
  if (length < moov_end) {
    return failure("MP4 moov box ends beyond file length");
  }
  // The input stands at the start of the old moov, so a seek steps over it. The limit is tested
  // first because the cast to off_t must not turn a large offset negative.
  if (moov_end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::fseeko(in.get(), static_cast<off_t>(moov_end), SEEK_SET) != 0) {
    return io_failure(errno_or_io_error());
  }
  if (auto copied = copy_exact_stream_range(in.get(), out, length - moov_end, cancel); !copied) {
    return copied;
  }
  // Finishing before the rename lets a write error that shows up only at flush or close, such as a
  // full disk, stop the operation while the old output is still in place.
  if (auto finished = temporary.finish(); !finished) {
    return finished;
  }
  // Last point at which a cancel can take effect; after the rename the output has been replaced.
  if (auto cancelled = check_cancel(cancel); !cancelled) {
    return cancelled;
  }
  return temporary.commit_over(output);
}

// Device and inode together identify a file, so two paths joined by a hard link compare equal, and
// so do symbolic links, which stat follows.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes `moov` over `old_moov` (whose end offset fits in 64 bits) in `output`, moving every
// chunk offset the change of size shifts.
std::expected<void, MediaIoError> replace_moov(const fs::path& output, const Mp4MoovInfo& old_moov,
                                               Bytes& moov, const core::CancellationFlag* cancel) {
  if (auto cancelled = check_cancel(cancel); !cancelled) {
    return cancelled;
  }
  const std::uint64_t old_end = old_moov.offset + old_moov.size;
  // Both sizes are below 4 GiB here, so the difference fits.
  const auto delta =
      static_cast<std::int64_t>(moov.size()) - static_cast<std::int64_t>(old_moov.size);
  // The range starts at 8 to skip the moov's own header. Example: an old moov at 32 of 1000 bytes
  // ends at 1032; if the new one has 1200 bytes, delta is 200 and a chunk at 5000 moves to 5200,
  // while a chunk before the moov stays. The offsets are patched in memory before anything is
  // written.
  if (auto shifted = shift_mp4_chunk_offsets_after(moov, {8, moov.size()}, old_end, delta);
      !shifted) {
    return shifted;
  }
  return rewrite_with_new_moov(output, old_moov.offset, old_end, moov, cancel);
}

}  // namespace

// Copies exactly `length` bytes from the current position of `in` to that of `out`, and fails if
// the input ends early. Example: 150000 bytes go as 65536, 65536 and 18928. A length of 0 succeeds
// without reading or checking for a cancel.
std::expected<void, MediaIoError> copy_exact_stream_range(std::FILE* in, std::FILE* out,
                                                          std::uint64_t length,
                                                          const core::CancellationFlag* cancel) {
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kStreamPiece)));
  while (length > 0) {
    if (auto cancelled = check_cancel(cancel); !cancelled) {
      return cancelled;
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, kStreamPiece));
    // Cleared so that a failed read does not report an errno left over from an earlier call.
    errno = 0;
    const std::size_t got = std::fread(piece.data(), 1, wanted, in);
    if (got < wanted) {
      // A short read means either a read error or the end of the file; ferror tells them apart.
      if (std::ferror(in)) {
        return io_failure(errno_or_io_error());
      }
      return io_failure("Unexpected EOF while streaming MP4 file");
    }
    if (std::fwrite(piece.data(), 1, got, out) != got) {
      return io_failure(errno_or_io_error());
    }
    length -= got;
  }
  return {};
}

// --- Moov reading ---------------------------------------------------------------------------

std::expected<std::optional<Mp4MoovInfo>, MediaIoError> read_moov_from_file(
    const std::filesystem::path& path, bool required) {
  // Walks the top-level boxes by their headers alone, reading no payload but the moov's.
  // `required` is true for the output, where a missing moov is an error, and false for the source,
  // where it yields an empty optional. Failed reads are errors in both cases.
  auto fd = posix::open_regular_file(path);
  if (!fd) {
    return io_failure(fd.error());
  }
  const auto length = posix::file_length(fd->get());
  if (!length) {
    return io_failure(length.error());
  }
  const auto no_moov = [&]() -> std::expected<std::optional<Mp4MoovInfo>, MediaIoError> {
    if (required) {
      return failure("Destination M4A missing top-level moov box");
    }
    return std::nullopt;
  };
  // A damaged top-level structure is fatal only for the output we must rewrite.
  const auto damaged =
      [&](std::string message) -> std::expected<std::optional<Mp4MoovInfo>, MediaIoError> {
    if (required) {
      return failure(std::move(message));
    }
    return std::nullopt;
  };
  // A box header takes 8 bytes, so a shorter file cannot hold a box. This also gives the loop
  // below its first guarantee that `*length - at` is at least 8.
  if (*length <= 7) {
    return no_moov();
  }

  std::array<std::byte, 16> header{};
  // Reads to the front of the shared `header` array, overwriting what was there. A short read
  // gives false rather than an error, so the callers decide what it means.
  const auto read_header = [&](std::uint64_t offset,
                               std::size_t count) -> std::expected<bool, MediaIoError> {
    const auto got = posix::read_at(fd->get(), header.data(), count, offset);
    if (!got) {
      return io_failure(got.error());
    }
    return *got == count;
  };

  // The source may be of another format altogether, so its first box type is checked before sizes
  // are believed. A WAV file, for instance, has its RIFF size in bytes 4 to 7, matches none of
  // these types, and ends here with no moov.
  if (!required) {
    const auto read = read_header(0, 8);
    if (!read) {
      return std::unexpected(read.error());
    }
    constexpr std::array<Mp4FourCc, 6> kFirstBoxes = {mp4_fourcc("ftyp"), mp4_fourcc("moov"),
                                                      mp4_fourcc("mdat"), mp4_fourcc("free"),
                                                      mp4_fourcc("skip"), mp4_fourcc("wide")};
    if (!*read || std::ranges::find(kFirstBoxes, read_be32(header, 4)) == kFirstBoxes.end()) {
      return std::nullopt;
    }
  }

  std::uint64_t at = 0;
  for (;;) {
    const auto read = read_header(at, 8);
    if (!read) {
      return std::unexpected(read.error());
    }
    if (!*read) {
      return io_failure("Unexpected EOF while streaming MP4 file");
    }
    // Size and type are copied out now because reading a 64-bit size reuses the same array.
    const std::uint32_t size32 = read_be32(header, 0);
    const Mp4FourCc type = read_be32(header, 4);
    std::uint64_t header_length = 8;
    std::uint64_t size = size32;
    bool runs_to_end = false;
    // A size field of 0 means that the box runs to the end of the file, and 1 means that the real
    // size is in the 8 bytes after the type. Values 2 to 7 are smaller than the header itself and
    // count as damage.
    if (size32 == 0) {
      size = *length - at;
      runs_to_end = true;
    } else if (size32 == 1) {
      if (at > std::numeric_limits<std::uint64_t>::max() - 16) {
        return damaged("Overflow in 64-bit MP4 box header offset");
      }
      if (*length - at < 16) {
        return damaged("Truncated 64-bit top-level MP4 box header");
      }
      const auto large = read_header(at + 8, 8);
      if (!large) {
        return std::unexpected(large.error());
      }
      if (!*large) {
        return io_failure("Unexpected EOF while streaming MP4 file");
      }
      size = read_be64(header, 0);
      if (size < 16) {
        return damaged("Invalid 64-bit MP4 box size (< 16)");
      }
      header_length = 16;
    } else if (size32 < 8) {
      return damaged("Invalid MP4 box size (< 8)");
    }
    // Compared by subtraction because `at + size` could itself wrap and then pass the end-of-file
    // check.
    if (size > std::numeric_limits<std::uint64_t>::max() - at) {
      return damaged("MP4 box end offset overflowed u64");
    }
    const std::uint64_t end = at + size;
    if (end > *length) {
      return damaged("MP4 box extends past EOF");
    }

    if (type == kMoov) {
      // The other steps take the moov's payload to start at byte 8 and patch a 32-bit size, so
      // other header forms are refused. This is an error for the source as well, unlike the damage
      // handled above.
      if (header_length != 8 || runs_to_end) {
        return failure("Unsupported 64-bit or open-ended MP4 moov box");
      }
      // Checked before the resize below, so that the size field of a file cannot demand an
      // allocation of any size.
      if (size > kMp4MoovSizeLimit) {
        return failure(fmt::format("MP4 moov box ({} bytes) exceeds 64 MiB safety limit", size));
      }
      Mp4MoovInfo moov;
      moov.offset = at;
      moov.header_length = header_length;
      moov.size = size;
      moov.type = type;
      moov.runs_to_end = runs_to_end;
      moov.bytes.resize(static_cast<std::size_t>(size));
      // The stored bytes include the 8-byte header, so offsets into them count from the start of
      // the box.
      const auto got = posix::read_at(fd->get(), moov.bytes.data(), moov.bytes.size(), at);
      if (!got) {
        return io_failure(got.error());
      }
      if (*got != moov.bytes.size()) {
        return io_failure("Unexpected EOF while streaming MP4 file");
      }
      return moov;
    }
    // Fewer than 8 bytes after a box cannot hold another header and are passed over as trailing
    // bytes. Going on only with 8 or more keeps the loop's guarantee, and since sizes are at least
    // 8 here, each round moves forward.
    if (runs_to_end || *length - end < 8) {
      return no_moov();
    }
    at = end;
  }
}

// --- Whole operation ------------------------------------------------------------------------

std::expected<void, MediaIoError> preserve_m4a_custom_metadata_tags(
    const std::filesystem::path& source, const std::filesystem::path& output,
    bool neutralize_replaygain, const core::CancellationFlag* cancel) {
  if (auto cancelled = check_cancel(cancel); !cancelled) {
    return cancelled;
  }
  struct stat source_info {};
  struct stat output_info {};
  // A source that cannot be examined has no tags to offer, which counts as success and leaves the
  // output as it is.
  if (::stat(source.c_str(), &source_info) != 0) {
    return {};
  }
  // When both paths lead to one file there is no separate source left to carry tags from.
  if (::stat(output.c_str(), &output_info) == 0 && same_file(source_info, output_info)) {
    return {};
  }

  const auto source_moov = read_moov_from_file(source, false);
  if (!source_moov) {
    return std::unexpected(source_moov.error());
  }
  if (!*source_moov) {
    return {};
  }
  if (auto cancelled = check_cancel(cancel); !cancelled) {
    return cancelled;
  }
  const auto output_moov = read_moov_from_file(output, true);
  if (!output_moov) {
    return std::unexpected(output_moov.error());
  }
  // With `required` true, a successful read holds a moov, so the second dereference needs no
  // check.
  const Mp4MoovInfo& old_moov = **output_moov;
  // replace_moov adds these two without a check and relies on its callers to have made it.
  if (old_moov.size > std::numeric_limits<std::uint64_t>::max() - old_moov.offset) {
    return failure("MP4 moov end offset overflowed u64");
  }

  auto merged =
      merge_udta_ilst_into_moov((*source_moov)->bytes, old_moov.bytes, neutralize_replaygain);
  if (!merged) {
    return std::unexpected(merged.error());
  }
  Bytes& moov = *merged;
  const auto moov_meta = find_slice_child_box(moov, {8, moov.size()}, kMeta);
  if (!moov_meta) {
    return std::unexpected(moov_meta.error());
  }
  // The source's mdta metadata is added only when the merged moov has no meta box directly under
  // it, so an existing one is neither replaced nor doubled.
  if (!*moov_meta) {
    const auto mdta = extract_mdta_user_meta_box((*source_moov)->bytes, neutralize_replaygain);
    if (!mdta) {
      return std::unexpected(mdta.error());
    }
    if (*mdta) {
      // The box goes in as the last child of the moov, whose size field must then grow with it:
      // 1000 bytes plus a 200-byte box needs 1200 in the header, or a reader would stop before the
      // new child.
      append(moov, **mdta);
      if (auto resized = write_box32_size(moov, 0, moov.size()); !resized) {
        return resized;
      }
    }
  }
  // Nothing changed, so the copy of the whole file is spared.
  if (std::ranges::equal(moov, old_moov.bytes)) {
    return {};
  }
  return replace_moov(output, old_moov, moov, cancel);
}

std::expected<void, MediaIoError> write_m4a_gapless_item(const std::filesystem::path& output,
                                                         const core::CancellationFlag* cancel) {
  // Works on the output alone: reads its timeline from the moov, puts the gapless text into the
  // item list, and rewrites the file through replace_moov as the tag step does.
  if (auto cancelled = check_cancel(cancel); !cancelled) {
    return cancelled;
  }
  const auto output_moov = read_moov_from_file(output, true);
  if (!output_moov) {
    return std::unexpected(output_moov.error());
  }
  const Mp4MoovInfo& old_moov = **output_moov;
  const auto timeline = read_mp4_audio_timeline(old_moov.bytes);
  if (!timeline) {
    return std::unexpected(timeline.error());
  }
  // Without a usable timeline there is nothing to state, and the file stays as it is.
  if (!*timeline) {
    return {};
  }
  auto moov = set_itunes_gapless_item(old_moov.bytes, itunes_gapless_text(**timeline));
  if (!moov) {
    return std::unexpected(moov.error());
  }
  if (old_moov.size > std::numeric_limits<std::uint64_t>::max() - old_moov.offset) {
    return failure("MP4 moov end offset overflowed u64");
  }
  return replace_moov(output, old_moov, *moov, cancel);
}

}  // namespace lumetra::media
