/*
 * Turns pattern text into one regular expression per URL component and runs URLs through the
 * resulting list. A constructor string is split into optional components by a state machine over
 * its tokens; process_init merges these with a base URL, and compile fills the gaps with "*" and
 * compiles each text. For matching, a URL or a set of URL parts is reduced to eight strings, which
 * match hands to the regexes by index. The component order, protocol first, is shared by
 * kComponentFields, the plans in compile, the getters and match, so a change to it has to be made
 * in all of them.
 */
#include "url/url_pattern.hpp"

#include <algorithm>
#include <array>

#include "url/url_pattern_syntax.hpp"
#include "url/url_text.hpp"

namespace tulvik::url {

namespace {

using pattern::Options;
using pattern::Token;
using pattern::TokenType;

Error invalid_pattern(std::string_view reason) {
  return fail("invalid pattern: " + std::string(reason));
}

constexpr Options kDefaultOptions{};
// The delimiter is where a plain named group stops: with '.', ":sub.example.com" takes one label
// for "sub", not several.
constexpr Options kHostnameOptions{.delimiter = '.'};
// The prefix lets a '/' before a group belong to that group, so "/books/:id?" also matches
// "/books", with the slash dropped along with the optional group.
constexpr Options kPathnameOptions{.delimiter = '/', .prefix = '/'};

constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws",
                                                             "wss"};

// ---- Canonicalisation of component text ----

Result<std::string> canonicalize_protocol(std::string_view value) {
  // Empty text is returned before parsing, since "://dummy.test" alone has no scheme and would
  // fail.
  if (value.empty()) return std::string();
  auto url = Url::parse(std::string(value) + "://dummy.test");
  if (!url) return invalid_pattern("invalid protocol");
  return url->scheme();
}

Result<std::string> canonicalize_username(std::string_view value) {
  Url url;
  url.set_username(value);
  return url.username();
}

Result<std::string> canonicalize_password(std::string_view value) {
  Url url;
  url.set_password(value);
  return url.password();
}

// The host the URL parser's hostname state gives on a URL with a special scheme, as on
// "https://dummy.invalid/": "/", "\\", "?" and "#" end the host, forbidden code points fail, a
// domain gets its ASCII (IDNA) form.
Result<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url;
  url.set_scheme("https");
  if (!url.parse_from_state(value, UrlState::kHostname)) return invalid_pattern("invalid hostname");
  return url.hostname();
}

// Checks characters only and not the address as a whole, because the text may be just a fixed
// piece of a pattern. "[2001:DB8::1]" gives "[2001:db8::1]"; a '.' or '%' is an error.
Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') return invalid_pattern("invalid IPv6 hostname");
    // Only 'A' to 'F' can reach the conversion, as other capitals have failed the check above; 'A'
    // (65) plus 32 is 'a' (97).
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

// The scheme is set first because the port parser drops a port that is the scheme's default: "443"
// gives "" for "https" but stays "443" for "http".
Result<std::string> canonicalize_port_for(std::string_view value, std::string_view protocol) {
  if (value.empty()) return std::string();
  Url url;
  url.set_scheme(std::string(protocol));
  if (!url.parse_from_state(value, UrlState::kPort)) return invalid_pattern("invalid port");
  return url.port();
}

// Pattern ports are canonicalised without a scheme, so no default port is dropped here; compile
// handles that case before the port text gets this far.
Result<std::string> canonicalize_port(std::string_view value) {
  return canonicalize_port_for(value, "");
}

Result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value[0] == '/';
  // The path parser would put a '/' in front of text that lacks one, which is wrong for a fragment
  // from the middle of a pattern. The added "/-" absorbs this and is cut off afterwards: "b c" is
  // parsed as "/-b c", becomes "/-b%20c" and is returned as "b%20c". The '-' also keeps a fragment
  // such as ".." from being read as a dot segment.
  const std::string modified = (leading_slash ? "" : "/-") + std::string(value);
  Url url;
  url.set_scheme("https");
  if (!url.parse_from_state(modified, UrlState::kPathStart)) return invalid_pattern("invalid pathname");
  std::string result = url.pathname();
  if (leading_slash) return result;
  // Dot segments can climb past the stand-in "/-" and leave less than it behind.
  return result.substr(std::min<size_t>(2, result.size()));
}

Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url;
  // The URL is given an empty opaque path before parsing, so that the text is collected as one
  // string and not split into segments at '/'.
  url.set_opaque_path(std::string());
  if (!url.parse_from_state(value, UrlState::kOpaquePath)) return invalid_pattern("invalid pathname");
  return url.pathname();
}

