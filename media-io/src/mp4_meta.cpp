#include "media-io/mp4_meta.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "audio-core/text.hpp"
#include "posix_file.hpp"

namespace lumetra::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;
using ConstBytes = std::span<const std::byte>;

constexpr Mp4FourCc kMoov = mp4_fourcc("moov");
constexpr Mp4FourCc kUdta = mp4_fourcc("udta");
constexpr Mp4FourCc kMeta = mp4_fourcc("meta");
constexpr Mp4FourCc kIlst = mp4_fourcc("ilst");
constexpr Mp4FourCc kHdlr = mp4_fourcc("hdlr");
constexpr Mp4FourCc kKeys = mp4_fourcc("keys");
constexpr Mp4FourCc kMean = mp4_fourcc("mean");
constexpr Mp4FourCc kName = mp4_fourcc("name");
constexpr Mp4FourCc kFreeform = mp4_fourcc("----");
constexpr Mp4FourCc kCover = mp4_fourcc("covr");
constexpr Mp4FourCc kEncodingTool = 0xA9746F6F;  // 0xA9 "too"
constexpr Mp4FourCc kMdta = mp4_fourcc("mdta");
constexpr Mp4FourCc kMdir = mp4_fourcc("mdir");
constexpr Mp4FourCc kStco = mp4_fourcc("stco");
constexpr Mp4FourCc kCo64 = mp4_fourcc("co64");
// The only path under which chunk offset tables live. Descending along it alone also bounds
// the recursion, whatever a hostile file nests.
constexpr std::array<Mp4FourCc, 4> kChunkTablePath = {mp4_fourcc("trak"), mp4_fourcc("mdia"),
                                                      mp4_fourcc("minf"), mp4_fourcc("stbl")};

constexpr std::size_t kStreamPiece = 64 * 1024;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::unexpected<MediaIoError> failure(std::string message) {
  return std::unexpected(MediaIoError::unsupported(std::move(message)));
}

std::unexpected<MediaIoError> io_failure(std::string text) {
  return std::unexpected(MediaIoError{MediaIoError::Io{std::move(text)}});
}

std::unexpected<MediaIoError> io_failure(const std::error_code& error) {
  return std::unexpected(MediaIoError::io(error));
}

std::error_code errno_or_io_error() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

// Callers check that `at + 4` (or `at + 8`) lies within `bytes`.
std::uint32_t read_be32(ConstBytes bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | std::to_integer<std::uint32_t>(bytes[at + i]);
  }
  return value;
}

std::uint64_t read_be64(ConstBytes bytes, std::size_t at) {
  return (std::uint64_t{read_be32(bytes, at)} << 32) | read_be32(bytes, at + 4);
}

void put_be32(std::span<std::byte> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::byte>(value >> (24 - 8 * i));
  }
}

void put_be64(std::span<std::byte> bytes, std::size_t at, std::uint64_t value) {
  put_be32(bytes, at, static_cast<std::uint32_t>(value >> 32));
  put_be32(bytes, at + 4, static_cast<std::uint32_t>(value));
}

void append(Bytes& out, ConstBytes bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_be32(Bytes& out, std::uint32_t value) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  put_be32(out, at, value);
}

ConstBytes slice(ConstBytes bytes, Mp4Range range) {
  return bytes.subspan(range.start, range.end - range.start);
}

ConstBytes box_bytes(ConstBytes bytes, const Mp4Box& box) {
  return slice(bytes, {box.start, box.end});
}

// Walks the boxes that tile one parent range, one at a time, so that a hostile list of
// millions of tiny boxes costs no memory. Stops after a child that runs to the end.
class ChildWalk {
 public:
  ChildWalk(ConstBytes bytes, Mp4Range parent)
      : bytes_(bytes), parent_(parent), at_(parent.start) {}

  // The next child, none after the last one, or the parse error (after which the walk ends).
  std::expected<std::optional<Mp4Box>, MediaIoError> next() {
    if (done_ || at_ >= parent_.end) {
      return std::nullopt;
    }
    auto box = parse_slice_box(bytes_, {at_, parent_.end});
    if (!box) {
      done_ = true;
      return std::unexpected(box.error());
    }
    if (box->runs_to_end) {
      done_ = true;
    } else {
      at_ = box->end;
    }
    return *box;
  }

 private:
  ConstBytes bytes_;
  Mp4Range parent_;
  std::size_t at_;
  bool done_ = false;
};

