// The program's own content, compiled in Brotli-compressed and served by the host from its own origin.
// The main window loads the web service; it shows a page of its own only when the service cannot be
// reached.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tulvik::config {

struct EmbeddedAssets {
  // Asset path ("/index.html") to its compressed bytes, which stay in constant data.
  std::map<std::string, std::span<const unsigned char>, std::less<>> compressed;

  // The decompressed bytes of the asset at `path`. Fails with "asset {path} not found" for a path
  // without an asset and "asset {path} does not decode: {reason}" for bytes that are not valid Brotli.
  Result<std::string> asset(std::string_view path) const;
};

// The assets compiled into this program: the placeholder "/index.html" and "/unreachable.html".
EmbeddedAssets embedded_assets();

}  // namespace tulvik::config
