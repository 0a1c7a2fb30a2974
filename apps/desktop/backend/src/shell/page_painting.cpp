#include "page_painting.hpp"

#include <glib.h>

#include <string>
#include <system_error>

namespace lumetra::shell {
namespace {

// Read by the web process when it starts.
constexpr const char* kCpuPainterVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

}  // namespace

bool has_gpu_render_node(const std::filesystem::path& dri_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dri_folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) {
      return true;
    }
  }
  return false;
}

void choose_page_painter(bool gpu) {
  if (!gpu) {
    // Does not overwrite a value the user set.
    g_setenv(kCpuPainterVariable, "1", FALSE);
  }
}

}  // namespace lumetra::shell