// Calls `visit` for each child of `parent` until it returns false.
std::expected<void, MediaIoError> for_each_child(ConstBytes bytes, Mp4Range parent,
                                                 const std::function<bool(const Mp4Box&)>& visit) {
  ChildWalk walk(bytes, parent);
  for (;;) {
    auto child = walk.next();
    if (!child) {
      return std::unexpected(child.error());
    }
    if (!*child || !visit(**child)) {
      return {};
    }
  }
}

// Where a meta box's children begin: after its 4 full-box bytes.
std::expected<Mp4Range, MediaIoError> meta_children(ConstBytes bytes, const Mp4Box& meta,
                                                    std::string_view truncated_message) {
  if (meta.start > std::numeric_limits<std::size_t>::max() - meta.header_length - 4) {
    return failure("MP4 meta header overflow");
  }
  const std::size_t payload = meta.payload_start();
  if (meta.end > bytes.size() || payload > meta.end) {
    return failure("MP4 box extends beyond parent bounds");
  }
  if (meta.end - payload < 4) {
    return failure(std::string(truncated_message));
  }
  return Mp4Range{payload + 4, meta.end};
}

// The moov box that fills `moov` (its type is not checked: callers hand us a moov).
std::expected<Mp4Box, MediaIoError> parse_moov(ConstBytes moov) {
  return parse_slice_box(moov, {0, moov.size()});
}

struct FreeformKeyHash {
  std::size_t operator()(const Mp4FreeformKey& key) const {
    const std::size_t a = std::hash<std::string>{}(key.mean);
    const std::size_t b = std::hash<std::string>{}(key.name);
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  }
};

bool is_replaygain_key(const Mp4FreeformKey& key) {
  return is_replaygain_text(key.mean) || is_replaygain_text(key.name);
}

// Serato's stored auto-gain, stale once the level changed; Serato writes it again on analysis.
bool is_serato_autogain_key(const Mp4FreeformKey& key) {
  return key.mean == "com.serato.dj" && key.name == "autgain";
}

// A freeform item no output keeps.
bool dropped_from_output(const Mp4FreeformKey& key, bool neutralize_replaygain) {
  return is_serato_autogain_key(key) || (neutralize_replaygain && is_replaygain_key(key));
}

// Item boxes about to be concatenated into a new ilst. An item whose size field is 0 ("to the
// end of its parent") was last in its old list; it gets its real size so that items after it
// in the new list stay separate.
class ItemCollector {
 public:
  std::expected<void, MediaIoError> add(ConstBytes bytes, const Mp4Box& item,
                                        std::optional<std::uint32_t> new_type = std::nullopt) {
    const ConstBytes whole = box_bytes(bytes, item);
    if (!item.runs_to_end && !new_type) {
      items_.push_back(whole);
      return {};
    }
    if (item.runs_to_end && whole.size() > kU32Max) {
      return failure("MP4 box exceeds 4 GiB 32-bit size limit");
    }
    Bytes& copy = owned_.emplace_back(whole.begin(), whole.end());
    if (item.runs_to_end) {
      put_be32(copy, 0, static_cast<std::uint32_t>(copy.size()));
    }
    if (new_type) {
      put_be32(copy, 4, *new_type);
    }
    items_.push_back(copy);
    return {};
  }

  std::span<const ConstBytes> items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<ConstBytes> items_;
  std::deque<Bytes> owned_;  // a deque never moves its elements, so spans into them stay valid
};

// Replaces bytes [from, to) of `bytes` by `replacement`.
Bytes splice(ConstBytes bytes, std::size_t from, std::size_t to, ConstBytes replacement) {
  Bytes out;
  out.reserve(bytes.size() - (to - from) + replacement.size());
  append(out, bytes.first(from));
  append(out, replacement);
  append(out, bytes.subspan(to));
  return out;
}

// Rewrites the size fields of the boxes at `parents` (each an enclosing box of the changed
// range) after their content changed from `old_length` to `new_length` bytes.
std::expected<void, MediaIoError> resize_parents(std::span<std::byte> bytes,
                                                 std::initializer_list<Mp4Box> parents,
                                                 std::size_t old_length, std::size_t new_length) {
  for (const Mp4Box& parent : parents) {
    const std::uint64_t size = std::uint64_t{parent.end - parent.start} - old_length + new_length;
    if (auto written = write_box32_size(bytes, parent.start, size); !written) {
      return written;
    }
  }
  return {};
}

// A new iTunes meta box around `ilst`: full-box bytes, "mdir" handler, item list.
std::expected<Bytes, MediaIoError> build_mdir_meta_box(ConstBytes ilst) {
  Bytes payload(4, std::byte{0});
  const auto hdlr = build_mdir_hdlr_box();
  append(payload, hdlr);
  append(payload, ilst);
  return wrap_box32(kMeta, payload);
}

