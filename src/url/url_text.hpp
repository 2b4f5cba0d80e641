// Text helpers of the URL engine: the URL Standard's percent-encode sets, percent-encoding and
// -decoding, and UTF-8 conversion. Encoding works on UTF-8 bytes: every byte of a non-ASCII code
// point is above U+007E and so is in every set.
#pragma once

#include <string>
#include <string_view>

namespace tulvik::url {

enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `bytes` to `out`, each byte in `set` as "%XX" (upper-case hexadecimal).
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);

// Replaces each "%XX" (two hexadecimal digits) by its byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// `text` with each invalid UTF-8 sequence replaced by U+FFFD, as UTF-8 decoding does.
std::string repair_utf8(std::string_view text);

// The code points of a UTF-8 text (invalid sequences become U+FFFD), and back.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t code_point);

}  // namespace tulvik::url
