// Files compiled into the program (see resources/CMakeLists.txt).
#pragma once

#include <span>

namespace tulvik::resources {

// The placeholder page "/index.html", Brotli-compressed.
std::span<const unsigned char> index_html_br();

}  // namespace tulvik::resources