// Calls `visit(index, entry, name)` for each entry of an mdta "keys" box; indices from 1, the
// entry as it is stored (size, namespace, name), the name decoded lossily.
std::expected<void, MediaIoError> for_each_mdta_key(
    ConstBytes bytes, const Mp4Box& keys,
    const std::function<void(std::uint32_t, ConstBytes, const std::string&)>& visit) {
  const std::size_t payload = keys.payload_start();
  if (keys.end - payload < 8) {
    return failure("Truncated MP4 mdta keys box");
  }
  const std::uint32_t count = read_be32(bytes, payload + 4);
  std::size_t at = payload + 8;
  if (count > (keys.end - at) / 8) {
    return failure("Malformed MP4 mdta keys entry count exceeds box bounds");
  }
  for (std::uint32_t index = 1; index <= count; ++index) {
    if (keys.end - at < 4) {
      return failure("Malformed MP4 mdta key entry truncated");
    }
    const std::uint32_t size = read_be32(bytes, at);
    if (size < 8) {
      return failure("Malformed MP4 mdta key entry size");
    }
    if (size > keys.end - at) {
      return failure("Malformed MP4 mdta key entry truncated");
    }
    const ConstBytes entry = bytes.subspan(at, size);
    const ConstBytes name = entry.subspan(8);
    visit(index, entry,
          core::utf8_lossy({reinterpret_cast<const char*>(name.data()), name.size()}));
    at += size;
  }
  return {};
}

bool is_encoder_key(const std::string& name) {
  return name == "encoder" || name == "com.apple.quicktime.encoder";
}

std::expected<void, MediaIoError> shift_chunk_table(std::span<std::byte> moov, const Mp4Box& box,
                                                    std::uint64_t threshold, std::int64_t delta) {
  const bool wide = box.type == kCo64;
  const std::size_t payload = box.payload_start();
  if (box.end - payload < 8) {
    return failure(wide ? "Truncated MP4 co64 box" : "Truncated MP4 stco box");
  }
  const std::uint32_t count = read_be32(moov, payload + 4);
  const std::size_t entry_size = wide ? 8 : 4;
  const std::size_t first = payload + 8;
  if (count > (box.end - first) / entry_size) {
    return failure(wide ? "Malformed MP4 co64 entry_count exceeds box bounds"
                        : "Malformed MP4 stco entry_count exceeds box bounds");
  }
  // |delta| without overflowing on the most negative value.
  const std::uint64_t magnitude =
      delta < 0 ? std::uint64_t(-(delta + 1)) + 1 : std::uint64_t(delta);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = first + i * entry_size;
    const std::uint64_t offset = wide ? read_be64(moov, at) : read_be32(moov, at);
    if (offset < threshold) {
      continue;
    }
    std::uint64_t moved = 0;
    if (delta < 0) {
      if (magnitude > offset) {
        return failure("MP4 chunk offset underflow after metadata update");
      }
      moved = offset - magnitude;
    } else {
      if (magnitude > std::numeric_limits<std::uint64_t>::max() - offset) {
        return failure("MP4 chunk offset overflow after metadata update");
      }
      moved = offset + magnitude;
    }
    if (wide) {
      put_be64(moov, at, moved);
    } else {
      if (moved > kU32Max) {
        return failure("MP4 stco chunk offset overflow (> 4 GiB) after metadata update");
      }
      put_be32(moov, at, static_cast<std::uint32_t>(moved));
    }
  }
  return {};
}

std::expected<void, MediaIoError> shift_in(std::span<std::byte> moov, Mp4Range range,
                                           std::size_t depth, std::uint64_t threshold,
                                           std::int64_t delta) {
  ChildWalk walk(moov, range);
  for (;;) {
    auto child = walk.next();
    if (!child) {
      return std::unexpected(child.error());
    }
    if (!*child) {
      return {};
    }
    const Mp4Box& box = **child;
    if (depth < kChunkTablePath.size()) {
      if (box.type == kChunkTablePath[depth]) {
        if (auto shifted = shift_in(moov, box.payload(), depth + 1, threshold, delta); !shifted) {
          return shifted;
        }
      }
    } else if (box.type == kStco || box.type == kCo64) {
      if (auto shifted = shift_chunk_table(moov, box, threshold, delta); !shifted) {
        return shifted;
      }
    }
  }
}

// --- Files ----------------------------------------------------------------------------------

