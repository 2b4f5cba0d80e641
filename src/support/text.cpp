/*
 * Formats status and system error texts, and handles UTF-8 at the byte level. The validity check
 * and the lossy copy both walk their input with `sequence_at`, which judges one sequence and says
 * how far to move on; they differ in what they do with an invalid one. The prefix and trimming
 * functions do not validate: they look at byte patterns and return views into the caller's text,
 * which must outlive the result.
 */
#include "support/text.hpp"

#include <system_error>

#include <fmt/format.h>

namespace tulvik {

namespace {

// The standard reason phrases, in the wording that the system's HTTP error texts use.
std::string_view reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// The UTF-8 sequence that starts at `bytes[i]`: its length and whether it is complete and valid. For
// an invalid one the length is that of its longest valid beginning (at least 1 byte): the part that one
// replacement character stands for.
struct Sequence {
  size_t length;
  bool valid;
};

// `i` must lie inside `bytes`. Only the second byte has a range that depends on the lead byte. For
// the bytes E2 82 41 the expected length is 3, 82 fits, but 41 is below 80, so the answer is
// length 2 and invalid, and the next call reads 41 as a plain "A".
Sequence sequence_at(std::string_view bytes, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = at(i);
  if (lead < 0x80) return {1, true};
  size_t length;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // no overlong forms
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    // Continuation bytes (80 to BF) without a lead, and C0, C1 and F5 to FF, which begin no valid
    // sequence.
    return {1, false};
  }
  for (size_t k = 1; k < length; ++k) {
    // `k` is the number of bytes accepted so far and at least 1, so the callers' loops always
    // advance. Input that ends in mid-sequence stops here too. E0 80 gives 1, since 80 is below
    // A0; the 80 is then judged as a second invalid sequence.
    if (i + k >= bytes.size() || at(i + k) < low || at(i + k) > high) return {k, false};
    low = 0x80;
    high = 0xbf;
  }
  return {length, true};
}

}  // namespace

std::string http_status_text(int code) { return fmt::format("{} {}", code, reason_phrase(code)); }

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum);
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    Sequence sequence = sequence_at(bytes, i);
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  // Only a first estimate: a replacement takes 3 bytes, so the text can outgrow it where single
  // bytes are replaced.
  text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    Sequence sequence = sequence_at(bytes, i);
    if (sequence.valid) {
      text.append(bytes.substr(i, sequence.length));
    } else {
      text.append("\xEF\xBF\xBD");  // U+FFFD
    }
    i += sequence.length;
  }
  return text;
}

// Counts code points: each turn takes one byte and the continuation bytes (10xxxxxx) after it, so
// no character of valid UTF-8 is split. For "aéb" and a limit of 2, `end` becomes 1, then 3, and
// the result is "aé".
std::string_view utf8_prefix(std::string_view text, size_t max_chars) {
  size_t end = 0;
  for (size_t chars = 0; chars < max_chars && end < text.size(); ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

namespace {

// The Unicode White_Space characters, in their UTF-8 form.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
    "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
    "\u202f", "\u205f", "\u3000"};

// Gives the length in bytes, 1 to 3, of one white-space character at the front; the 0 for none is
// what ends the loop in `trim_white_space`.
size_t leading_white_space(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Whole sequences are matched, so "à" (C3 A0) keeps its last byte although U+00A0 is C2 A0.
size_t trailing_white_space(std::string_view text) {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

// Text made of white space alone is used up by the first loop and gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  while (size_t n = leading_white_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace tulvik
