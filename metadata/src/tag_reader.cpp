// Reading tag blocks through TagLib.
//
// How TagLib's tags become (raw key, standard key, value) tags
// ------------------------------------------------------------
// Which reader: the content decides, the extension only breaks ties. The first bytes (after an
// ID3v2 tag in front, if any) are matched against "fLaC" (FLAC), "RIFF"…"WAVE" (WAV),
// "FORM"…"AIFF"/"AIFC" (AIFF), "ftyp"/"moov" at byte 4 (MP4), "OggS" (Ogg Vorbis or Opus);
// then TagLib's MPEG frame check (MP3), then an ADTS frame sync (raw AAC). A file that matches
// nothing is read as MP3 only when its extension is "mp3" and an MPEG frame is found further in
// (junk before the first frame); anything else is "unrecognised audio container". A reader that
// TagLib reports as invalid gives "damaged <format> container". TagLib reads no audio
// properties here, so no audio is decoded.
//
// Tag blocks ("revisions"), in the order they are applied, so the last one wins per field:
//   MP3, raw AAC: ID3v1, APE, ID3v2. ID3v1 and APE are trailing legacy tags; ID3v1 cuts text
//                 at 30 bytes, so they only fill what the ID3v2 tag leaves unset.
//   FLAC:         ID3v1, the ID3v2 tag in front of the stream, then the container's own
//                 Vorbis comments with the picture blocks — the container's tags win.
//   WAV:          RIFF INFO, then the "id3 " chunk (the richer of the two).
//   AIFF:         the text chunks "NAME" (title), "AUTH" (artist), "(c) " (raw key COPYRIGHT)
//                 and "ANNO" (comment), read here since TagLib does not, then the "ID3 "
//                 chunk, which wins where both give a field.
//   MP4:          the ilst item list with its covr pictures.
//   Ogg:          the Vorbis comments with their METADATA_BLOCK_PICTURE pictures.
//
// Standard keys, per block:
//   ID3v2, APE, ID3v1 and Vorbis comments go through TagLib's unified PropertyMap:
//     TITLE → track title, ARTIST → artist, ALBUM → album, ALBUMARTIST → album artist,
//     GENRE → genre, COMMENT → comment, DATE → date, RELEASEDATE → release date,
//     TRACKNUMBER → track number, TRACKTOTAL and TOTALTRACKS → track total,
//     DISCNUMBER → disc number, BPM → BPM.
//     Vorbis comments also map DESCRIPTION → comment (FFmpeg writes a comment there, and
//     TagLib's own comment() reads it).
//     When two keys share a meaning, the later one in this list wins: DATE over RELEASEDATE,
//     TRACKTOTAL over TOTALTRACKS, DESCRIPTION over COMMENT.
//     An ID3v2 comment with a description ("COMMENT:ITUNNORM") keeps its raw key only.
//   RIFF INFO by chunk id: INAM → title, IART → artist, IPRD → album, IGNR → genre,
//     ICMT → comment, ICRD → date, IPRT and ITRK → track number (ITRK wins).
//   MP4 by item name: ©nam → title, ©ART → artist, ©alb → album, aART → album artist,
//     ©gen (TagLib turns gnre into ©gen) → genre, ©cmt → comment, ©day → date,
//     tmpo → BPM, trkn → track number and track total, disk → disc number (a 0 in a pair
//     means "not set" and gives no tag). The item list is read directly because TagLib's
//     PropertyMap joins trkn into "3/12" (no number under the track-number rule) and drops
//     freeform items.
// Raw keys: every other key keeps its own name — the PropertyMap key (TXXX descriptions,
//   Vorbis field names, APE item keys: INITIALKEY, KEY, REPLAYGAIN_TRACK_GAIN, …), the INFO
//   chunk id, or the MP4 item name; for an MP4 freeform item "----:mean:name" the raw key is
//   its name ("initialkey", "replaygain_track_gain"). Entries TagLib lists as unsupported
//   (binary ID3v2 frames such as RVA2) carry no text and are not tags here.
// Values: TagLib's UTF-8 text, trimmed of NULs and then white space; empty values are
//   dropped. A key with several values (several frames, or an ID3v2.4 / Vorbis multi-value) is
//   one tag whose text is the distinct values joined by "; ", except for the numeric keys
//   (date, release date, track and disc numbers, track total, BPM): there each value is a
//   tag of its own, so the last one that parses wins.
// Pictures: ID3v2 APIC frames (front cover: type 3), FLAC picture blocks and Vorbis
//   METADATA_BLOCK_PICTURE (front cover: type 3), MP4 covr entries (never marked as front
//   cover). APE and RIFF INFO pictures are not read.
#include "tag_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "audio-core/regular_file.hpp"
#include "audio-core/text.hpp"
#include "media-io/serato_autotags.hpp"

