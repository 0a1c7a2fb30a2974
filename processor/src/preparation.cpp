/*
 * Settles whether a run may go ahead, then opens its source. Control goes from cheap checks to
 * costly reads: the source's existence, cancellation, the destination's folder and name, and only
 * then the fingerprint, the decoder and the probe. The first failure ends the run as a
 * ProcessorError; one after the folder step leaves the created folder behind.
 */
#include "preparation.hpp"

#include <system_error>
#include <utility>

#include "audio-core/text.hpp"
#include "error_mapping.hpp"
#include "output_files.hpp"

namespace lumetra::processor::detail {

namespace fs = std::filesystem;

std::expected<Prepared, ProcessorError> prepare(const core::ProcessingPlan& plan,
                                                const fs::path& source_path,
                                                const core::CancellationFlag* cancel,
                                                bool may_replace) {
  std::error_code error;
  if (!fs::exists(fs::status(source_path, error))) {
    return std::unexpected(ProcessorError{
        ProcessorError::Io{std::make_error_code(std::errc::no_such_file_or_directory),
                           "Source file does not exist: " + core::path_lossy(source_path)}});
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  // Resolves links and relative parts, so that the comparisons below recognise the source under
  // another spelling of its path.
  const fs::path canonical_source = fs::canonical(source_path, error);
  if (error) {
    return std::unexpected(io_error(error));
  }

  const fs::path& destination = plan.destination_path;
  fs::path destination_folder = destination.parent_path();
  // A bare name such as "out.wav" has an empty parent path, which can be neither created nor
  // resolved.
  if (destination_folder.empty()) {
    destination_folder = ".";
  }
  fs::create_directories(destination_folder, error);
  if (error) {
    return std::unexpected(io_error(error));
  }
  // canonical needs an existing path, so the folder is created first.
  const fs::path canonical_folder = fs::canonical(destination_folder, error);
  if (error) {
    return std::unexpected(io_error(error));
  }
  // What a killed or crashed run left behind goes before this run adds its own.
  sweep_stale_temporaries(canonical_folder);

  const auto exists = entry_exists(destination);
  if (!exists) {
    return std::unexpected(io_error(exists.error()));
  }
  if (*exists) {
    const fs::path canonical_destination = fs::canonical(destination, error);
    if (error) {
      // A symbolic link that leads nowhere still takes the name.
      std::error_code ignored;
      // symlink_status looks at the link itself instead of following it. Such a link is refused
      // even with `may_replace`.
      if (fs::is_symlink(fs::symlink_status(destination, ignored))) {
        return std::unexpected(destination_exists(destination));
      }
      return std::unexpected(io_error(error));
    }
    // Comes before the `may_replace` test, so that permission to replace never extends to the
    // source, even through a link to it.
    if (canonical_destination == canonical_source) {
      return std::unexpected(same_path(source_path));
    }
    if (!may_replace) {
      return std::unexpected(destination_exists(destination));
    }
  }
  // A name that differs from the source's only in letter case would replace the source on a
  // case-insensitive file system.
  if (destination.has_filename() && canonical_source.has_parent_path() &&
      canonical_source.has_filename() && canonical_folder == canonical_source.parent_path() &&
      core::equals_ignoring_ascii_case(destination.filename().native(),
                                       canonical_source.filename().native())) {
    // With the source /music/Song.wav, the destination /music/song.wav ends here even if no such
    // entry exists, and whatever `may_replace` says.
    return std::unexpected(same_path(source_path));
  }

  auto fingerprint = media::compute_file_fingerprint(source_path, cancel);
  if (!fingerprint) {
    return std::unexpected(io_error(fingerprint.error()));
  }
  auto decoder = media::AudioStreamDecoder::open(source_path);
  if (!decoder) {
    return std::unexpected(media_error(std::move(decoder.error())));
  }
  media::SourceEncoding encoding = media::probe_source_encoding_with_decoder(source_path, *decoder);
  // Read before the decoder is moved into the result.
  const std::uint16_t channels = decoder->channels();
  const std::uint32_t sample_rate = decoder->sample_rate();
  std::optional<std::uint64_t> expected_samples;
  if (const auto frames = decoder->total_frames()) {
    // Counts the samples of all channels: 264600 stereo frames give 529200.
    expected_samples = *frames * channels;
  }
  std::string extension = core::path_lossy(destination.extension());
  // Drops the dot, so ".flac" becomes "flac"; a name without an extension counts as wav.
  extension = extension.empty() ? "wav" : extension.substr(1);
  return Prepared{
      .destination_folder = std::move(destination_folder),
      .source_fingerprint = std::move(*fingerprint),
      .decoder = std::move(*decoder),
      .encoding = std::move(encoding),
      .channels = channels,
      .sample_rate = sample_rate,
      .output_extension = std::move(extension),
      .expected_samples = expected_samples,
  };
}

}  // namespace lumetra::processor::detail