Result<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  Url url;
  url.set_scheme("https");
  // The query starts out present but empty, as the parser state adds to it and the return below
  // dereferences it. The hash version does the same with the fragment.
  url.set_query(std::string());
  if (!url.parse_from_state(value, UrlState::kQuery)) return invalid_pattern("invalid search");
  return *url.query();
}

Result<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url url;
  url.set_scheme("https");
  url.set_fragment(std::string());
  if (!url.parse_from_state(value, UrlState::kFragment)) return invalid_pattern("invalid hash");
  return *url.fragment();
}

// ---- Compiling components ----

Result<UrlPattern::Component> compile_component(std::string_view input,
                                                pattern::EncodingCallback encode,
                                                const Options& options) {
  // The encode callback is applied to the fixed text while parsing, so both the regex and the
  // pattern string below are built from canonical parts. A parse error is passed on as it is,
  // while a regex error still needs the "invalid pattern" prefix.
  auto parts = pattern::parse_pattern_string(input, options, encode);
  if (!parts) return parts.take_error();
  // The names come in the order of the regex's capture groups; component_result relies on this to
  // pair them by index.
  auto [regexp_text, names] = pattern::generate_regular_expression(*parts, options);
  auto regex = Regex::compile(regexp_text, options.ignore_case);
  if (!regex) return invalid_pattern(regex.error());
  bool has_regexp_groups = false;
  for (const auto& part : *parts) has_regexp_groups |= part.type == pattern::PartType::kRegexp;
  return UrlPattern::Component{pattern::generate_pattern_string(*parts, options),
                               std::move(*regex), std::move(names), has_regexp_groups};
}

// Runs the compiled protocol against each special scheme instead of comparing text, so a pattern
// counts as special if it can match at least one of them. "http{s}?" succeeds at "http", the third
// entry, and "*" at the first. A regex that fails to finish is an error here, not a mismatch.
Result<bool> matches_special_scheme(const UrlPattern::Component& protocol) {
  for (auto scheme : kSpecialSchemes) {
    auto match = protocol.regex.exec(scheme);
    if (!match) return invalid_pattern(match.error());
    if (*match) return true;
  }
  return false;
}

// Recognises a hostname that opens with '[' directly, inside a group ("{[") or escaped ("\[").
// Such text has to avoid the ordinary hostname canonicaliser, which would be given incomplete
// pieces of an address.
bool is_ipv6_hostname_pattern(std::string_view input) {
  if (input.size() < 2) return false;
  return input[0] == '[' || ((input[0] == '{' || input[0] == '\\') && input[1] == '[');
}

// ---- Constructor strings ----

class ConstructorStringParser {
 public:
  explicit ConstructorStringParser(std::u32string input) : input_(std::move(input)) {}

  // Can be called once per object, because the result is moved out and the position fields are not
  // reset.
  Result<UrlPatternInit> run();

 private:
  enum class State { kInit, kProtocol, kAuthority, kUsername, kPassword, kHostname, kPort,
                     kPathname, kSearch, kHash, kDone };

