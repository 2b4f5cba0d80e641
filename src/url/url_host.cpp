// The host parser and serialiser of the URL Standard: IPv6 and IPv4 addresses, opaque hosts and
// domains (IDNA domain to ASCII: UTS 46 non-transitional processing through ICU, then Punycode).
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "url/url.hpp"
#include "url/url_text.hpp"

namespace tulvik::url {

namespace {

Error invalid_url() { return fail("invalid URL"); }

// Answers 0 to 15, or -1 for a non-digit. Callers for smaller radices compare the result with
// their own limit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '%' is not in this set, so an opaque host may keep its percent escapes; the domain check below
// adds it.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The cast to unsigned matters where char is signed: a byte such as 0xC3 would otherwise be
// negative and pass for a control character.
bool is_forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// The result has at least one element, so callers may use back() unchecked: "" gives one empty
// part and "a." gives "a" and "". The parts are views into `s`, which must outlive them unchanged.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser. Values saturate above 2^32 so that callers can reject them by range.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefix is dropped before the digits are read, so "0x" alone leaves no digits and counts as
  // 0. A lone "0" is too short for the octal case and is read as decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : input) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Clamping on every digit keeps the product far below 64 bits however long the input is. The
    // cap of 2^40 is still above every limit parse_ipv4 compares with.
    value = std::min<uint64_t>(value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit),
                               uint64_t{1} << 40);
  }
  return value;
}

// Decides whether a domain must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts, while the empty string does not.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even when they are no valid number: "09" fails as octal, yet a host
  // ending in it must go to parse_ipv4 and be refused there, not pass as a domain.
  if (!last.empty() &&
      std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts. The last part fills all the bytes the earlier ones leave open, so
// "1.2.3" becomes 1.2.0.3.
Result<Host> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid_url();
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return invalid_url();
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid_url();
  }
  // With n parts the last one has 5 - n bytes: four parts give 2^8, three give 2^16, and a single
  // part gives 2^32. The sum below therefore fits in 32 bits.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid_url();
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return Host(static_cast<uint32_t>(address));
}

// Fills `address` from the left, with `piece_index` as the next free slot and `compress` as the
// slot after the "::". The pieces behind "::" are moved to the right end once the whole input is
// read.
Result<Host> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const size_t n = input.size();
  // Reads past the end give -1, which equals no byte, so the lookahead below needs no bounds
  // checks.
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid_url();
    p += 2;
    // "::" takes up one slot itself, which stays zero; `compress` points just behind it.
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return invalid_url();
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros on each side open.
      if (compress) return invalid_url();
      ++p;
      compress = ++piece_index;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 0x10 + static_cast<uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // The digits just read were the first decimal part of an embedded IPv4 address, not a hex
    // piece, so the code steps back and reads them again as decimal.
    if (at(p) == '.') {
      if (length == 0) return invalid_url();
      p -= length;
      // The four bytes need two free slots, so the address may begin at slot 6 at the latest.
      if (piece_index > 6) return invalid_url();
      size_t numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid_url();
          }
        }
        if (!(at(p) >= '0' && at(p) <= '9')) return invalid_url();
        while (at(p) >= '0' && at(p) <= '9') {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "0" is valid and "01" is not.
            return invalid_url();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid_url();
          ++p;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid_url();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails. In "1::" the second colon is
      // still there and the next round takes it as the compression.
      if (at(p) == -1) return invalid_url();
    } else if (at(p) != -1) {
      return invalid_url();
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // The pieces after "::" are swapped to the end, last one first, and zeros come back in their
    // place. For "::1", `compress` is 1 and `piece_index` is 2, so one swap moves the 1 from slot
    // 1 to slot 7.
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid_url();
  }
  return Host(address);
}