struct CloseFile {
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
    file_.reset();
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }

  // Creates ".mp4meta.tmp.XXXXXX.m4a" in the folder of `output` with the output's permission
  // bits (mkstemps alone would give 0600).
  std::expected<void, MediaIoError> create(const fs::path& output, mode_t mode) {
    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    std::string name = (folder / ".mp4meta.tmp.XXXXXX.m4a").string();
    const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) {
      return io_failure(posix::last_error());
    }
    path_ = name;
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
      const std::error_code error = errno_or_io_error();
      ::close(fd);
      return io_failure(error);
    }
    if (::fchmod(fd, mode) != 0) {
      return io_failure(posix::last_error());
    }
    buffer_ = std::make_unique<char[]>(kStreamPiece);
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
    std::FILE* file = file_.release();
    if (std::fclose(file) != 0) {
      return io_failure(errno_or_io_error());
    }
    return {};
  }

  std::expected<void, MediaIoError> commit_over(const fs::path& output) {
    if (::rename(path_.c_str(), output.c_str()) != 0) {
      return io_failure(posix::last_error());
    }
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
  if (auto created = temporary.create(output, info.st_mode & 07777); !created) {
    return created;
  }
  std::FILE* out = temporary.file();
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
  if (length < moov_end) {
    return failure("MP4 moov box ends beyond file length");
  }
  if (moov_end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::fseeko(in.get(), static_cast<off_t>(moov_end), SEEK_SET) != 0) {
    return io_failure(errno_or_io_error());
  }
  if (auto copied = copy_exact_stream_range(in.get(), out, length - moov_end, cancel); !copied) {
    return copied;
  }
  if (auto finished = temporary.finish(); !finished) {
    return finished;
  }
  if (auto cancelled = check_cancel(cancel); !cancelled) {
    return cancelled;
  }
  return temporary.commit_over(output);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// --- Box parsing ----------------------------------------------------------------------------

std::expected<Mp4Box, MediaIoError> parse_slice_box(std::span<const std::byte> bytes,
                                                    Mp4Range parent) {
  if (parent.end > bytes.size() || parent.start > parent.end) {
    return failure("MP4 box extends beyond parent bounds");
  }
  const std::size_t left = parent.end - parent.start;
  if (left < 8) {
    return failure("Truncated MP4 box header");
  }
  Mp4Box box;
  box.start = parent.start;
  box.type = read_be32(bytes, parent.start + 4);
  const std::uint32_t size = read_be32(bytes, parent.start);
  if (size == 0) {
    box.end = parent.end;
    box.runs_to_end = true;
  } else if (size == 1) {
    if (left < 16) {
      return failure("Truncated 64-bit MP4 box header");
    }
    const std::uint64_t large = read_be64(bytes, parent.start + 8);
    if (large < 16) {
      return failure("Invalid 64-bit MP4 box size (< 16)");
    }
    if (large > left) {
      return failure("64-bit MP4 box extends beyond parent bounds");
    }
    box.header_length = 16;
    box.end = parent.start + static_cast<std::size_t>(large);
  } else if (size < 8) {
    return failure("Invalid MP4 box size (2..8)");
  } else {
    if (size > left) {
      return failure("MP4 box extends beyond parent bounds");
    }
    box.end = parent.start + size;
  }
  return box;
}

std::expected<std::optional<Mp4Box>, MediaIoError> find_slice_child_box(
    std::span<const std::byte> bytes, Mp4Range parent, Mp4FourCc type) {
  ChildWalk walk(bytes, parent);
  for (;;) {
    auto child = walk.next();
    if (!child || !*child || (*child)->type == type) {
      return child;
    }
  }
}

// --- Support functions ----------------------------------------------------------------------

std::expected<std::vector<std::byte>, MediaIoError> wrap_box32(Mp4FourCc type,
                                                               std::span<const std::byte> payload) {
  if (payload.size() > kU32Max - 8) {
    return failure("MP4 box exceeds 4 GiB 32-bit size limit");
  }
  Bytes box;
  box.reserve(payload.size() + 8);
  append_be32(box, static_cast<std::uint32_t>(payload.size() + 8));
  append_be32(box, type);
  append(box, payload);
  return box;
}

std::expected<void, MediaIoError> write_box32_size(std::span<std::byte> bytes, std::size_t position,
                                                   std::uint64_t new_size) {
  if (new_size > kU32Max) {
    return failure("Updated MP4 container box exceeds u32 size limit");
  }
  put_be32(bytes, position, static_cast<std::uint32_t>(new_size));
  return {};
}

std::expected<std::vector<std::byte>, MediaIoError> build_ilst_box(
    std::span<const std::span<const std::byte>> items) {
  std::uint64_t total = 8;
  for (const ConstBytes item : items) {
    total += item.size();
    if (total > kU32Max) {
      return failure("MP4 ilst box exceeds 4 GiB limit");
    }
  }
  Bytes box;
  box.reserve(total);
  append_be32(box, static_cast<std::uint32_t>(total));
  append_be32(box, kIlst);
  for (const ConstBytes item : items) {
    append(box, item);
  }
  return box;
}

std::array<std::byte, 33> build_mdir_hdlr_box() {
  std::array<std::byte, 33> box{};  // zero version, flags, pre-defined, reserved and name
  put_be32(box, 0, 33);
  put_be32(box, 4, kHdlr);
  put_be32(box, 16, kMdir);
  return box;
}

std::expected<std::optional<Mp4FourCc>, MediaIoError> meta_handler_type(
    std::span<const std::byte> bytes, const Mp4Box& meta) {
  const auto children = meta_children(bytes, meta, "Truncated MP4 meta fullbox");
  if (!children) {
    return std::unexpected(children.error());
  }
  const auto hdlr = find_slice_child_box(bytes, *children, kHdlr);
  if (!hdlr) {
    return std::unexpected(hdlr.error());
  }
  if (!*hdlr || (*hdlr)->end - (*hdlr)->payload_start() < 12) {
    return std::nullopt;
  }
  return read_be32(bytes, (*hdlr)->payload_start() + 8);
}

std::expected<Mp4FreeformKey, MediaIoError> parse_freeform_mean_and_name(
    std::span<const std::byte> bytes, const Mp4Box& item) {
  Mp4FreeformKey key;
  const auto walked = for_each_child(bytes, item.payload(), [&](const Mp4Box& child) {
    if (child.type == kMean) {
      key.mean = parse_fullbox_text(slice(bytes, child.payload()));
    } else if (child.type == kName) {
      key.name = parse_fullbox_text(slice(bytes, child.payload()));
    }
    return true;
  });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  return key;
}

std::string parse_fullbox_text(std::span<const std::byte> payload) {
  if (payload.size() < 4) {
    return {};
  }
  const ConstBytes text = payload.subspan(4);
  return core::utf8_lossy({reinterpret_cast<const char*>(text.data()), text.size()});
}

bool is_replaygain_text(std::string_view text) {
  return core::ascii_lower(text).find("replaygain") != std::string::npos;
}

std::expected<void, MediaIoError> copy_exact_stream_range(std::FILE* in, std::FILE* out,
                                                          std::uint64_t length,
                                                          const core::CancellationFlag* cancel) {
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kStreamPiece)));
  while (length > 0) {
    if (auto cancelled = check_cancel(cancel); !cancelled) {
      return cancelled;
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, kStreamPiece));
    errno = 0;
    const std::size_t got = std::fread(piece.data(), 1, wanted, in);
    if (got < wanted) {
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
  if (*length <= 7) {
    return no_moov();
  }

  std::array<std::byte, 16> header{};
  const auto read_header = [&](std::uint64_t offset,
                               std::size_t count) -> std::expected<bool, MediaIoError> {
    const auto got = posix::read_at(fd->get(), header.data(), count, offset);
    if (!got) {
      return io_failure(got.error());
    }
    return *got == count;
  };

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
    const std::uint32_t size32 = read_be32(header, 0);
    const Mp4FourCc type = read_be32(header, 4);
    std::uint64_t header_length = 8;
    std::uint64_t size = size32;
    bool runs_to_end = false;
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
    if (size > std::numeric_limits<std::uint64_t>::max() - at) {
      return damaged("MP4 box end offset overflowed u64");
    }
    const std::uint64_t end = at + size;
    if (end > *length) {
      return damaged("MP4 box extends past EOF");
    }

    if (type == kMoov) {
      if (header_length != 8 || runs_to_end) {
        return failure("Unsupported 64-bit or open-ended MP4 moov box");
      }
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
      const auto got = posix::read_at(fd->get(), moov.bytes.data(), moov.bytes.size(), at);
      if (!got) {
        return io_failure(got.error());
      }
      if (*got != moov.bytes.size()) {
        return io_failure("Unexpected EOF while streaming MP4 file");
      }
      return moov;
    }
    if (runs_to_end || *length - end < 8) {
      return no_moov();
    }
    at = end;
  }
}

