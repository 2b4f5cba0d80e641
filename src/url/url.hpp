// The WHATWG URL: the basic URL parser (special and non-special schemes, IDNA host names through
// ICU's UTS 46 processing, IPv4 and IPv6 addresses, opaque hosts and paths, dot-segment removal, relative resolution
// against a base) and the URL serialiser.
//
// `Url::parse` answers a URL record or "invalid URL". The getters answer what the URL Standard's API
// (the `URL` interface of a web page) answers for the same URL: `protocol()` is "https:", `search()`
// is "" or "?query", `hash()` is "" or "#fragment", `origin()` is "null" for an opaque origin.
// The record getters (`scheme()`, `query()`, …) answer the record's own members for code that works
// on the record, such as URL patterns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace tulvik::url {

// The states of the basic URL parser that a caller may start it in (the "state override").
enum class UrlState {
  kSchemeStart,
  kHostname,
  kPort,
  kPathStart,
  kOpaquePath,
  kQuery,
  kFragment,
};

// A parsed host: a domain or opaque host (its serialised text), an IPv4 or an IPv6 address, or
// the empty host of file URLs.
using Ipv6Address = std::array<uint16_t, 8>;
using Host = std::variant<std::string, uint32_t, Ipv6Address>;

class Url {
 public:
  // Parses `input` (UTF-8; invalid sequences count as U+FFFD), relative to `base` when given.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // Runs the basic URL parser over `input` on this record, starting in `state` (the URL Standard's
  // state override). On failure the record may be partly changed; callers use a scratch record.
  Result<void> parse_from_state(std::string_view input, UrlState state);

  // The URL Standard's API values.
  std::string href() const;
  std::string protocol() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;
  std::string hostname() const;
  std::string port() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
  std::string origin() const;

  // The record's own members.
  const std::string& scheme() const { return scheme_; }
  bool has_host() const { return host_.has_value(); }
  std::optional<uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;

  // Record setters used by callers that build a record by hand (URL patterns canonicalise pattern
  // text this way). The username and password are percent-encoded with the userinfo set.
  void set_scheme(std::string scheme) { scheme_ = std::move(scheme); }
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  void set_opaque_path(std::string path) { opaque_path_ = std::move(path); }
  void set_query(std::optional<std::string> query) { query_ = std::move(query); }
  void set_fragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }

 private:
  friend class UrlParser;

  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
  void shorten_path();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Whether `scheme` is one of the special schemes (ftp, file, http, https, ws, wss).
bool is_special_scheme(std::string_view scheme);

// The default port of a special scheme; none for file and for other schemes.
std::optional<uint16_t> default_port(std::string_view scheme);

// The URL Standard's host parser: `[...]` as IPv6, an opaque host when `is_opaque`, otherwise a
// domain (percent-decoded, IDNA domain to ASCII) or an IPv4 address. Answers "invalid URL" on failure.
Result<Host> parse_host(std::string_view input, bool is_opaque);

// The host serialiser: dotted IPv4, bracketed and compressed IPv6, or the text itself.
std::string serialize_host(const Host& host);

}  // namespace tulvik::url