// The input is neither decoded nor mapped to lower case. An empty input gives an empty host text.
Result<Host> parse_opaque_host(std::string_view input) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point)) return invalid_url();
  std::string out;
  append_percent_encoded(out, input, EncodeSet::kC0Control);
  return Host(std::move(out));
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_punycode_label(std::string_view domain) {
  for (auto label : split_on_dots(domain)) {
    if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
        (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

// RFC 3492 Punycode of one label's code points (without the "xn--"). Deltas are held to 2^31 - 1, the
// range common Punycode implementations use; a label that needs more has no encoding.
std::optional<std::string> punycode_encode(std::u32string_view label) {
  constexpr uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  constexpr uint64_t kMaxDelta = 0x7FFFFFFF;
  // Computes the bias for the next delta, which sets how soon its digits reach the larger
  // thresholds. The first delta is damped much more strongly than later ones.
  auto adapt = [](uint64_t delta, uint64_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint64_t k = 0;
    for (; delta > ((kBase - kTMin) * kTMax) / 2; k += kBase) delta /= kBase - kTMin;
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  auto digit = [](uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };

  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  // The ASCII code points are copied first, and the '-' that ends them is written only if there
  // are some. For "bücher" `out` is now "bcher-" and `basic` is 5.
  const uint64_t basic = out.size();
  if (basic > 0) out += '-';
  uint64_t n = 0x80, delta = 0, bias = 72;
  // Each round inserts all occurrences of the smallest code point not yet handled. `delta` counts
  // the insertion states skipped since the last output, and the step at the end of the round moves
  // on to the next code point value.
  for (uint64_t handled = basic; handled < label.size(); ++delta, ++n) {
    uint64_t next = UINT64_MAX;
    for (char32_t c : label) {
      if (c >= n) next = std::min<uint64_t>(next, c);
    }
    // Every code point value skipped stands for handled + 1 possible positions. In "bücher" that
    // is (0xFC - 0x80) * 6 = 744, and the "b" before the "ü" makes it 745.
    delta += (next - n) * (handled + 1);
    if (delta > kMaxDelta) return std::nullopt;
    n = next;
    for (char32_t c : label) {
      if (c < n && ++delta > kMaxDelta) return std::nullopt;
      if (c != n) continue;
      uint64_t q = delta;
      for (uint64_t k = kBase;; k += kBase) {
        // The threshold is held between 1 and 26. A digit below it ends the number, so no
        // separator is needed: 745 with bias 72 is written as "kva", giving "bcher-kva".
        const uint64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
  }
  return out;
}

// Domain to ASCII with beStrict false: UTS 46 ToASCII, non-transitional, without the hyphen, STD3
// and DNS length checks. An ASCII domain without punycode labels only needs lower-casing. ICU maps
// and checks the labels (ToUnicode, which also decodes "xn--" labels) and each label that is not
// ASCII is then Punycode-encoded here: ICU's own ToASCII refuses labels longer than 1000 code
// points, a length only the DNS length check may refuse.
Result<std::string> domain_to_ascii(const std::string& domain) {
  if (is_ascii(domain) && !has_punycode_label(domain)) {
    std::string out = domain;
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  // CheckBidi and CheckJoiners on; CheckHyphens and UseSTD3ASCIIRules off, so the errors those
  // checks report are ignored.
  static UIDNA* const uts46 = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The instance is opened once per process, so if that fails, every domain that needs ICU is
  // refused from then on.
  if (uts46 == nullptr) return invalid_url();
  std::string unicode(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uidna_nameToUnicodeUTF8(uts46, domain.data(), static_cast<int32_t>(domain.size()),
                                           unicode.data(), static_cast<int32_t>(unicode.size()), &info,
                                           &status);
  // ICU reports the length it needs, so a second call with exactly that size suffices. The missing
  // room for a terminator is only a warning, which U_FAILURE does not count. `info` is reset so
  // that the first call's errors don't carry over.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    unicode.assign(static_cast<size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToUnicodeUTF8(uts46, domain.data(), static_cast<int32_t>(domain.size()),
                                     unicode.data(), length, &info, &status);
  }
  // A name can be mapped to nothing, for example a lone soft hyphen, so an empty result is refused
  // as well.
  if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0 || length <= 0) {
    return invalid_url();
  }
  unicode.resize(static_cast<size_t>(length));
  // The labels are views into `unicode`, which must not change until the loop is done.
  const std::vector<std::string_view> labels = split_on_dots(unicode);
  std::string output;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) output += '.';
    if (is_ascii(labels[i])) {
      output += labels[i];
      continue;
    }
    auto encoded = punycode_encode(decode_utf8(labels[i]));
    if (!encoded) return invalid_url();
    output += "xn--" + *encoded;
  }
  return output;
}

}  // namespace

// The order of steps matters: percent-decoding, then IDNA mapping, then the forbidden characters,
// then the IPv4 test. Each step must see what the one before it produced.
Result<Host> parse_host(std::string_view input, bool is_opaque) {
  // Brackets are tested before `is_opaque`, so IPv6 addresses work for special and non-special
  // schemes alike. "[]" passes an empty text on, which parse_ipv6 refuses.
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return invalid_url();
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return invalid_url();
  // The repair follows the decoding because escapes such as "%FF" can yield bytes that are not
  // valid UTF-8.
  const std::string domain = repair_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii.take_error();
  // Checked on the ASCII result because decoding can bring in delimiters: "a%2Fb" holds a slash
  // only now.
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) {
    return invalid_url();
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return Host(std::move(*ascii));
}

std::string serialize_host(const Host& host) {
  if (const auto* text = std::get_if<std::string>(&host)) return *text;
  if (const auto* v4 = std::get_if<uint32_t>(&host)) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
      if (!out.empty()) out += '.';
      out += std::to_string((*v4 >> shift) & 0xFF);
    }
    return out;
  }
  const auto& v6 = std::get<Ipv6Address>(host);
  // Compress the first longest run of two or more zero pieces.
  size_t best_start = 8, best_length = 1;
  for (size_t i = 0; i < 8;) {
    if (v6[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && v6[j] == 0) ++j;
    // The strict comparison keeps the first of several equally long runs, and the starting length
    // of 1 leaves a single zero uncompressed. Without a run, `best_start` stays 8, which the
    // output loop never reaches.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // only a run at the start needs both. 1,0,0,0,0,0,0,1 becomes "1:" then ":" then "1".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string piece;
    uint16_t value = v6[i];
    // The digits come out lowest first and are put in front, without leading zeros. The body runs
    // at least once, so a zero piece is written as "0".
    do {
      piece.insert(piece.begin(), kHex[value & 0xF]);
      value = static_cast<uint16_t>(value >> 4);
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace tulvik::url