namespace lumetra::metadata::detail {
namespace {

using TagLib::ByteVector;
using TagLib::String;

// ---- Opening and recognising the file -------------------------------------------------------

enum class Container { Mpeg, Adts, Flac, Wav, Aiff, Mp4, OggVorbis, OggOpus };

std::string_view container_name(Container container) {
  switch (container) {
    case Container::Mpeg:
      return "MP3";
    case Container::Adts:
      return "AAC";
    case Container::Flac:
      return "FLAC";
    case Container::Wav:
      return "WAV";
    case Container::Aiff:
      return "AIFF";
    case Container::Mp4:
      return "MP4";
    case Container::OggVorbis:
      return "Ogg Vorbis";
    case Container::OggOpus:
      return "Ogg Opus";
  }
  return "audio";
}

MetadataError io_error(int error_number) {
  return MetadataError{MetadataError::Io{std::error_code(error_number, std::system_category())}};
}

MetadataError parse_error(std::string text) {
  return MetadataError{MetadataError::Parse{std::move(text)}};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The bytes at which the container signature is looked for: the start of the file, or the
// first byte after an ID3v2 tag in front of it.
struct Header {
  std::array<std::uint8_t, 12> bytes{};
  std::size_t size = 0;

  bool starts_with(std::string_view magic, std::size_t at = 0) const {
    return size >= at + magic.size() &&
           std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
  }
};

// Reads up to `buffer.size()` bytes at `offset`; the count read, or an errno value.
std::expected<std::size_t, int> read_at(int fd, std::span<std::uint8_t> buffer, off_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got =
        ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Reads the signature bytes of the open file.
std::expected<Header, MetadataError> read_header(const FileDescriptor& file) {
  Header header;
  auto got = read_at(file.get(), header.bytes, 0);
  if (!got) {
    return std::unexpected(io_error(got.error()));
  }
  header.size = *got;
  // ID3v2: "ID3", version, revision, flags, a 28-bit synchsafe size; a footer adds 10 bytes.
  if (header.starts_with("ID3") && header.size >= 10) {
    const auto& b = header.bytes;
    const off_t tag_size = (off_t{b[6] & 0x7F} << 21) | (off_t{b[7] & 0x7F} << 14) |
                           (off_t{b[8] & 0x7F} << 7) | off_t{b[9] & 0x7F};
    const off_t offset = 10 + tag_size + ((b[5] & 0x10) != 0 ? 10 : 0);
    header = Header{};
    got = read_at(file.get(), header.bytes, offset);
    if (!got) {
      return std::unexpected(io_error(got.error()));
    }
    header.size = *got;
  }
  return header;
}

std::string lower_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) {
    extension.erase(0, 1);
  }
  return core::ascii_lower(extension);
}

struct Recognised {
  Container container;
  // Recognised by the extension alone: the reader must still find an MPEG frame.
  bool by_extension = false;
};

std::optional<Recognised> recognise(const Header& header, TagLib::IOStream& stream,
                                    std::string_view extension) {
  if (header.starts_with("fLaC")) {
    return Recognised{Container::Flac};
  }
  if (header.starts_with("RIFF") && header.starts_with("WAVE", 8)) {
    return Recognised{Container::Wav};
  }
  if (header.starts_with("FORM") &&
      (header.starts_with("AIFF", 8) || header.starts_with("AIFC", 8))) {
    return Recognised{Container::Aiff};
  }
  if (header.starts_with("ftyp", 4) || header.starts_with("moov", 4)) {
    return Recognised{Container::Mp4};
  }
  if (header.starts_with("OggS")) {
    if (TagLib::Ogg::Vorbis::File::isSupported(&stream)) {
      return Recognised{Container::OggVorbis};
    }
    if (TagLib::Ogg::Opus::File::isSupported(&stream)) {
      return Recognised{Container::OggOpus};
    }
    return std::nullopt;
  }
  if (TagLib::MPEG::File::isSupported(&stream)) {
    return Recognised{Container::Mpeg};
  }
  // ADTS: a 12-bit sync word and the MPEG layer bits 00.
  if (header.size >= 2 && header.bytes[0] == 0xFF && (header.bytes[1] & 0xF6) == 0xF0) {
    return Recognised{Container::Adts};
  }
  if (extension == "mp3") {
    return Recognised{Container::Mpeg, true};
  }
  return std::nullopt;
}

// ---- From TagLib's tags to ours ------------------------------------------------------------

struct KeyMapping {
  std::string_view name;
  StandardKey key;
};

// Order matters: of two names with the same meaning, the later one wins.
constexpr KeyMapping kPropertyKeys[] = {
    {"TITLE", StandardKey::TrackTitle},
    {"ARTIST", StandardKey::Artist},
    {"ALBUM", StandardKey::Album},
    {"ALBUMARTIST", StandardKey::AlbumArtist},
    {"GENRE", StandardKey::Genre},
    {"COMMENT", StandardKey::Comment},
    {"RELEASEDATE", StandardKey::ReleaseDate},
    {"DATE", StandardKey::Date},
    {"TRACKNUMBER", StandardKey::TrackNumber},
    {"TOTALTRACKS", StandardKey::TrackTotal},
    {"TRACKTOTAL", StandardKey::TrackTotal},
    {"DISCNUMBER", StandardKey::DiscNumber},
    {"BPM", StandardKey::Bpm},
};

constexpr KeyMapping kVorbisKeys[] = {
    {"TITLE", StandardKey::TrackTitle},
    {"ARTIST", StandardKey::Artist},
    {"ALBUM", StandardKey::Album},
    {"ALBUMARTIST", StandardKey::AlbumArtist},
    {"GENRE", StandardKey::Genre},
    {"COMMENT", StandardKey::Comment},
    {"DESCRIPTION", StandardKey::Comment},
    {"RELEASEDATE", StandardKey::ReleaseDate},
    {"DATE", StandardKey::Date},
    {"TRACKNUMBER", StandardKey::TrackNumber},
    {"TOTALTRACKS", StandardKey::TrackTotal},
    {"TRACKTOTAL", StandardKey::TrackTotal},
    {"DISCNUMBER", StandardKey::DiscNumber},
    {"BPM", StandardKey::Bpm},
};

constexpr KeyMapping kInfoKeys[] = {
    {"INAM", StandardKey::TrackTitle},  {"IART", StandardKey::Artist},
    {"IPRD", StandardKey::Album},       {"IGNR", StandardKey::Genre},
    {"ICMT", StandardKey::Comment},     {"ICRD", StandardKey::Date},
    {"IPRT", StandardKey::TrackNumber}, {"ITRK", StandardKey::TrackNumber},
};

bool is_numeric(StandardKey key) {
  switch (key) {
    case StandardKey::Date:
    case StandardKey::ReleaseDate:
    case StandardKey::TrackNumber:
    case StandardKey::TrackTotal:
    case StandardKey::DiscNumber:
    case StandardKey::Bpm:
      return true;
    default:
      return false;
  }
}

std::string utf8(const String& text) {
  return text.to8Bit(true);
}

// Appends the tags of one key: see "Values" at the top of this file.
void add_tags(std::vector<Tag>& tags, std::string_view raw_key,
              std::optional<StandardKey> standard_key, const TagLib::StringList& values) {
  if (standard_key && is_numeric(*standard_key)) {
    for (const String& value : values) {
      std::string text = trim_value(utf8(value));
      if (!text.empty()) {
        tags.push_back(Tag{std::string(raw_key), standard_key, std::move(text)});
      }
    }
    return;
  }
  std::vector<std::string> distinct;
  for (const String& value : values) {
    std::string text = trim_value(utf8(value));
    if (!text.empty() && std::ranges::find(distinct, text) == distinct.end()) {
      distinct.push_back(std::move(text));
    }
  }
  if (distinct.empty()) {
    return;
  }
  std::string joined = std::move(distinct.front());
  for (std::size_t i = 1; i < distinct.size(); ++i) {
    joined += "; ";
    joined += distinct[i];
  }
  tags.push_back(Tag{std::string(raw_key), standard_key, std::move(joined)});
}

const KeyMapping* find_mapping(std::span<const KeyMapping> table, std::string_view name) {
  const auto it = std::ranges::find(table, name, &KeyMapping::name);
  return it == table.end() ? nullptr : &*it;
}

std::vector<Tag> tags_from_properties(const TagLib::PropertyMap& properties,
                                      std::span<const KeyMapping> table) {
  std::vector<Tag> tags;
  for (const KeyMapping& mapping : table) {
    const auto it = properties.find(String(std::string(mapping.name), String::UTF8));
    if (it != properties.end()) {
      add_tags(tags, mapping.name, mapping.key, it->second);
    }
  }
  for (const auto& [key, values] : properties) {
    const std::string name = utf8(key);
    if (find_mapping(table, name) == nullptr) {
      add_tags(tags, name, std::nullopt, values);
    }
  }
  return tags;
}

std::vector<Tag> tags_from_info(const TagLib::RIFF::Info::Tag& info) {
  std::vector<Tag> tags;
  const TagLib::RIFF::Info::FieldListMap fields = info.fieldListMap();
  const auto value_of = [](const String& text) { return TagLib::StringList(text); };
  for (const KeyMapping& mapping : kInfoKeys) {
    const auto it = fields.find(
        ByteVector(mapping.name.data(), static_cast<unsigned int>(mapping.name.size())));
    if (it != fields.end()) {
      add_tags(tags, mapping.name, mapping.key, value_of(it->second));
    }
  }
  for (const auto& [id, text] : fields) {
    const std::string name(id.data(), id.size());
    if (find_mapping(kInfoKeys, name) == nullptr) {
      add_tags(tags, name, std::nullopt, value_of(text));
    }
  }
  return tags;
}

constexpr const char* kMp4SeratoAutogainItem = "----:com.serato.dj:autgain";

// MP4 item names are four Latin-1 characters ("\xA9nam") or "----:mean:name".
constexpr KeyMapping kMp4TextKeys[] = {
    {"\xA9nam", StandardKey::TrackTitle},
    {"\xA9"
     "ART",
     StandardKey::Artist},
    {"\xA9"
     "alb",
     StandardKey::Album},
    {"aART", StandardKey::AlbumArtist},
    {"\xA9gen", StandardKey::Genre},
    {"\xA9"
     "cmt",
     StandardKey::Comment},
    {"\xA9"
     "day",
     StandardKey::Date},
};

std::vector<Tag> tags_from_mp4(const TagLib::MP4::Tag& mp4) {
  std::vector<Tag> tags;
  const auto number = [](int value) { return TagLib::StringList(String::number(value)); };
  for (const auto& [key, item] : mp4.itemMap()) {
    const ByteVector latin1 = key.data(String::Latin1);
    const std::string name(latin1.data(), latin1.size());
    if (const KeyMapping* mapping = find_mapping(kMp4TextKeys, name)) {
      add_tags(tags, utf8(key), mapping->key, item.toStringList());
    } else if (name == "tmpo") {
      add_tags(tags, name, StandardKey::Bpm, number(item.toInt()));
    } else if (name == "trkn" || name == "disk") {
      const auto pair = item.toIntPair();
      if (pair.first > 0) {
        add_tags(tags, name, name == "trkn" ? StandardKey::TrackNumber : StandardKey::DiscNumber,
                 number(pair.first));
      }
      if (name == "trkn" && pair.second > 0) {
        add_tags(tags, name, StandardKey::TrackTotal, number(pair.second));
      }
    } else if (name == "covr") {
      continue;
    } else {
      std::string raw_key = utf8(key);
      if (raw_key.starts_with("----:")) {
        raw_key.erase(0, raw_key.rfind(':') + 1);
      }
      add_tags(tags, raw_key, std::nullopt, item.toStringList());
    }
  }
  return tags;
}

// ---- Pictures ------------------------------------------------------------------------------

void add_picture(std::vector<Picture>& pictures, const ByteVector& data, bool front_cover,
                 const ReadOptions& options) {
  if (data.size() > options.max_picture_bytes) {
    return;
  }
  const auto* begin = reinterpret_cast<const std::byte*>(data.data());
  pictures.push_back(Picture{front_cover, std::vector<std::byte>(begin, begin + data.size())});
}

void add_id3v2_pictures(std::vector<Picture>& pictures, const TagLib::ID3v2::Tag& tag,
                        const ReadOptions& options) {
  for (const TagLib::ID3v2::Frame* frame : tag.frameList("APIC")) {
    const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (picture != nullptr) {
      add_picture(pictures, picture->picture(),
                  picture->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover, options);
    }
  }
}

void add_flac_pictures(std::vector<Picture>& pictures,
                       const TagLib::List<TagLib::FLAC::Picture*>& list,
                       const ReadOptions& options) {
  for (const TagLib::FLAC::Picture* picture : list) {
    if (picture != nullptr) {
      add_picture(pictures, picture->data(), picture->type() == TagLib::FLAC::Picture::FrontCover,
                  options);
    }
  }
}

// ---- AIFF text chunks ---------------------------------------------------------------------

struct TextChunk {
  const char* id;
  const char* raw_key;
  std::optional<StandardKey> standard_key;
};

constexpr TextChunk kAiffTextChunks[] = {
    {"NAME", "NAME", StandardKey::TrackTitle},
    {"AUTH", "AUTH", StandardKey::Artist},
    {"(c) ", "COPYRIGHT", std::nullopt},
    {"ANNO", "ANNO", StandardKey::Comment},
};
// Text chunks longer than this are not read (they are not titles or comments).
constexpr unsigned int kMaxAiffTextBytes = 64 * 1024;

// The "NAME", "AUTH", "(c) " and "ANNO" chunks of an AIFF file, as tags: title, artist,
// copyright and comment. The text is UTF-8 when it is valid UTF-8, else Latin-1.
std::vector<Tag> aiff_text_tags(TagLib::IOStream& stream) {
  std::vector<Tag> tags;
  stream.seek(0);
  const ByteVector head = stream.readBlock(12);
  if (head.size() != 12 || !head.startsWith("FORM")) {
    return tags;
  }
  const long end = std::min<long>(stream.length(), 8 + static_cast<long>(head.toUInt(4U, true)));
  long offset = 12;
  while (offset + 8 <= end) {
    stream.seek(offset);
    const ByteVector header = stream.readBlock(8);
    if (header.size() != 8) {
      break;
    }
    const unsigned int size = header.toUInt(4U, true);
    const std::string id(header.data(), 4);
    for (const TextChunk& chunk : kAiffTextChunks) {
      if (id == chunk.id && size <= kMaxAiffTextBytes) {
        const ByteVector data = stream.readBlock(size);
        std::string text(data.data(), data.size());
        if (!core::is_valid_utf8(text)) {
          text = String(data, String::Latin1).to8Bit(true);
        }
        text = trim_value(text);
        if (!text.empty()) {
          tags.push_back(Tag{chunk.raw_key, chunk.standard_key, std::move(text)});
        }
      }
    }
    offset += 8 + static_cast<long>(size) + static_cast<long>(size % 2);
  }
  return tags;
}

// ---- Serato's auto-gain object --------------------------------------------------------------

std::vector<std::byte> bytes_of(const ByteVector& data) {
  const auto* begin = reinterpret_cast<const std::byte*>(data.data());
  return {begin, begin + data.size()};
}

std::optional<std::vector<std::byte>> id3v2_serato_autotags(const TagLib::ID3v2::Tag& tag) {
  for (const TagLib::ID3v2::Frame* frame : tag.frameList("GEOB")) {
    const auto* object = dynamic_cast<const TagLib::ID3v2::GeneralEncapsulatedObjectFrame*>(frame);
    if (object != nullptr &&
        object->description() == String(std::string(media::kSeratoAutotagsDescription))) {
      return bytes_of(object->object());
    }
  }
  return std::nullopt;
}

// The body inside the Base64 text of the FLAC comment or the MP4 item.
std::optional<std::vector<std::byte>> payload_serato_autotags(const String& text) {
  const auto payload = media::decode_base64(text.to8Bit(false));
  if (!payload) {
    return std::nullopt;
  }
  const auto body = media::serato_autotags_payload_body(*payload);
  if (!body) {
    return std::nullopt;
  }
  return std::vector<std::byte>(body->begin(), body->end());
}

// ---- One revision per tag block ------------------------------------------------------------

class RevisionBuilder {
 public:
  explicit RevisionBuilder(const ReadOptions& options) : options_(options) {}

