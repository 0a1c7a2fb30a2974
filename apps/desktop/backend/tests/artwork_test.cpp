/*
 * Checks how cover art becomes a data URL, first on fixed bytes and then through the
 * get_track_artwork command on files made with ffmpeg. The fixture registers the command,
 * dispatches it over a worker pool and waits for the reply through a future.
 */
#include "backend/artwork.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>

#include "audio-core/digest.hpp"
#include "test_support.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

TEST(ArtworkDataUrl, FourCharactersPerThreeBytesPadded) {
  struct Case {
    std::size_t bytes;
    std::string_view encoded;
  };
  // Zero bytes encode as "A": four bytes make one full group, "AAAA", and one leftover byte,
  // "AA==".
  const Case cases[] = {
      {0, ""}, {1, "AA=="}, {3, "AAAA"}, {4, "AAAAAA=="}, {5, "AAAAAAA="}, {6, "AAAAAAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const metadata::CoverArt art{"image/png", std::vector<std::byte>(c.bytes)};
    EXPECT_EQ(artwork_data_url(art), "data:image/png;base64," + std::string(c.encoded));
  }
  // The bits of FF D8 FF regroup into 63, 61, 35 and 63, which are "/", "9", "j" and "/".
  const metadata::CoverArt jpeg{"image/jpeg", {std::byte{0xFF}, std::byte{0xD8}, std::byte{0xFF}}};
  EXPECT_EQ(artwork_data_url(jpeg), "data:image/jpeg;base64,/9j/");
}

class TrackArtwork : public ::testing::Test {
 protected:
  void SetUp() override {
    register_artwork_commands(registry_);
    state_ = std::make_shared<AppState>(nullptr);
    dispatcher_.emplace(registry_, state_, host_, pool_);
  }

  void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

  DispatchReply get_track_artwork(const fs::path& file) {
    // get() below blocks until the callback sets the reply, so a command that never answers hangs
    // the test.
    std::promise<DispatchReply> answer;
    auto future = answer.get_future();
    dispatcher_->dispatch("get_track_artwork", core::Json{{"path", file.native()}},
                          [&answer](DispatchReply reply) { answer.set_value(std::move(reply)); });
    return future.get();
  }

  test::TemporaryFolder root_{"lumetra-artwork"};
  CommandRegistry registry_;
  std::shared_ptr<AppState> state_;
  HostPort host_;
  WorkerPool pool_;
  // Declared last so that it is destroyed before the registry, host and pool it was built with.
  std::optional<Dispatcher> dispatcher_;
};

TEST_F(TrackArtwork, AnswersTheEmbeddedPictureNullOrTheError) {
  const std::string ffmpeg = "ffmpeg -nostdin -loglevel error -y ";
  run(ffmpeg + "-f lavfi -i 'sine=frequency=440:duration=0.5' '" + path("plain.wav") + "'");
  run(ffmpeg + "-f lavfi -i 'color=c=teal:s=16x16' -frames:v 1 '" + path("cover.png") + "'");
  // The picture stream is copied, not encoded again, so the answer can be compared with the bytes
  // of cover.png.
  run(ffmpeg + "-i '" + path("plain.wav") + "' -i '" + path("cover.png") +
      "' -map 0:a -map 1:v -c:a libmp3lame -c:v copy -id3v2_version 3 "
      "-metadata:s:v comment='Cover (front)' '" +
      path("covered.mp3") + "'");

  std::ifstream cover_stream(path("cover.png"), std::ios::binary);
  const std::string cover_bytes{std::istreambuf_iterator<char>(cover_stream), {}};
  ASSERT_FALSE(cover_bytes.empty());

  const DispatchReply covered = get_track_artwork(path("covered.mp3"));
  ASSERT_EQ(covered.kind, DispatchReply::Kind::Ok) << covered.error;
  EXPECT_EQ(covered.value,
            "data:image/png;base64," + core::base64_encode(std::as_bytes(std::span(cover_bytes))));

  // A readable file without a picture is a success with a null value; only the missing file below
  // is a failure.
  const DispatchReply plain = get_track_artwork(path("plain.wav"));
  ASSERT_EQ(plain.kind, DispatchReply::Kind::Ok) << plain.error;
  EXPECT_TRUE(plain.value.is_null());

  const DispatchReply missing = get_track_artwork(path("missing.mp3"));
  EXPECT_EQ(missing.kind, DispatchReply::Kind::Failed);
  EXPECT_EQ(missing.error, "Unable to read embedded artwork");
}

}  // namespace
}  // namespace lumetra::backend