// --- Item list merge ------------------------------------------------------------------------

std::expected<std::vector<std::byte>, MediaIoError> merge_udta_ilst_into_moov(
    std::span<const std::byte> source_moov, std::span<const std::byte> output_moov,
    bool neutralize_replaygain) {
  const auto moov = parse_moov(output_moov);
  if (!moov) {
    return std::unexpected(moov.error());
  }
  if (!moov->has_plain_header()) {
    return failure("Unsupported 64-bit or open-ended MP4 moov box");
  }
  const ConstBytes out = output_moov.first(moov->end);

  // Where the output keeps its items.
  auto udta = find_slice_child_box(out, moov->payload(), kUdta);
  if (!udta) {
    return std::unexpected(udta.error());
  }
  std::expected<std::optional<Mp4Box>, MediaIoError> meta = std::nullopt;
  std::expected<std::optional<Mp4Box>, MediaIoError> ilst = std::nullopt;
  if (*udta) {
    meta = find_slice_child_box(out, (*udta)->payload(), kMeta);
    if (!meta) {
      return std::unexpected(meta.error());
    }
  }
  if (*meta) {
    const auto children = meta_children(out, **meta, "Truncated destination MP4 udta/meta fullbox");
    if (!children) {
      return std::unexpected(children.error());
    }
    ilst = find_slice_child_box(out, *children, kIlst);
    if (!ilst) {
      return std::unexpected(ilst.error());
    }
  }

  // The output's own items: kept (bar ReplayGain when neutralising) and noted.
  ItemCollector items;
  std::unordered_set<Mp4FourCc> output_types;
  std::unordered_set<Mp4FreeformKey, FreeformKeyHash> output_keys;
  bool dropped = false;
  std::optional<MediaIoError> error;
  if (*ilst) {
    const auto walked = for_each_child(out, (*ilst)->payload(), [&](const Mp4Box& item) {
      if (item.type == kFreeform) {
        auto key = parse_freeform_mean_and_name(out, item);
        if (!key) {
          error = key.error();
          return false;
        }
        if (dropped_from_output(*key, neutralize_replaygain)) {
          dropped = true;
          return true;
        }
        output_keys.insert(std::move(*key));
      } else {
        output_types.insert(item.type);
      }
      if (auto added = items.add(out, item); !added) {
        error = added.error();
        return false;
      }
      return true;
    });
    if (!walked) {
      return std::unexpected(walked.error());
    }
    if (error) {
      return std::unexpected(*error);
    }
  }

  // The source's items that the output lacks.
  bool copied = false;
  const auto source = parse_moov(source_moov);
  if (!source) {
    return std::unexpected(source.error());
  }
  const auto source_udta = find_slice_child_box(source_moov, source->payload(), kUdta);
  if (!source_udta) {
    return std::unexpected(source_udta.error());
  }
  if (*source_udta) {
    const auto source_meta = find_slice_child_box(source_moov, (*source_udta)->payload(), kMeta);
    if (!source_meta) {
      return std::unexpected(source_meta.error());
    }
    if (*source_meta) {
      const auto handler = meta_handler_type(source_moov, **source_meta);
      if (!handler) {
        return std::unexpected(handler.error());
      }
      if (*handler != kMdta) {
        const auto children =
            meta_children(source_moov, **source_meta, "Truncated MP4 meta fullbox");
        if (!children) {
          return std::unexpected(children.error());
        }
        const auto source_ilst = find_slice_child_box(source_moov, *children, kIlst);
        if (!source_ilst) {
          return std::unexpected(source_ilst.error());
        }
        if (*source_ilst) {
          const auto walked =
              for_each_child(source_moov, (*source_ilst)->payload(), [&](const Mp4Box& item) {
                if (item.type == kCover || item.type == kEncodingTool) {
                  return true;
                }
                if (item.type == kFreeform) {
                  auto key = parse_freeform_mean_and_name(source_moov, item);
                  if (!key) {
                    error = key.error();
                    return false;
                  }
                  if (dropped_from_output(*key, neutralize_replaygain) ||
                      output_keys.contains(*key)) {
                    return true;
                  }
                } else if (output_types.contains(item.type)) {
                  return true;
                }
                if (auto added = items.add(source_moov, item); !added) {
                  error = added.error();
                  return false;
                }
                copied = true;
                return true;
              });
          if (!walked) {
            return std::unexpected(walked.error());
          }
          if (error) {
            return std::unexpected(*error);
          }
        }
      }
    }
  }

  if (!copied && !dropped) {
    return Bytes(out.begin(), out.end());
  }
  const auto new_ilst = build_ilst_box(items.items());
  if (!new_ilst) {
    return std::unexpected(new_ilst.error());
  }

  // Put the new list where the output's hierarchy allows.
  Bytes result;
  if (*udta && *meta && *ilst) {
    if (!(*udta)->has_plain_header() || !(*meta)->has_plain_header()) {
      return failure("Unsupported 64-bit or open-ended MP4 metadata parent box");
    }
    const std::size_t old_length = (*ilst)->end - (*ilst)->start;
    result = splice(out, (*ilst)->start, (*ilst)->end, *new_ilst);
    if (auto resized =
            resize_parents(result, {**meta, **udta, *moov}, old_length, new_ilst->size());
        !resized) {
      return std::unexpected(resized.error());
    }
  } else if (*udta && *meta) {
    if (!(*udta)->has_plain_header() || !(*meta)->has_plain_header()) {
      return failure("Unsupported 64-bit or open-ended MP4 udta/meta box");
    }
    result = splice(out, (*meta)->end, (*meta)->end, *new_ilst);
    if (auto resized = resize_parents(result, {**meta, **udta, *moov}, 0, new_ilst->size());
        !resized) {
      return std::unexpected(resized.error());
    }
  } else if (*udta) {
    if (!(*udta)->has_plain_header()) {
      return failure("Unsupported 64-bit or open-ended MP4 udta box");
    }
    const auto new_meta = build_mdir_meta_box(*new_ilst);
    if (!new_meta) {
      return std::unexpected(new_meta.error());
    }
    result = splice(out, (*udta)->end, (*udta)->end, *new_meta);
    if (auto resized = resize_parents(result, {**udta, *moov}, 0, new_meta->size()); !resized) {
      return std::unexpected(resized.error());
    }
  } else if (!*meta && !*ilst) {
    const auto new_meta = build_mdir_meta_box(*new_ilst);
    if (!new_meta) {
      return std::unexpected(new_meta.error());
    }
    const auto new_udta = wrap_box32(kUdta, *new_meta);
    if (!new_udta) {
      return std::unexpected(new_udta.error());
    }
    result = splice(out, moov->end, moov->end, *new_udta);
    if (auto resized = resize_parents(result, {*moov}, 0, new_udta->size()); !resized) {
      return std::unexpected(resized.error());
    }
  } else {
    return failure("Invalid destination MP4 metadata hierarchy");
  }
  return result;
}

