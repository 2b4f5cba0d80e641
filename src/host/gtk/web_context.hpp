// The WebKit context shared by every window: website data kept under the application's folders, and the
// program's own content served under kOwnContentOrigin.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <string>

namespace tulvik::gtk {

// The page bridge, the module that WebKit loads into each web process (page_bridge_extension.cpp).
inline constexpr const char* kPageBridgeFile = "libtulvik-page-bridge.so";

// The folder it is loaded from: lib/tulvik/web-extensions beside the executable's bin/ when the
// program is installed there, else the build tree's web-extensions/.
std::filesystem::path page_bridge_dir();

// `assets` must outlive the context.
WebKitWebContext* create_web_context(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& cache_dir,
                                     const std::map<std::string, std::string>& assets);

}  // namespace tulvik::gtk
