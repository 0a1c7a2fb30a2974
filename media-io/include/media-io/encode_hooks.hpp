// The progress hook of the external encoder, handed through the output dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace lumetra::media {

// Called after each block written to the FFmpeg child's standard input with the child's
// process id and the total bytes written to it so far. It runs on the thread that produces the
// samples (the caller's of the write).
using EncodeProgressHook = std::function<void(std::uint32_t process_id, std::size_t bytes_written)>;

// Optional; null means no hook.
using EncodeHooks = std::shared_ptr<const EncodeProgressHook>;

}  // namespace lumetra::media
