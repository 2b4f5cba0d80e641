/*
 * Looks up a compiled-in page by its path and decompresses it afresh on each request.
 * `embedded_assets` fills the map with views of the Brotli data, `asset` finds the entry and hands
 * its bytes to `brotli_decode`, and a failure comes back as an error text that names the path.
 */
#include "config/embedded_assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <memory>

#include "resources/embedded.hpp"

namespace tulvik::config {

namespace {

Result<std::string> brotli_decode(std::span<const unsigned char> input) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail("out of memory");
  std::string output;
  size_t available_in = input.size();
  const uint8_t* next_in = input.data();
  for (;;) {
    uint8_t buffer[4096];
    size_t available_out = sizeof(buffer);
    uint8_t* next_out = buffer;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // What was written is the buffer less the space still free: with 1000 bytes free, 3096 are
    // appended. This comes before the look at the result, because the last pass can deliver bytes
    // together with SUCCESS.
    output.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return fail("trailing bytes after the stream");
        return output;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The first call was already given the whole input, so a wish for more means that the
        // stream is cut short.
        return fail("truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

}  // namespace

Result<std::string> EmbeddedAssets::asset(std::string_view path) const {
  auto it = compressed.find(path);
  if (it == compressed.end()) return fail(fmt::format("asset {} not found", path));
  Result<std::string> bytes = brotli_decode(it->second);
  if (!bytes) return context(fmt::format("asset {} does not decode", path), bytes.error());
  return bytes;
}

EmbeddedAssets embedded_assets() {
  EmbeddedAssets assets;
  assets.compressed.emplace("/index.html", resources::index_html_br());
  assets.compressed.emplace("/unreachable.html", resources::unreachable_html_br());
  return assets;
}

}  // namespace tulvik::config
