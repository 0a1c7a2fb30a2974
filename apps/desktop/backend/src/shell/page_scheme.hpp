// Serves the page built into the program (a GResource bundle) at app://localhost/.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace lumetra::shell {

inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kPageOrigin = "app://localhost";
inline constexpr const char* kPageStartUri = "app://localhost/index.html";

// Registers the scheme on the context. `media_origin` (the loopback audio address) is the one
// outside origin the page may load media from.
void register_page_scheme(WebKitWebContext* context, const std::string& media_origin);

// The MIME type the page files are served with, by extension.
const char* page_content_type(const std::string& path);

}  // namespace lumetra::shell
