// The WebKit context shared by every window: website data kept under the application's folders, and the
// program's own content served under kOwnContentOrigin.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <string>

namespace tulvik::gtk {

// `assets` must outlive the context.
WebKitWebContext* create_web_context(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& cache_dir,
                                     const std::map<std::string, std::string>& assets);

}  // namespace tulvik::gtk