  // An index past the end gives the last token, which lets the look-ahead for "//" read two tokens
  // ahead near the end of the input without a bounds check.
  const Token& safe_token(size_t index) const {
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }
  bool is_non_special_pattern_char(size_t index, char32_t value) const {
    const Token& t = safe_token(index);
    if (t.value.size() != 1 || t.value[0] != value) return false;
    return t.type == TokenType::kChar || t.type == TokenType::kEscapedChar ||
           t.type == TokenType::kInvalidChar;
  }
  bool at(char32_t value) const { return is_non_special_pattern_char(token_index_, value); }
  // Tells a '?' that starts the search from one that makes the preceding item optional. In
  // "/:id?x" it follows a name and is a modifier, so the pathname goes on; in "/a?x" it follows a
  // plain character and the search begins.
  bool is_search_prefix() const {
    if (at('?')) return true;
    const Token& t = tokens_[token_index_];
    if (t.value != U"?") return false;
    if (token_index_ == 0) return true;
    const TokenType previous = safe_token(token_index_ - 1).type;
    return !(previous == TokenType::kName || previous == TokenType::kRegexp ||
             previous == TokenType::kClose || previous == TokenType::kAsterisk);
  }
  bool next_is_authority_slashes() const {
    return is_non_special_pattern_char(token_index_ + 1, '/') &&
           is_non_special_pattern_char(token_index_ + 2, '/');
  }
  // Takes the text from the component's first token up to, but not including, the current one. It
  // has to be called before component_start_ moves. Token indices count code points, hence the cut
  // in the UTF-32 input before encoding.
  std::string make_component_string() const {
    const size_t start = safe_token(component_start_).index;
    const size_t end = tokens_[token_index_].index;
    return encode_utf8(std::u32string_view(input_).substr(start, end - start));
  }
  // Goes back to the start of the component. The increment of 0 cancels the advance at the end of
  // the loop in run, which would otherwise skip the first token.
  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }
  void rewind_and_set_state(State state) {
    rewind();
    state_ = state;
  }
  std::optional<std::string>& field(State state) {
    switch (state) {
      case State::kProtocol: return result_.protocol;
      case State::kUsername: return result_.username;
      case State::kPassword: return result_.password;
      case State::kHostname: return result_.hostname;
      case State::kPort: return result_.port;
      case State::kPathname: return result_.pathname;
      case State::kSearch: return result_.search;
      default: return result_.hash;
    }
  }
  void change_state(State new_state, size_t skip);
  void start_later_component(bool pathname_start);
  Result<void> compute_protocol_matches_special_scheme();
  Result<void> step();

  std::u32string input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  // Both positions are indices into tokens_, not into the text. The increment is reset to 1 for
  // each token and set to 0 by whatever has already placed token_index_ itself.
  size_t component_start_ = 0;
  size_t token_index_ = 0;
  size_t token_increment_ = 1;
  size_t group_depth_ = 0;
  int ipv6_bracket_depth_ = 0;
  bool protocol_matches_special_scheme_ = false;
  State state_ = State::kInit;
};

// Stores the text of the component being left, fills in components that were passed over, and
// starts the new one `skip` tokens further on. kInit and kAuthority store nothing, as they only
// scan ahead to find out which component the text belongs to.
void ConstructorStringParser::change_state(State new_state, size_t skip) {
  if (state_ != State::kInit && state_ != State::kAuthority && state_ != State::kDone) {
    field(state_) = make_component_string();
  }
  if (state_ != State::kInit && new_state != State::kDone) {
    const bool before_hostname = state_ == State::kProtocol || state_ == State::kAuthority ||
                                 state_ == State::kUsername || state_ == State::kPassword;
    const bool before_pathname = before_hostname || state_ == State::kHostname ||
                                 state_ == State::kPort;
    if (before_hostname &&
        (new_state == State::kPort || new_state == State::kPathname ||
         new_state == State::kSearch || new_state == State::kHash) &&
        !result_.hostname) {
      result_.hostname = "";
    }
    if (before_pathname && (new_state == State::kSearch || new_state == State::kHash) &&
        !result_.pathname) {
      result_.pathname = protocol_matches_special_scheme_ ? "/" : "";
    }
    if ((before_pathname || state_ == State::kPathname) && new_state == State::kHash &&
        !result_.search) {
      result_.search = "";
    }
  }
  state_ = new_state;
  token_index_ += skip;
  component_start_ = token_index_;
  // The token at the new position has not been looked at in the new state, so run must not step
  // past it.
  token_increment_ = 0;
}

// After the host: "/" starts the pathname (when `pathname_start`), "?" the search, "#" the hash.
void ConstructorStringParser::start_later_component(bool pathname_start) {
  if (pathname_start) {
    change_state(State::kPathname, 0);
  } else if (is_search_prefix()) {
    change_state(State::kSearch, 1);
  } else if (at('#')) {
    change_state(State::kHash, 1);
  }
}

