/*
 * Converts a decoded frame by treating its sample type and its memory layout separately. A switch
 * on the packed form of the format supplies the scaling for one sample, and a shared loop template
 * handles packed or planar storage. The output is sized once up front and the loops write
 * unchecked, so `channels` must match the frame.
 */
#include "sample_convert.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace lumetra::media {
namespace {

// One plain loop per layout so the compiler can vectorise the packed case; `convert` maps
// one source sample to float.
template <class T, class Convert>
void convert_samples(const AVFrame& frame, int channels, bool planar, float* out, Convert convert) {
  const std::size_t frames = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t count = static_cast<std::size_t>(channels);
  if (!planar) {
    const T* in = reinterpret_cast<const T*>(frame.extended_data[0]);
    const std::size_t total = frames * count;
    for (std::size_t i = 0; i < total; ++i) {
      out[i] = convert(in[i]);
    }
    return;
  }
  for (std::size_t c = 0; c < count; ++c) {
    // extended_data reaches every plane, while AVFrame's data array holds a fixed number of
    // pointers.
    const T* in = reinterpret_cast<const T*>(frame.extended_data[c]);
    float* dst = out + c;
    for (std::size_t i = 0; i < frames; ++i) {
      // Sample i of channel c lands at i × count + c: in stereo, sample 3 of the second channel
      // goes to index 7.
      dst[i * count] = convert(in[i]);
    }
  }
}

}  // namespace

bool interleave_to_float(const AVFrame& frame, int channels, std::vector<float>& out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  out.resize(static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(channels));
  // An empty frame succeeds before its format is even looked at.
  if (out.empty()) {
    return true;
  }
  float* dst = out.data();
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      convert_samples<std::uint8_t>(frame, channels, planar, dst, [](std::uint8_t s) {
        // 0 becomes −1.0, 128 becomes 0.0 and 255 becomes 127/128.
        return static_cast<float>(static_cast<int>(s) - 128) * (1.0f / 128.0f);
      });
      return true;
    case AV_SAMPLE_FMT_S16:
      convert_samples<std::int16_t>(frame, channels, planar, dst, [](std::int16_t s) {
        return static_cast<float>(s) * (1.0f / 32768.0f);
      });
      return true;
    case AV_SAMPLE_FMT_S32:
      convert_samples<std::int32_t>(frame, channels, planar, dst, [](std::int32_t s) {
        // Float keeps 24 significant bits, so the largest input, 2147483647, rounds to exactly
        // 1.0.
        return static_cast<float>(static_cast<double>(s) * (1.0 / 2147483648.0));
      });
      return true;
    case AV_SAMPLE_FMT_S64:
      convert_samples<std::int64_t>(frame, channels, planar, dst, [](std::int64_t s) {
        return static_cast<float>(static_cast<double>(s) * (1.0 / 9223372036854775808.0));
      });
      return true;
    case AV_SAMPLE_FMT_FLT:
      if (!planar) {
        std::memcpy(dst, frame.extended_data[0], out.size() * sizeof(float));
        return true;
      }
      convert_samples<float>(frame, channels, planar, dst, [](float s) { return s; });
      return true;
    case AV_SAMPLE_FMT_DBL:
      convert_samples<double>(frame, channels, planar, dst,
                              [](double s) { return static_cast<float>(s); });
      return true;
    default:
      // Undoes the resize, so a failed call leaves no zeroed or old samples behind.
      out.clear();
      return false;
  }
}

}  // namespace lumetra::media
