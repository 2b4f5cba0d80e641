// The WebKit context shared by every window: website data kept under the application's folders, and the
// program's own content served under kOwnContentOrigin.
//
// A test build (TULVIK_TEST_BUILD) also reads TULVIK_TEST_PROXY (an http proxy for every request of the
// web views), TULVIK_TEST_CERT (a PEM certificate) and TULVIK_TEST_CERT_HOSTS (comma-separated hosts for
// which that certificate is trusted). The product build reads none of them.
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