// Compiles the protocol text early, while parsing is still under way, because a pattern such as
// "http{s}?" cannot be looked up as a plain scheme name. The answer decides whether an authority
// follows and what an omitted pathname defaults to.
Result<void> ConstructorStringParser::compute_protocol_matches_special_scheme() {
  auto component = compile_component(make_component_string(), canonicalize_protocol, kDefaultOptions);
  if (!component) return component.take_error();
  Result<bool> special = matches_special_scheme(*component);
  if (!special) return special.take_error();
  protocol_matches_special_scheme_ = *special;
  return {};
}

Result<UrlPatternInit> ConstructorStringParser::run() {
  auto tokens = pattern::tokenize(input_, pattern::TokenizePolicy::kLenient);
  if (!tokens) return tokens.take_error();
  tokens_ = std::move(*tokens);
  while (token_index_ < tokens_.size()) {
    token_increment_ = 1;
    if (tokens_[token_index_].type == TokenType::kEnd) {
      // The end was reached without a protocol's ':', so the string is relative. It is read again
      // from the start as a hash, search or pathname: "?a=1" gives the search "a=1", and "/foo"
      // the pathname "/foo".
      if (state_ == State::kInit) {
        rewind();
        if (at('#')) {
          change_state(State::kHash, 1);
        } else if (is_search_prefix()) {
          change_state(State::kSearch, 1);
        } else {
          change_state(State::kPathname, 0);
        }
        token_index_ += token_increment_;
        continue;
      }
      // No '@' was found, so the whole scanned text is a hostname, perhaps with a port, and is
      // read again as such.
      if (state_ == State::kAuthority) {
        rewind_and_set_state(State::kHostname);
        token_index_ += token_increment_;
        continue;
      }
      change_state(State::kDone, 0);
      break;
    }
    // Delimiters inside "{...}" do not split components. Tokens are passed over until the depth is
    // back at 0; the closing brace itself goes on to step, where it matches no delimiter.
    if (tokens_[token_index_].type == TokenType::kOpen) {
      ++group_depth_;
      token_index_ += token_increment_;
      continue;
    }
    if (group_depth_ > 0) {
      if (tokens_[token_index_].type == TokenType::kClose) {
        --group_depth_;
      } else {
        token_index_ += token_increment_;
        continue;
      }
    }
    if (auto r = step(); !r) return r.take_error();
    token_index_ += token_increment_;
  }
  if (result_.hostname && !result_.port) result_.port = "";
  return std::move(result_);
}

Result<void> ConstructorStringParser::step() {
  const bool pathname_start = at('/');
  switch (state_) {
    case State::kInit:
      if (at(':')) rewind_and_set_state(State::kProtocol);
      break;
    case State::kProtocol:
      if (at(':')) {
        // Has to run before change_state, which moves the component start that the protocol text
        // is cut from.
        if (auto r = compute_protocol_matches_special_scheme(); !r) return r;
        State next = State::kPathname;
        size_t skip = 1;
        if (next_is_authority_slashes()) {
          next = State::kAuthority;
          // Skips the ':' and both slashes, so that the authority starts at the first token after
          // "://".
          skip = 3;
        } else if (protocol_matches_special_scheme_) {
          next = State::kAuthority;
        }
        change_state(next, skip);
      }
      break;
    case State::kAuthority:
      // Only an '@' shows that the text before it was credentials, so they are read in a second
      // pass. "user:pw@host" is scanned up to '@', then split at ':' into "user" and "pw".
      if (at('@')) {
        rewind_and_set_state(State::kUsername);
      } else if (pathname_start || is_search_prefix() || at('#')) {
        rewind_and_set_state(State::kHostname);
      }
      break;
    case State::kUsername:
      if (at(':')) {
        change_state(State::kPassword, 1);
      } else if (at('@')) {
        change_state(State::kHostname, 1);
      }
      break;
    case State::kPassword:
      if (at('@')) change_state(State::kHostname, 1);
      break;
    case State::kHostname:
      // A ':' inside brackets is part of an address. In "[::1]:80" the depth is 1 for the first
      // two colons and 0 again at the third, which starts the port.
      if (at('[')) {
        ++ipv6_bracket_depth_;
      } else if (at(']')) {
        --ipv6_bracket_depth_;
      } else if (at(':') && ipv6_bracket_depth_ == 0) {
        change_state(State::kPort, 1);
      } else {
        start_later_component(pathname_start);
      }
      break;
    case State::kPort:
      start_later_component(pathname_start);
      break;
    case State::kPathname:
      start_later_component(false);
      break;
    case State::kSearch:
      if (at('#')) change_state(State::kHash, 1);
      break;
    case State::kHash:
    case State::kDone:
      break;
  }
  return {};
}

