/*
 * Converts between raw bytes, percent-encoded text, UTF-8 and code points. Decoding rests on one
 * strict check of a single UTF-8 sequence: repair_utf8 uses it to find what to replace, and
 * decode_utf8 repairs its input first so that its own loop can do without checks. The encode sets
 * build on each other, with the wider ones calling in_encode_set again for a narrower one. The
 * functions share no state.
 */
#include "url/url_text.hpp"

#include <cstdint>

#include "support/text.hpp"

namespace tulvik::url {

namespace {

// Returns -1 for a character that is no hexadecimal digit, since 0 is a real digit value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t valid_sequence_length(std::string_view s) {
  // Reads the first byte unconditionally, so `s` must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  uint32_t min = 0;
  // C0 and C1 could only start overlong forms of ASCII, and F5 and up would pass U+10FFFF, so
  // neither counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
  // E2 82 AC gives 2, then 0x82, then 0x20AC.
  uint32_t cp = b0 & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past the end of
  // Unicode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool in_encode_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::kQuery:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::kSpecialQuery:
      return in_encode_set(b, EncodeSet::kQuery) || b == '\'';
    case EncodeSet::kPath:
      return in_encode_set(b, EncodeSet::kQuery) || b == '?' || b == '^' || b == '`' || b == '{' ||
             b == '}';
    case EncodeSet::kUserinfo:
      return in_encode_set(b, EncodeSet::kPath) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

// "%" is in none of the sets, so escapes already present in `bytes` pass through and are not
// encoded twice.
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (in_encode_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. Decoded
    // bytes are not scanned again: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string repair_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = valid_sequence_length(text.substr(i));
    if (len > 0) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // A maximal invalid subpart becomes one U+FFFD: the lead byte plus the continuation bytes that
    // could still have belonged to a valid sequence.
    out += "\xEF\xBF\xBD";
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t expected = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
    size_t j = i + 1;
    while (j < text.size() && j < i + expected) {
      const auto b = static_cast<unsigned char>(text[j]);
      if ((b & 0xC0) != 0x80) break;
      // Some lead bytes allow only part of the continuation range as second byte. In E0 80 the 80
      // cannot follow, so each byte gets its own U+FFFD, while the F0 9F of F0 9F 41 share one and
      // "A" survives.
      if (j == i + 1) {
        if (b0 == 0xE0 && b < 0xA0) break;
        if (b0 == 0xED && b > 0x9F) break;
        if (b0 == 0xF0 && b < 0x90) break;
        if (b0 == 0xF4 && b > 0x8F) break;
        if (b0 > 0xF4) break;
      }
      ++j;
    }
    // `j` is at least i + 1, so the loop moves on even when the lead byte stands alone.
    i = j;
  }
  return out;
}

std::u32string decode_utf8(std::string_view input) {
  // After the repair every sequence is complete and valid, so the lead byte alone gives the length
  // and text[i + k] stays in bounds.
  const std::string text = repair_utf8(input);
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b0 : (b0 & (0x3F >> (len - 1)));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

// Picks the shortest form by magnitude: 0x20AC is below 0x10000 and becomes E2 82 AC. `cp` is
// expected to be a valid code point other than a surrogate; it is not checked here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

}  // namespace tulvik::url
