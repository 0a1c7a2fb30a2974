/*
 * Applies the last step to gained samples: nothing, one constant scale, or the limiter's stored
 * gain for each frame followed by a scale. A factory picks the mode, start() comes before a pass,
 * and shape() must get the blocks in order, because the stored gains are read sequentially.
 */
#include <span>
#include <system_error>

#include "output_files.hpp"
#include "processor/pipeline.hpp"

namespace lumetra::processor {

OutputShaper OutputShaper::unchanged() {
  return OutputShaper();
}

OutputShaper OutputShaper::scaled(float scale) {
  OutputShaper shaper;
  shaper.scale_ = scale;
  return shaper;
}

// Keeps a pointer to `gains` without owning it, so the GainFile must outlive the shaper and not be
// moved meanwhile.
OutputShaper OutputShaper::limited(std::uint16_t channels, detail::GainFile& gains,
                                   float safety_scale) {
  OutputShaper shaper;
  shaper.channels_ = channels;
  shaper.gains_ = &gains;
  shaper.scale_ = safety_scale;
  return shaper;
}

// Without this, a second pass would go on reading gains where the previous one stopped.
void OutputShaper::start() {
  if (gains_ != nullptr) {
    gains_->rewind();
  }
}

// The result views either the input or buffer_, so use it before the next call.
std::expected<std::span<const float>, std::error_code> OutputShaper::shape(
    std::span<const float> gained) {
  if (gains_ != nullptr) {
    const std::size_t channels = channels_;
    // Zero channels give zero frames instead of a division by zero.
    const std::size_t frames = channels == 0 ? 0 : gained.size() / channels;
    frame_gains_.resize(frames);
    if (const std::error_code error = gains_->read(frame_gains_)) {
      return std::unexpected(error);
    }
    buffer_.resize(frames * channels);
    // As the limiter computes its output: the gain times the sample, then the safety scale.
    if (scale_ < 1.0f) {
      for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
          const float limited = frame_gains_[i] * gained[i * channels + c];
          buffer_[i * channels + c] = limited * scale_;
        }
      }
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
          buffer_[i * channels + c] = frame_gains_[i] * gained[i * channels + c];
        }
      }
    }
    return std::span<const float>(buffer_);
  }
  if (scale_ == 1.0f) {
    return gained;
  }
  buffer_.resize(gained.size());
  for (std::size_t i = 0; i < gained.size(); ++i) {
    buffer_[i] = gained[i] * scale_;
  }
  return std::span<const float>(buffer_);
}

}  // namespace lumetra::processor