// ---- Processing a URLPatternInit ----

enum class InitType { kPattern, kUrl };

// Base URL text is literal, so for a pattern its syntax characters are escaped; a base path "/a*b"
// then matches a real '*' and not a wildcard.
std::string process_base_url_string(std::string_view input, InitType type) {
  return type == InitType::kPattern ? pattern::escape_pattern_string(input) : std::string(input);
}

// In a pattern the leading slash can also be escaped ("\/") or open a group ("{/"); in a URL input
// those characters are plain text, so only a real '/' counts.
bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::kUrl) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

using InitField = std::optional<std::string> UrlPatternInit::*;

// The protocol has to come first: process_init walks this table and uses the canonical protocol
// when it reaches the port and the pathname.
constexpr InitField kComponentFields[] = {
    &UrlPatternInit::protocol, &UrlPatternInit::username, &UrlPatternInit::password,
    &UrlPatternInit::hostname, &UrlPatternInit::port,     &UrlPatternInit::pathname,
    &UrlPatternInit::search,   &UrlPatternInit::hash};

// The init's text of one component without the delimiter the API accepts around it: a trailing
// ":" after the protocol, a leading "?" before the search and "#" before the hash.
std::string component_text(InitField field, std::string value) {
  if (field == &UrlPatternInit::protocol && value.ends_with(':')) value.pop_back();
  if (field == &UrlPatternInit::search && value.starts_with('?')) value.erase(0, 1);
  if (field == &UrlPatternInit::hash && value.starts_with('#')) value.erase(0, 1);
  return value;
}

// The canonical form of a URL input's component; the pathname and port depend on the protocol.
Result<std::string> canonicalize_component(InitField field, const std::string& value,
                                           const std::string& protocol) {
  if (field == &UrlPatternInit::protocol) return canonicalize_protocol(value);
  if (field == &UrlPatternInit::username) return canonicalize_username(value);
  if (field == &UrlPatternInit::password) return canonicalize_password(value);
  if (field == &UrlPatternInit::hostname) return canonicalize_hostname(value);
  if (field == &UrlPatternInit::port) return canonicalize_port_for(value, protocol);
  if (field == &UrlPatternInit::pathname) {
    // An empty protocol is treated like a special one, so that a pathname given without a protocol
    // is still normalised as a segmented path.
    const bool special = protocol.empty() || is_special_scheme(protocol);
    return special ? canonicalize_pathname(value) : canonicalize_opaque_pathname(value);
  }
  if (field == &UrlPatternInit::search) return canonicalize_search(value);
  return canonicalize_hash(value);
}