// --- QuickTime metadata ---------------------------------------------------------------------

std::expected<std::optional<std::vector<std::byte>>, MediaIoError> extract_mdta_user_meta_box(
    std::span<const std::byte> source_moov, bool neutralize_replaygain) {
  const auto moov = parse_moov(source_moov);
  if (!moov) {
    return std::unexpected(moov.error());
  }
  const auto is_mdta = [&](const Mp4Box& meta) -> std::expected<bool, MediaIoError> {
    const auto handler = meta_handler_type(source_moov, meta);
    if (!handler) {
      return std::unexpected(handler.error());
    }
    return *handler == kMdta;
  };

  std::optional<Mp4Box> chosen;
  const auto moov_meta = find_slice_child_box(source_moov, moov->payload(), kMeta);
  if (!moov_meta) {
    return std::unexpected(moov_meta.error());
  }
  if (*moov_meta) {
    if (auto children = meta_children(source_moov, **moov_meta, "Truncated MP4 moov/meta fullbox");
        !children) {
      return std::unexpected(children.error());
    }
    const auto mdta = is_mdta(**moov_meta);
    if (!mdta) {
      return std::unexpected(mdta.error());
    }
    if (*mdta) {
      chosen = **moov_meta;
    }
  }
  if (!chosen) {
    const auto udta = find_slice_child_box(source_moov, moov->payload(), kUdta);
    if (!udta) {
      return std::unexpected(udta.error());
    }
    if (*udta) {
      std::optional<MediaIoError> error;
      const auto walked = for_each_child(source_moov, (*udta)->payload(), [&](const Mp4Box& box) {
        if (box.type != kMeta) {
          return true;
        }
        const auto mdta = is_mdta(box);
        if (!mdta) {
          error = mdta.error();
          return false;
        }
        if (*mdta) {
          chosen = box;
        }
        return !*mdta;
      });
      if (!walked) {
        return std::unexpected(walked.error());
      }
      if (error) {
        return std::unexpected(*error);
      }
    }
  }
  if (!chosen) {
    return std::nullopt;
  }

  const auto children = meta_children(source_moov, *chosen, "Truncated MP4 meta fullbox");
  if (!children) {
    return std::unexpected(children.error());
  }
  std::optional<Mp4Box> hdlr;
  std::optional<Mp4Box> keys;
  std::optional<Mp4Box> ilst;
  const auto walked = for_each_child(source_moov, *children, [&](const Mp4Box& box) {
    std::optional<Mp4Box>* slot = box.type == kHdlr   ? &hdlr
                                  : box.type == kKeys ? &keys
                                  : box.type == kIlst ? &ilst
                                                      : nullptr;
    if (slot != nullptr && !*slot) {
      *slot = box;
    }
    return true;
  });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  if (!keys) {
    return std::nullopt;
  }

  bool meaningful = false;
  bool replaygain = false;
  if (auto read = for_each_mdta_key(source_moov, *keys,
                                    [&](std::uint32_t, ConstBytes, const std::string& name) {
                                      const bool is_replaygain =
                                          neutralize_replaygain && is_replaygain_text(name);
                                      replaygain = replaygain || is_replaygain;
                                      meaningful =
                                          meaningful || (!is_replaygain && !is_encoder_key(name));
                                    });
      !read) {
    return std::unexpected(read.error());
  }
  if (!meaningful) {
    return std::nullopt;
  }
  if (!replaygain) {
    const ConstBytes whole = box_bytes(source_moov, *chosen);
    return Bytes(whole.begin(), whole.end());
  }

  // Rebuild without the ReplayGain keys, renumbering the rest from 1.
  Bytes keys_payload(8, std::byte{0});
  std::vector<std::uint32_t> new_index(1, 0);  // by old index; 0 = dropped
  std::uint32_t kept = 0;
  if (auto read = for_each_mdta_key(source_moov, *keys,
                                    [&](std::uint32_t, ConstBytes entry, const std::string& name) {
                                      if (is_replaygain_text(name)) {
                                        new_index.push_back(0);
                                        return;
                                      }
                                      new_index.push_back(++kept);
                                      append(keys_payload, entry);
                                    });
      !read) {
    return std::unexpected(read.error());
  }
  put_be32(keys_payload, 4, kept);
  const auto new_keys = wrap_box32(kKeys, keys_payload);
  if (!new_keys) {
    return std::unexpected(new_keys.error());
  }

  Bytes meta_payload;
  append(meta_payload, source_moov.subspan(chosen->payload_start(), 4));
  if (hdlr && !hdlr->runs_to_end) {
    append(meta_payload, box_bytes(source_moov, *hdlr));
  }
  append(meta_payload, *new_keys);
  if (ilst) {
    ItemCollector items;
    std::optional<MediaIoError> error;
    const auto items_walked = for_each_child(source_moov, ilst->payload(), [&](const Mp4Box& item) {
      if (item.type == 0 || item.type >= new_index.size() || new_index[item.type] == 0) {
        return true;
      }
      if (auto added = items.add(source_moov, item, new_index[item.type]); !added) {
        error = added.error();
        return false;
      }
      return true;
    });
    if (!items_walked) {
      return std::unexpected(items_walked.error());
    }
    if (error) {
      return std::unexpected(*error);
    }
    const auto new_ilst = build_ilst_box(items.items());
    if (!new_ilst) {
      return std::unexpected(new_ilst.error());
    }
    append(meta_payload, *new_ilst);
  }
  return wrap_box32(kMeta, meta_payload);
}

