// How WebKit paints the page. By default it paints through GL; on a machine without a GPU (no
// DRM render node) Mesa's software GL stands in, which compiles every new shader with LLVM and
// rasterises every frame on the CPU while the page's thread waits for it: during an import or a
// batch the page then stops answering for hundreds of milliseconds at a time. There the page is
// painted by WebKit's CPU painter instead, and canvases are drawn without GL.
#pragma once

#include <filesystem>

namespace lumetra::shell {

// Whether `dri_folder` (normally /dev/dri) holds a render node ("renderD128", …).
bool has_gpu_render_node(const std::filesystem::path& dri_folder);

// Chooses WebKit's CPU painter for the web process when `gpu` is false, unless the environment
// already says which painter to use. Must run before the first web view is made.
void choose_page_painter(bool gpu);

}  // namespace lumetra::shell