// The result starts from `defaults` (each member present or absent), takes what the base URL
// supplies for the components the init leaves out, then the init's own components, canonicalised
// for URL inputs and kept as written for patterns.
Result<UrlPatternInit> process_init(const UrlPatternInit& init, InitType type,
                                    UrlPatternInit result) {
  std::optional<Url> base;
  if (init.base_url) {
    auto parsed = Url::parse(*init.base_url);
    if (!parsed) return invalid_pattern("invalid base URL");
    base = std::move(*parsed);
    // Each flag includes the ones before it, because a component given by the init cuts off the
    // base for everything more specific. An init with only pathname "b" still takes protocol,
    // hostname and port from the base, but not its search or hash.
    const bool has_protocol = init.protocol.has_value();
    const bool has_host = has_protocol || init.hostname.has_value();
    const bool has_port = has_host || init.port.has_value();
    const bool has_pathname = has_port || init.pathname.has_value();
    const bool has_search = has_pathname || init.search.has_value();
    const bool has_hash = has_search || init.hash.has_value();
    if (!has_protocol) result.protocol = process_base_url_string(base->scheme(), type);
    // Credentials come from the base only for URL inputs. In a pattern they stay absent and end up
    // as "*", so the base's user name does not restrict what matches.
    if (type != InitType::kPattern && !has_port && !init.username) {
      result.username = process_base_url_string(base->username(), type);
    }
    if (type != InitType::kPattern && !has_port && !init.username && !init.password) {
      result.password = process_base_url_string(base->password(), type);
    }
    if (!has_host) result.hostname = process_base_url_string(base->hostname(), type);
    if (!has_port) result.port = base->port();
    if (!has_pathname) result.pathname = process_base_url_string(base->pathname(), type);
    if (!has_search) result.search = process_base_url_string(base->query().value_or(""), type);
    if (!has_hash) result.hash = process_base_url_string(base->fragment().value_or(""), type);
  }
  for (InitField field : kComponentFields) {
    if (!(init.*field)) continue;
    std::string value = component_text(field, *(init.*field));
    // A relative pathname is resolved against the base URL's path.
    if (field == &UrlPatternInit::pathname && base && !base->has_opaque_path() &&
        !is_absolute_pathname(value, type)) {
      const std::string base_path = process_base_url_string(base->pathname(), type);
      const size_t slash = base_path.rfind('/');
      // Keeps the base path up to and including its last slash. For "/a/c" and "b" the slash is at
      // index 2, which keeps "/a/" and gives "/a/b".
      if (slash != std::string::npos) value = base_path.substr(0, slash + 1) + value;
    }
    if (type == InitType::kPattern) {
      result.*field = std::move(value);
      continue;
    }
    // By now result.protocol holds the init's canonical protocol, or else the one from the base or
    // the defaults.
    auto canonical = canonicalize_component(field, value, result.protocol.value_or(""));
    if (!canonical) return canonical.take_error();
    result.*field = std::move(*canonical);
  }
  return result;
}

UrlPatternComponentResult component_result(const UrlPattern::Component& component,
                                           const std::string& input, Regex::Captures captures) {
  UrlPatternComponentResult out;
  out.input = input;
  // Stops at the shorter of the two lists, so neither is read out of range; capture 0 belongs to
  // name 0.
  for (size_t i = 0; i < captures.size() && i < component.group_names.size(); ++i) {
    out.groups.emplace_back(component.group_names[i], std::move(captures[i]));
  }
  return out;
}

}  // namespace

Result<UrlPatternInit> parse_constructor_string(std::string_view input) {
  return ConstructorStringParser(decode_utf8(input)).run();
}

// Fills missing components with "*", then compiles in two rounds, as the pathname's options and
// canonicaliser depend on the compiled protocol. The first error ends the build and no partly
// built pattern is returned.
Result<UrlPattern> UrlPattern::compile(const UrlPatternInit& init, bool ignore_case) {
  auto processed = process_init(init, InitType::kPattern, UrlPatternInit{});
  if (!processed) return processed.take_error();
  UrlPatternInit& p = *processed;
  for (InitField field : kComponentFields) {
    if (!(p.*field)) p.*field = "*";
  }
  struct Plan {
    // A reference into `processed`, which outlives every plan, so the texts must not be replaced
    // while compile_all runs.
    const std::string& text;
    pattern::EncodingCallback encode;
    Options options;
  };
  std::vector<Component> components;
  auto compile_all = [&](std::initializer_list<Plan> plans) -> Result<void> {
    for (const Plan& plan : plans) {
      auto component = compile_component(plan.text, plan.encode, plan.options);
      if (!component) return component.take_error();
      // Components are appended in plan order, which the getters and match depend on.
      components.push_back(std::move(*component));
    }
    return {};
  };
  // The default port of a special scheme is the empty port, as in a parsed URL; the port is
  // compared as written, before canonicalisation.
  const auto port = default_port(*p.protocol);
  if (port && *p.port == std::to_string(*port)) p.port = "";
  const bool ipv6 = is_ipv6_hostname_pattern(*p.hostname);
  auto authority = compile_all({
      {*p.protocol, canonicalize_protocol, kDefaultOptions},
      {*p.username, canonicalize_username, kDefaultOptions},
      {*p.password, canonicalize_password, kDefaultOptions},
      {*p.hostname, ipv6 ? canonicalize_ipv6_hostname : canonicalize_hostname, kHostnameOptions},
      {*p.port, canonicalize_port, kDefaultOptions},
  });
  if (!authority) return authority.take_error();

  Options with_case = kDefaultOptions;
  with_case.ignore_case = ignore_case;
  Options path_options = kPathnameOptions;
  path_options.ignore_case = ignore_case;
  // components[0] is the protocol from the first round. With a non-special protocol the pathname
  // has neither delimiter nor prefix, so a plain named group can run across '/'.
  Result<bool> special = matches_special_scheme(components[0]);
  if (!special) return special.take_error();
  auto rest = compile_all({
      {*p.pathname, *special ? canonicalize_pathname : canonicalize_opaque_pathname,
       *special ? path_options : with_case},
      {*p.search, canonicalize_search, with_case},
      {*p.hash, canonicalize_hash, with_case},
  });
  if (!rest) return rest.take_error();
  return UrlPattern(std::move(components));
}