// --- Chunk offsets --------------------------------------------------------------------------

std::expected<void, MediaIoError> shift_mp4_chunk_offsets_after(std::span<std::byte> moov,
                                                                Mp4Range range,
                                                                std::uint64_t threshold,
                                                                std::int64_t delta) {
  return shift_in(moov, range, 0, threshold, delta);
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
  if (::stat(source.c_str(), &source_info) != 0) {
    return {};
  }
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
  const Mp4MoovInfo& old_moov = **output_moov;
  if (old_moov.size > std::numeric_limits<std::uint64_t>::max() - old_moov.offset) {
    return failure("MP4 moov end offset overflowed u64");
  }
  const std::uint64_t old_end = old_moov.offset + old_moov.size;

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
  if (!*moov_meta) {
    const auto mdta = extract_mdta_user_meta_box((*source_moov)->bytes, neutralize_replaygain);
    if (!mdta) {
      return std::unexpected(mdta.error());
    }
    if (*mdta) {
      append(moov, **mdta);
      if (auto resized = write_box32_size(moov, 0, moov.size()); !resized) {
        return resized;
      }
    }
  }
  if (std::ranges::equal(moov, old_moov.bytes)) {
    return {};
  }

  if (auto cancelled = check_cancel(cancel); !cancelled) {
    return cancelled;
  }
  // Both sizes are below 4 GiB here, so the difference fits.
  const auto delta =
      static_cast<std::int64_t>(moov.size()) - static_cast<std::int64_t>(old_moov.size);
  if (auto shifted = shift_mp4_chunk_offsets_after(moov, {8, moov.size()}, old_end, delta);
      !shifted) {
    return shifted;
  }
  return rewrite_with_new_moov(output, old_moov.offset, old_end, moov, cancel);
}

}  // namespace lumetra::media
