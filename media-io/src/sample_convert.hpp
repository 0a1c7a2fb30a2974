// Conversion of decoded FFmpeg frames to interleaved 32-bit float. Private to media-io.
#pragma once

#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace lumetra::media {

// Writes frame->nb_samples × channels interleaved samples into `out` (resized, capacity
// reused), full scale ±1.0: integers are divided by 2^(bits−1) (unsigned 8-bit centred on
// 128 first), floats are copied, doubles narrowed. `channels` is the frame's channel count.
// False when the frame's sample format is none of FFmpeg's packed or planar u8, s16, s32,
// s64, flt and dbl.
bool interleave_to_float(const AVFrame& frame, int channels, std::vector<float>& out);

}  // namespace lumetra::media