  void id3v1(const TagLib::ID3v1::Tag* tag) {
    if (tag != nullptr) {
      add_properties(tag->properties(), kPropertyKeys);
    }
  }
  void ape(const TagLib::APE::Tag* tag) {
    if (tag != nullptr) {
      add_properties(tag->properties(), kPropertyKeys);
    }
  }
  void id3v2(const TagLib::ID3v2::Tag* tag) {
    if (tag == nullptr) {
      return;
    }
    TagRevision revision;
    if (options_.tags) {
      revision.tags = tags_from_properties(tag->properties(), kPropertyKeys);
    }
    add_id3v2_pictures(revision.pictures, *tag, options_);
    revision.serato_autotags = id3v2_serato_autotags(*tag);
    revisions_.push_back(std::move(revision));
  }
  void info(const TagLib::RIFF::Info::Tag* tag) {
    if (tag != nullptr && options_.tags) {
      revisions_.push_back(TagRevision{tags_from_info(*tag), {}});
    }
  }
  // Vorbis comments, with the pictures that go with them (FLAC picture blocks or the comments'
  // own METADATA_BLOCK_PICTURE fields).
  void vorbis(TagLib::Ogg::XiphComment* comments,
              const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
    TagRevision revision;
    if (comments != nullptr && options_.tags) {
      revision.tags = tags_from_properties(comments->properties(), kVorbisKeys);
    }
    if (comments != nullptr) {
      const TagLib::Ogg::FieldListMap fields = comments->fieldListMap();
      const auto it = fields.find(String(std::string(media::kSeratoAutogainVorbisKey)));
      if (it != fields.end() && !it->second.isEmpty()) {
        revision.serato_autotags = payload_serato_autotags(it->second.front());
      }
    }
    add_flac_pictures(revision.pictures, pictures, options_);
    revisions_.push_back(std::move(revision));
  }
  void mp4(const TagLib::MP4::Tag* tag) {
    if (tag == nullptr) {
      return;
    }
    TagRevision revision;
    if (options_.tags) {
      revision.tags = tags_from_mp4(*tag);
    }
    if (tag->contains(kMp4SeratoAutogainItem)) {
      const TagLib::StringList texts = tag->item(kMp4SeratoAutogainItem).toStringList();
      if (!texts.isEmpty()) {
        revision.serato_autotags = payload_serato_autotags(texts.front());
      }
    }
    if (tag->contains("covr")) {
      for (const auto& cover : tag->item("covr").toCoverArtList()) {
        add_picture(revision.pictures, cover.data(), false, options_);
      }
    }
    revisions_.push_back(std::move(revision));
  }

