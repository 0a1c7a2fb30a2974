/*
 * Decodes a source from its start, multiplies it by the planned gain and sends it either to the
 * limiter's scan or through the shaper to the encoder, then decodes the written file to measure
 * it. Scan, write and measure are callbacks over shared local state, handed to
 * write_and_analyze_with_overshoot_recovery. A completed source pass or measurement overwrites
 * what the one before it left, so the result describes the last of each. A write has to come
 * before a measurement, which reads the temporary file and takes the source's sample count as its
 * progress total.
 */
#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "branches.hpp"
#include "decode_passes.hpp"
#include "error_mapping.hpp"
#include "media-io/output_writer.hpp"
#include "overshoot_recovery.hpp"
#include "region_peaks.hpp"

namespace lumetra::processor::detail {

namespace fs = std::filesystem;

std::expected<BranchResult, ProcessorError> decode_gain_and_write(
    const core::ProcessingPlan& plan, const fs::path& source_path, Prepared& prepared,
    const fs::path& temporary, const core::CancellationFlag* cancel, const ProcessingHooks& hooks) {
  // Decibels of amplitude, hence the division by 20: -6 dB becomes a factor of about 0.501, 0 dB
  // exactly 1.
  const float gain = static_cast<float>(std::pow(10.0, plan.applied_gain_db / 20.0));
  if (hooks.on_gain_stage) {
    hooks.on_gain_stage();
  }
  if (core::is_cancelled(cancel)) {
    return cancelled();
  }

  // The opened decoder is moved out of `prepared` and serves one pass, so it must not be used
  // through `prepared` afterwards. `decoders` keeps a reference to `source_path`, which has to
  // outlive it.
  SourceDecoders decoders(source_path, std::move(prepared.decoder));
  std::uint64_t source_samples = 0;
  media::SkippedAudio source_skipped;
  std::optional<std::uint64_t> source_declared_frames;
  std::vector<float> gained;
  // The gained source as it was handed to the last write, and the last output as its
  // measurement decoded it, for the alignment check.
  AlignmentCapture source_capture(prepared.channels, expected_frames(prepared));
  // Planned with the source's expected length, not the output's, so that the middle regions of
  // both captures start at the same frame. The channel count is provisional: capture_blocks
  // restarts the capture with the count the measurement reports.
  AlignmentCapture output_capture(prepared.channels, expected_frames(prepared));
  // A limited output reads the source in the limiter's passes and then in the write: the passes
  // are reported in the first half of the writing stage (the first in its first quarter, each
  // further one in half of what is left), the write in the second, so its figure keeps moving.
  ProcessingHooks limiter_half = hooks;
  ProcessingHooks write_half = hooks;
  // Counted up by `scan` before its pass begins and read by reference below, so the progress range
  // follows the pass that is running.
  int limiter_passes = 0;
  if (hooks.on_stage_progress) {
    limiter_half.on_stage_progress = [&hooks, &limiter_passes](ProcessingStage stage,
                                                               std::optional<double> fraction) {
      // Pass 1 has width 0.25 and covers 0 to 0.25, pass 2 has 0.125 and covers 0.25 to 0.375,
      // pass 3 covers 0.375 to 0.4375. The ranges close in on 0.5, where the write begins, without
      // overlapping it.
      const double width = std::ldexp(0.5, -std::max(limiter_passes, 1));
      hooks.on_stage_progress(
          stage, fraction ? std::optional(0.5 - 2 * width + *fraction * width) : fraction);
    };
    write_half.on_stage_progress = [&hooks](ProcessingStage stage, std::optional<double> fraction) {
      // A write that is half done reports 0.75. An unknown fraction is passed on as unknown, here
      // and above.
      hooks.on_stage_progress(stage, fraction ? std::optional(0.5 + *fraction / 2) : fraction);
    };
  }
  // A pointer, so that `scan` and `write_output` can change the progress range of the shared
  // `pass` below.
  const ProcessingHooks* pass_hooks = &hooks;
  // One pass over the source: decode and gain, every block to `take`.
  const auto pass = [&](const auto& take) -> std::expected<void, media::MediaIoError> {
    auto decoder = decoders.next();
    if (!decoder) {
      return std::unexpected(std::move(decoder.error()));
    }
    // Every pass starts the capture over. Otherwise a scan and the write after it would be joined
    // into one long stream, and the output would be compared with the wrong positions.
    source_capture.restart(prepared.channels);
    auto samples = decode_source_blocks(
        *decoder, cancel, *pass_hooks, ProcessingStage::Writing, prepared.expected_samples,
        [&](std::span<const float> chunk) -> std::expected<void, media::MediaIoError> {
          // The buffer is reused from chunk to chunk: the span handed to `take` holds these
          // samples only until the next chunk, and a taker that needs them longer must copy them.
          gained.resize(chunk.size());
          for (std::size_t i = 0; i < chunk.size(); ++i) {
            gained[i] = chunk[i] * gain;
          }
          source_capture.take(gained);
          return take(std::span<const float>(gained));
        });
    if (!samples) {
      return std::unexpected(std::move(samples.error()));
    }
    // Reached only when the whole source was decoded; a pass that fails or is cancelled leaves
    // these values as they were. The decoder is asked only now because it belongs to the decoding
    // helper thread until decode_source_blocks returns.
    source_samples = *samples;
    source_skipped = decoder->skipped();
    source_declared_frames = decoder->declared_frames();
    return {};
  };
  // FFmpeg, when it writes the output, is started as the limiter's pass begins: it loads and
  // opens the source meanwhile instead of after it.
  std::optional<media::StartedOutput> started;
  const ScanSource scan = [&](const GainedBlockSink& take) -> std::expected<void, ProcessorError> {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    // A second scan before the write keeps the output already started. After a write, which
    // empties `started`, the next scan starts another.
    if (!started) {
      started = media::start_output(temporary, source_path, prepared.channels, prepared.sample_rate,
                                    prepared.encoding, plan.neutralize_replaygain);
    }
    ++limiter_passes;
    // Set on each scan, since a write in between has moved the progress to the second half.
    pass_hooks = &limiter_half;
    if (auto scanned =
            pass([&](std::span<const float> block) -> std::expected<void, media::MediaIoError> {
              if (const std::error_code error = take(block)) {
                return std::unexpected(media::MediaIoError::io(error));
              }
              return {};
            });
        !scanned) {
      return std::unexpected(media_error(std::move(scanned.error())));
    }
    return {};
  };
  // A MatchTarget re-encode keeps the peaks of what it hands the encoder and of what comes back,
  // region by region, for a rewrite that lowers only where the encoder went over.
  const bool regional = plan.mode == core::ProcessingMode::MatchTarget &&
                        plan.selected_path == core::ProcessingPath::LossyReencode;
  // Both exist even when `regional` is false, but then no block is fed to them and their readings
  // are not passed on.
  RegionPeaks written_peaks(prepared.channels, std::nullopt);
  RegionPeaks decoded_peaks(prepared.channels, prepared.sample_rate);
  bool cover_left_out = false;
  const WriteOutput write_output =
      [&](OutputShaper& shaper) -> std::expected<void, ProcessorError> {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    // Only a run that has scanned moves to the second half; without a scan the write keeps the
    // full range from 0 to 1.
    if (pass_hooks == &limiter_half) {
      pass_hooks = &write_half;
    }
    const media::SampleProducer produce = [&](const media::SampleSink& sink) {
      // Resetting inside the producer, not before the write, means that each call of it delivers
      // the whole source from a fresh decoder, with the shaper and the peaks back at their start.
      shaper.start();
      written_peaks.restart();
      return pass([&](std::span<const float> block) -> std::expected<void, media::MediaIoError> {
        const auto shaped = shaper.shape(block);
        if (!shaped) {
          return std::unexpected(media::MediaIoError::io(shaped.error()));
        }
        // Taken after shaping, so that these are the peaks handed to the encoder and not those of
        // the gained source.
        if (regional) {
          written_peaks.take(*shaped);
        }
        return sink(*shaped);
      });
    };
    // std::exchange empties `started` as it hands the output over, so a started output is used for
    // one write only; a rewrite gets none unless a scan has started a new one.
    auto written = media::write_audio_stream_with_encoding_cancellable_with_hooks(
        std::exchange(started, std::nullopt), temporary, source_path, produce, prepared.channels,
        prepared.sample_rate, prepared.encoding, plan.neutralize_replaygain, cancel,
        hooks.encoder_progress);
    if (!written) {
      return std::unexpected(media_error(std::move(written.error())));
    }
    cover_left_out = written->cover_left_out;
    return {};
  };
  std::uint64_t output_frames = 0;
  std::uint32_t output_sample_rate = 0;
  media::SkippedAudio output_skipped;
  const MeasureOutput measure = [&]() -> std::expected<analyzer::MeasuredFile, ProcessorError> {
    if (core::is_cancelled(cancel)) {
      return cancelled();
    }
    // These restart with each measurement as written_peaks does with each write, so after a write
    // and its measurement both describe the same attempt.
    decoded_peaks.restart();
    analyzer::MeasuredBlocks on_block = capture_blocks(output_capture);
    if (regional) {
      on_block = [&decoded_peaks, capture = std::move(on_block)](std::span<const float> samples,
                                                                 std::uint16_t channels) {
        capture(samples, channels);
        decoded_peaks.take(samples);
      };
    }
    // The source's sample count serves as the progress total only; the output may decode to more
    // or fewer samples, and its own frame count is taken below.
    auto measured = measure_output(temporary, plan.true_peak_ceiling_dbtp, cancel, hooks,
                                   source_samples, on_block);
    if (!measured) {
      return std::unexpected(measured.error());
    }
    output_frames = measured->frames;
    output_sample_rate = measured->sample_rate;
    output_skipped = measured->skipped;
    return measured;
  };
  // The peak pointers are taken before anything is written, so what they point to means something
  // only after a write and a measurement have run.
  auto outcome = write_and_analyze_with_overshoot_recovery(
      plan, prepared.channels, prepared.sample_rate, codec_margin_db(prepared.encoding), cancel,
      prepared.destination_folder, scan, write_output, measure,
      regional
          ? RegionPeakReadings{.written = &written_peaks.peaks(), .decoded = &decoded_peaks.peaks()}
          : RegionPeakReadings{});
  if (!outcome) {
    return std::unexpected(outcome.error());
  }
  // Sample counts are interleaved: 88200 stereo samples become 44100 source frames. The alignment
  // is checked once, after the last attempt, not for each rewrite.
  return BranchResult{
      .outcome = std::move(*outcome),
      .source_frames = whole_frames(source_samples, prepared.channels),
      .source_skipped = source_skipped,
      .source_declared_frames = source_declared_frames,
      .output_frames = output_frames,
      .output_sample_rate = output_sample_rate,
      .output_skipped = output_skipped,
      .frame_gain = false,
      .cover_left_out = cover_left_out,
      .alignment =
          check_alignment(source_capture, prepared.sample_rate, output_capture, output_sample_rate),
  };
}

}  // namespace lumetra::processor::detail
