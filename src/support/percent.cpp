/*
 * Percent-encodes text byte by byte: letters, digits and `-._~` pass through, other bytes become
 * `%` and two uppercase hex digits, and the path form also keeps `/`.
 */
#include "support/percent.hpp"

namespace tulvik {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encode(std::string_view bytes, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // Where char is signed, a byte such as 0xC3 would be negative and `c >> 4` would index before
    // kHex.
    unsigned char c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      // For 0xC3 the halves are 12 and 3, giving "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view bytes) { return encode(bytes, false); }

std::string percent_encode_path(std::string_view bytes) { return encode(bytes, true); }

}  // namespace tulvik