  // A revision read outside TagLib's tag blocks.
  void add(TagRevision revision) {
    if (!revision.tags.empty()) {
      revisions_.push_back(std::move(revision));
    }
  }

  std::vector<TagRevision> finish() && { return std::move(revisions_); }

 private:
  void add_properties(const TagLib::PropertyMap& properties, std::span<const KeyMapping> table) {
    if (options_.tags) {
      revisions_.push_back(TagRevision{tags_from_properties(properties, table), {}});
    }
  }

  const ReadOptions& options_;
  std::vector<TagRevision> revisions_;
};

// An Ogg stream's comments carry its pictures too.
void add_ogg_comments(RevisionBuilder& builder, TagLib::Ogg::XiphComment* comments) {
  builder.vorbis(comments, comments != nullptr ? comments->pictureList()
                                               : TagLib::List<TagLib::FLAC::Picture*>());
}

std::expected<std::vector<TagRevision>, MetadataError> read_container(TagLib::IOStream& stream,
                                                                      const Recognised& recognised,
                                                                      const ReadOptions& options) {
  constexpr bool kReadAudioProperties = false;
  RevisionBuilder builder(options);
  const auto damaged = [&] {
    return std::unexpected(parse_error(std::string("damaged ") +
                                       std::string(container_name(recognised.container)) +
                                       " container"));
  };

  switch (recognised.container) {
    case Container::Mpeg:
    case Container::Adts: {
      TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(),
                              kReadAudioProperties);
      if (!file.isValid()) {
        return damaged();
      }
      if (recognised.by_extension && file.firstFrameOffset() < 0) {
        return std::unexpected(parse_error("unrecognised audio container"));
      }
      builder.id3v1(file.hasID3v1Tag() ? file.ID3v1Tag() : nullptr);
      builder.ape(file.hasAPETag() ? file.APETag() : nullptr);
      builder.id3v2(file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr);
      break;
    }
    case Container::Flac: {
      TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(),
                              kReadAudioProperties);
      if (!file.isValid()) {
        return damaged();
      }
      builder.id3v1(file.hasID3v1Tag() ? file.ID3v1Tag() : nullptr);
      builder.id3v2(file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr);
      builder.vorbis(file.hasXiphComment() ? file.xiphComment() : nullptr, file.pictureList());
      break;
    }
    case Container::Wav: {
      TagLib::RIFF::WAV::File file(&stream, kReadAudioProperties);
      if (!file.isValid()) {
        return damaged();
      }
      builder.info(file.hasInfoTag() ? file.InfoTag() : nullptr);
      builder.id3v2(file.hasID3v2Tag() ? file.ID3v2Tag() : nullptr);
      break;
    }
    case Container::Aiff: {
      TagLib::RIFF::AIFF::File file(&stream, kReadAudioProperties);
      if (!file.isValid()) {
        return damaged();
      }
      if (options.tags) {
        builder.add(TagRevision{aiff_text_tags(stream), {}});
      }
      builder.id3v2(file.hasID3v2Tag() ? file.tag() : nullptr);
      break;
    }
    case Container::Mp4: {
      TagLib::MP4::File file(&stream, kReadAudioProperties);
      if (!file.isValid()) {
        return damaged();
      }
      builder.mp4(file.hasMP4Tag() ? file.tag() : nullptr);
      break;
    }
    case Container::OggVorbis: {
      TagLib::Ogg::Vorbis::File file(&stream, kReadAudioProperties);
      if (!file.isValid()) {
        return damaged();
      }
      add_ogg_comments(builder, file.tag());
      break;
    }
    case Container::OggOpus: {
      TagLib::Ogg::Opus::File file(&stream, kReadAudioProperties);
      if (!file.isValid()) {
        return damaged();
      }
      add_ogg_comments(builder, file.tag());
      break;
    }
  }
  return std::move(builder).finish();
}