Result<UrlPattern> UrlPattern::parse(std::string_view input, std::optional<std::string_view> base_url,
                                     bool ignore_case) {
  auto init = parse_constructor_string(input);
  if (!init) return init.take_error();
  // Checked before the base is attached, since the base is what would supply the missing protocol.
  if (!base_url && !init->protocol) return invalid_pattern("a relative pattern needs a base URL");
  if (base_url) init->base_url = std::string(*base_url);
  return compile(*init, ignore_case);
}

bool UrlPattern::has_regexp_groups() const {
  for (const auto& c : components_) {
    if (c.has_regexp_groups) return true;
  }
  return false;
}

bool UrlPattern::test(std::string_view url, std::optional<std::string_view> base) const {
  return exec(url, base).has_value();
}

bool UrlPattern::test(const Url& url) const { return exec(url).has_value(); }

bool UrlPattern::test(const UrlPatternInit& input) const { return exec(input).has_value(); }

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view url,
                                                 std::optional<std::string_view> base) const {
  // Holds the base outside the block that parses it, because the second parse takes a pointer to
  // it.
  std::optional<Url> base_url;
  if (base) {
    auto parsed = Url::parse(*base);
    if (!parsed) return std::nullopt;
    base_url = std::move(*parsed);
  }
  auto parsed = Url::parse(url, base_url ? &*base_url : nullptr);
  if (!parsed) return std::nullopt;
  return exec(*parsed);
}

// An absent query or fragment is matched as empty text, so a URL without '?' matches a search
// pattern that accepts "".
std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
  return match({url.scheme(), url.username(), url.password(), url.hostname(), url.port(),
                url.pathname(), url.query().value_or(""), url.fragment().value_or("")});
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
  // Every component starts as "" so that the dereferences below hold a value even when neither the
  // input nor its base supplies one. Input that cannot be canonicalised counts as no match.
  UrlPatternInit empty{"", "", "", "", "", "", "", "", std::nullopt};
  auto applied = process_init(input, InitType::kUrl, std::move(empty));
  if (!applied) return std::nullopt;
  return match({*applied->protocol, *applied->username, *applied->password, *applied->hostname,
                *applied->port, *applied->pathname, *applied->search, *applied->hash});
}

// Needs one value per component, in component order. All regexes run before any result is built,
// so a mismatch in a late component costs no group copying.
std::optional<UrlPatternResult> UrlPattern::match(const std::vector<std::string>& values) const {
  std::vector<Regex::Captures> captures;
  for (size_t i = 0; i < components_.size(); ++i) {
    auto result = components_[i].regex.exec(values[i]);
    // The outer check covers a regex run that ended in an error and the inner one a plain
    // mismatch; callers see both as no match.
    if (!result || !*result) return std::nullopt;
    captures.push_back(std::move(**result));
  }
  UrlPatternResult out;
  UrlPatternComponentResult* fields[] = {&out.protocol, &out.username, &out.password,
                                         &out.hostname, &out.port,     &out.pathname,
                                         &out.search,   &out.hash};
  for (size_t i = 0; i < components_.size(); ++i) {
    *fields[i] = component_result(components_[i], values[i], std::move(captures[i]));
  }
  return out;
}

}  // namespace tulvik::url
