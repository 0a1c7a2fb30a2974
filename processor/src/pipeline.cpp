/*
 * Takes one track from its plan to a committed output file. The public functions differ in the
 * hooks and in the fingerprint of an output to be replaced, and all lead to run, which prepares
 * the source, writes a temporary file by frame gain or by decoding, checks it and then commits it.
 * Failures come back as error values, and until the commit a TemporaryOutput owns the written
 * file. The source is fingerprinted again on both sides of the commit to show that it did not
 * change.
 */
#include "processor/pipeline.hpp"

#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "audio-core/text.hpp"
#include "branches.hpp"
#include "error_mapping.hpp"
#include "format_check.hpp"
#include "length_check.hpp"
#include "media-io/aac_gain.hpp"
#include "media-io/mp3_gain.hpp"
#include "media-io/probe.hpp"
#include "output_commit.hpp"
#include "output_files.hpp"
#include "output_verification.hpp"
#include "overshoot_recovery.hpp"
#include "preparation.hpp"

namespace lumetra::processor {
namespace detail {
namespace {

namespace fs = std::filesystem;

// `plan` with a frame-gain path turned into the lossy re-encode that replaces it.
core::ProcessingPlan as_lossy_reencode(core::ProcessingPlan plan) {
  // Works on its own copy, so the caller's plan keeps the path that was asked for. Plans with
  // another path come back unchanged.
  if (plan.selected_path == core::ProcessingPath::LossyFrameGain) {
    plan.selected_path = core::ProcessingPath::LossyReencode;
    plan.re_encoding_required = true;
  }
  return plan;
}

// An empty `replaced_fingerprint` means no existing output is to be replaced. The checks come
// before the commit, so a failed one returns while the result is still only the temporary file.
std::expected<core::OutputVerification, ProcessorError> run(
    const core::ProcessingPlan& requested, const fs::path& source_path,
    const core::CancellationFlag* cancel, const ProcessingHooks& hooks,
    const std::optional<std::string>& replaced_fingerprint) {
  const bool frame_gain_planned = requested.selected_path == core::ProcessingPath::LossyFrameGain;
  // This extension keeps its leading dot, unlike prepared->output_extension, which is compared
  // with "mp3" further down.
  const std::string destination_extension =
      core::path_lossy(requested.destination_path.extension());
  const bool mp4_output = core::equals_ignoring_ascii_case(destination_extension, ".m4a") ||
                          core::equals_ignoring_ascii_case(destination_extension, ".mp4");
  // An AAC track is walked while the source is fingerprinted and opened.
  std::future<std::expected<media::AacFileLayout, media::MediaIoError>> aac_layout;
  if (frame_gain_planned && mp4_output) {
    // Without a launch policy the walk may run on another thread or wait until get(). Capturing
    // the path by reference is sound because the future of std::async waits in its destructor for
    // a running task, so an early return below cannot outlive it.
    aac_layout = std::async([&source_path] { return media::read_aac_file_layout(source_path); });
  }
  auto prepared = prepare(requested, source_path, cancel, replaced_fingerprint.has_value());
  if (!prepared) {
    return std::unexpected(prepared.error());
  }
  auto temporary_path = detail::create_temporary_output(
      prepared->destination_folder, prepared->source_fingerprint, prepared->output_extension);
  if (!temporary_path) {
    return std::unexpected(io_error(temporary_path.error()));
  }
  // Takes ownership straight after creation, before the hook and the first cancellation check, so
  // that every later return goes through its cleanup.
  TemporaryOutput temporary(std::move(*temporary_path));
  if (hooks.on_temp_file) {
    hooks.on_temp_file(temporary.path());
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }

  // Whether this ends up filled decides both the plan and the branch used below. `aac_refusal` is
  // set only when the AAC walk failed.
  std::optional<FrameGainWriter> writer;
  std::optional<std::string> aac_refusal;
  // The name and the stream must agree: an output named mp3 whose source is not MPEG Layer III
  // gets no writer and is re-encoded.
  if (frame_gain_planned && core::equals_ignoring_ascii_case(prepared->output_extension, "mp3") &&
      prepared->decoder.is_mpeg_layer3()) {
    writer = FrameGainWriter{.write = media::process_mp3_lossless_cancellable};
  } else if (aac_layout.valid()) {
    // The AAC gain only for a track the walker reads to the end of every access unit.
    if (auto layout = aac_layout.get(); layout) {
      // Copied out first, because the next line moves the layout away.
      const media::AacGainRoom room = layout->room;
      // Shared so that the layout lives as long as the writer's function, which uses it after this
      // block has ended.
      auto shared = std::make_shared<const media::AacFileLayout>(std::move(*layout));
      writer = FrameGainWriter{
          .write =
              [shared](const fs::path& from, const fs::path& to, std::int16_t steps,
                       const core::CancellationFlag* flag) {
                return media::process_aac_lossless_with_layout(from, to, *shared, steps, flag);
              },
          .aac = true,
          .max_up_steps = room.max_up_steps,
          .max_down_steps = room.max_down_steps,
          .stretches = analyzer::Stretches{.replay_offsets = media::aac_noise_unit_offsets(*shared),
                                           .helpers = analyzer::stretch_helpers()}};
    } else {
      const auto& error = layout.error();
      // An unsupported stream gives its own message as the reason; other errors use their general
      // text.
      const auto* unsupported = std::get_if<media::MediaIoError::Unsupported>(&error.kind);
      aac_refusal = unsupported != nullptr ? unsupported->message : error.message();
    }
  }
  // A frame-gain plan that cannot be carried out that way (the stream is no MP3 or walkable
  // AAC-LC, whatever its name) is a lossy re-encode.
  const core::ProcessingPlan plan = writer ? requested : as_lossy_reencode(requested);
  // Both branches write to the same temporary path and return the same kind of result, so the
  // checks below need not know which one ran.
  auto branch =
      writer
          ? apply_frame_gain(plan, source_path, *prepared, temporary.path(), cancel, hooks, *writer)
          : decode_gain_and_write(plan, source_path, *prepared, temporary.path(), cancel, hooks);
  if (!branch) {
    return std::unexpected(branch.error());
  }
  // Added to the branch's warnings, which build_verification copies into the record, so the user
  // learns why a lossless plan was re-encoded.
  if (aac_refusal) {
    branch->outcome.warnings.push_back("AAC gain (lossless) not possible, re-encoded instead: " +
                                       *aac_refusal);
  }

  // Verification.
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  // The tolerance follows the plan actually carried out: a frame gain that fell back to a
  // re-encode gets the lossy tolerance, while the other paths must match to the frame.
  const detail::LengthChecks lengths = detail::check_decoded_lengths({
      .source_frames = branch->source_frames,
      .source_declared_frames = branch->source_declared_frames,
      .source_skipped = branch->source_skipped,
      .source_sample_rate = prepared->sample_rate,
      .output_frames = branch->output_frames,
      .output_skipped = branch->output_skipped,
      .output_sample_rate = branch->output_sample_rate,
      .length_tolerance_frames = plan.selected_path == core::ProcessingPath::LossyReencode
                                     ? detail::kLossyLengthToleranceFrames
                                     : 0,
  });
  // Damage is reported ahead of a wrong length when both are set.
  if (lengths.output_damage) {
    return std::unexpected(
        ProcessorError{ProcessorError::VerificationFailed{*lengths.output_damage}});
  }
  if (lengths.output_length_wrong) {
    return std::unexpected(
        ProcessorError{ProcessorError::VerificationFailed{*lengths.output_length_wrong}});
  }
  if (auto wrong =
          output_format_failure(temporary.path(), prepared->output_extension, prepared->encoding,
                                prepared->sample_rate, prepared->channels)) {
    return std::unexpected(ProcessorError{ProcessorError::VerificationFailed{std::move(*wrong)}});
  }
  const TagCheck tags =
      compare_tags(plan, source_path, temporary.path(), hooks, branch->alignment.offset_frames);
  // A DJ's tags are part of the file: an output without them is no result.
  if (tags.lost) {
    return std::unexpected(ProcessorError{ProcessorError::VerificationFailed{
        tags.warning.value_or("Source metadata tags were not preserved in the output file")}});
  }
  // Cannot stop the commit; its outcome only becomes a note or a warning in the record.
  const SeratoCheck serato = check_serato_auto_gain(source_path, temporary.path());
  const double ceiling = plan.true_peak_ceiling_dbtp;
  const double true_peak =
      branch->outcome.analysis.true_peak_dbtp.value_or(std::numeric_limits<double>::quiet_NaN());
  // A missing peak becomes NaN, which compares false with everything, hence the separate finite
  // test. With a ceiling of -1.00 a reading of -0.96 passes and -0.94 fails; the fine reading
  // below gets no such tolerance.
  if (!std::isfinite(true_peak) || true_peak > ceiling + kCeilingToleranceDb) {
    return std::unexpected(true_peak_failure_error(true_peak, ceiling));
  }
  if (const auto fine = branch->outcome.fine_true_peak_dbtp; fine && *fine > ceiling) {
    return std::unexpected(true_peak_failure_error(*fine, ceiling));
  }
  const std::string& source_fingerprint = prepared->source_fingerprint;
  // Read this late so that a change to the source at any time during decoding, writing or checking
  // is noticed before the output is put in place.
  const auto before = media::compute_file_fingerprint(source_path, cancel);
  if (!before) {
    return std::unexpected(io_error(before.error()));
  }
  if (*before != source_fingerprint) {
    return std::unexpected(ProcessorError{ProcessorError::VerificationFailed{
        "CRITICAL: Source file content was modified during processing! Aborting commit."}});
  }

  // Commit.
  if (hooks.before_commit) {
    // Runs before the last cancellation check, so a flag set inside the hook still prevents the
    // commit.
    hooks.before_commit();
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }
  if (auto committed = commit(temporary.path(), plan.destination_path, replaced_fingerprint);
      !committed) {
    return std::unexpected(committed.error());
  }
  // Must follow the successful commit directly: the returns below would otherwise have the guard
  // clean up a file it no longer owns. After a failed commit it still owns it.
  temporary.mark_committed();

  // Takes no cancellation flag, since the output is already in place and this check should run to
  // its end.
  const auto after = media::compute_file_fingerprint(source_path);
  if (!after) {
    return std::unexpected(io_error(after.error()));
  }
  // The error is returned with the output already committed; nothing here takes it back.
  if (*after != source_fingerprint) {
    return std::unexpected(ProcessorError{ProcessorError::VerificationFailed{
        "CRITICAL: Source file was modified after rename! Source immutability violated."}});
  }
  // Moves the string that `source_fingerprint` refers to, so that reference must not be used after
  // this call.
  return build_verification(plan, std::move(prepared->source_fingerprint), *branch, lengths, tags,
                            serato);
}

}  // namespace
}  // namespace detail

std::expected<core::OutputVerification, ProcessorError> process_track(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel) {
  return process_track_with_hooks(plan, source_path, cancel, ProcessingHooks{});
}

// Only std::bad_alloc becomes an error value; other exceptions pass through to the caller. One
// thrown in the AAC walk is rethrown by get() and so arrives here too.
std::expected<core::OutputVerification, ProcessorError> process_track_with_hooks(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel, const ProcessingHooks& hooks) {
  try {
    return detail::run(plan, source_path, cancel, hooks, std::nullopt);
  } catch (const std::bad_alloc&) {
    // A track too long for memory; the temporary output is already gone.
    return std::unexpected(detail::io_error(std::make_error_code(std::errc::not_enough_memory)));
  }
}

// The fingerprint has two uses in run: its presence tells prepare that an output is being
// replaced, and its value goes to commit.
std::expected<core::OutputVerification, ProcessorError> process_track_replacing(
    const core::ProcessingPlan& plan, const std::filesystem::path& source_path,
    const core::CancellationFlag* cancel, const std::string& replaced_output_fingerprint,
    const ProcessingHooks& hooks) {
  try {
    return detail::run(plan, source_path, cancel, hooks, replaced_output_fingerprint);
  } catch (const std::bad_alloc&) {
    return std::unexpected(detail::io_error(std::make_error_code(std::errc::not_enough_memory)));
  }
}

}  // namespace lumetra::processor