// ---- Trimming ------------------------------------------------------------------------------

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `text[at]` and its length in bytes; a byte that does not start a
// complete sequence counts as one U+FFFD, which is never white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    return {lead, 1};
  }
  const std::size_t length = (lead >> 5) == 0x6    ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
  if (length == 0 || at + length > text.size()) {
    return {kReplacement, 1};
  }
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) {
      return {kReplacement, 1};
    }
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

}  // namespace

std::string trim_value(std::string_view text) {
  while (!text.empty() && text.front() == '\0') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == '\0') {
    text.remove_suffix(1);
  }
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = decode_at(text, at);
    if (!is_white_space(c)) {
      begin = std::min(begin, at);
      end = at + length;
    }
    at += length;
  }
  if (begin == std::string_view::npos) {
    return {};
  }
  text = text.substr(begin, end - begin);
  return std::string(text);
}

std::expected<std::vector<TagRevision>, MetadataError> read_tag_revisions(
    const std::filesystem::path& path, const ReadOptions& options) {
  // Opened the way the operating system sees it, so that a missing or unreadable file is an
  // I/O error with the system's own text; a FIFO, device or folder fails at once.
  auto opened = core::open_regular_file(path);
  if (!opened) {
    return std::unexpected(MetadataError{MetadataError::Io{opened.error()}});
  }
  FileDescriptor file(*opened);
  auto header = read_header(file);
  if (!header) {
    return std::unexpected(std::move(header.error()));
  }
  try {
    errno = 0;
    // The stream reads the descriptor already checked, and closes it.
    TagLib::FileStream stream(file.release(), /*openReadOnly=*/true);
    if (!stream.isOpen()) {
      return std::unexpected(io_error(errno != 0 ? errno : EIO));
    }
    const auto recognised = recognise(*header, stream, lower_extension(path));
    if (!recognised) {
      return std::unexpected(parse_error("unrecognised audio container"));
    }
    return read_container(stream, *recognised, options);
  } catch (const std::exception& e) {
    // TagLib does not throw itself; this is an allocation failing on an absurd size.
    return std::unexpected(parse_error(e.what()));
  }
}

}  // namespace lumetra::metadata::detail
