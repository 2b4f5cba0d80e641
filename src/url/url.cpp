/*
 * Parses URL text into the fields of a Url and writes those fields back as text. `Url::parse` runs
 * the state machine over a whole input, with an optional base for relative references;
 * `parse_from_state` starts it at a chosen state to change one part of an existing URL. Each state
 * method gets one byte, or the end marker, collects text in a shared buffer and may move the
 * shared pointer back so that the next state sees the same byte again. The getters at the end
 * build their text from the stored fields, which are already percent-encoded.
 */
#include "url/url.hpp"

#include <algorithm>

#include "url/url_text.hpp"

namespace tulvik::url {

namespace {

// Input bytes are passed on as 0 to 255, so -1 cannot be mistaken for one of them.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Stricter than `is_windows_drive_letter`: "C|" is accepted in input, but a stored path has "C:".
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The letter must stand alone as a segment: "C:" and "C|/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is lowered, so `b` must already be in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == y; });
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The cast matters where `char` is signed: bytes from 0x80 up would be negative and count as
// blanks.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

Error invalid_url() { return fail("invalid URL"); }

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

// "file" has no default although it is special, and neither have the schemes that are not special.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// The basic URL parser: a state machine over the bytes of the input, one state per method.
class UrlParser {
 public:
  UrlParser(std::string_view input, Url& url, const Url* base, std::optional<UrlState> override)
      : input_(input), url_(url), base_(base), override_(override) {}

  Result<void> run();

 private:
  // Wider than the public UrlState, since most of these states make sense only after an earlier
  // one has run.
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kHostname,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };
  // What a state step asks of the loop: go on, stop with success, or stop with failure.
  enum class Step { kNext, kDone, kFail };

  static State initial_state(UrlState state);
  Step step(int c);
  Step scheme_start(int c);
  Step scheme(int c);
  Step no_scheme(int c);
  Step relative(int c);
  Step relative_slash(int c);
  Step authority(int c);
  Step host(int c);
  Step port(int c);
  Step file(int c);
  Step file_slash(int c);
  Step file_host(int c);
  Step path_start(int c);
  Step path(int c);
  Step opaque_path(int c);
  Step query(int c);

  // The bytes after the current one, for looking ahead; empty on the last byte and at the end
  // marker.
  std::string_view remaining() const {
    const size_t next = static_cast<size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  // Starts at the current byte itself. The pointer must lie between 0 and the input size, which
  // holds inside a step.
  std::string_view from_pointer() const { return std::string_view(input_).substr(pointer_); }
  // "?" starts the query and "#" the fragment; answers whether `c` was one of them.
  bool start_query_or_fragment(int c) {
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::kQuery;
      return true;
    }
    if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::kFragment;
      return true;
    }
    return false;
  }
  bool special() const { return url_.is_special(); }
  // Needs a base. The states that call it are reached only after `no_scheme` or `scheme` has
  // checked for one.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // An own copy, because `run` repairs, trims and filters the text before reading it.
  std::string input_;
  // Written while the parse goes on, so after a failure it can hold a half-read URL; `Url::parse`
  // drops it in that case.
  Url& url_;
  const Url* base_;
  std::optional<UrlState> override_;
  State state_ = State::kSchemeStart;
  // Text of the part being read. A state that hands over to another normally empties it; the
  // drive-letter case in `file_host` keeps it on purpose.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  // Signed, because a step may set it to -1 so that the loop's increment lands on the first byte.
  ptrdiff_t pointer_ = 0;
};

UrlParser::State UrlParser::initial_state(UrlState state) {
  switch (state) {
    case UrlState::kSchemeStart: return State::kSchemeStart;
    case UrlState::kHostname: return State::kHostname;
    case UrlState::kPort: return State::kPort;
    case UrlState::kPathStart: return State::kPathStart;
    case UrlState::kOpaquePath: return State::kOpaquePath;
    case UrlState::kQuery: return State::kQuery;
    case UrlState::kFragment: return State::kFragment;
  }
  return State::kSchemeStart;
}

Result<void> UrlParser::run() {
  input_ = repair_utf8(input_);
  // Blanks at the ends are dropped only from a whole URL; with an override they are part of the
  // value being set.
  if (!override_) {
    const auto first = std::find_if_not(input_.begin(), input_.end(), is_c0_or_space);
    // `base()` of the reverse iterator points one past the last kept byte. For input of blanks
    // alone, `first` is the end and `last` the beginning, so the test below yields an empty
    // string.
    const auto last = std::find_if_not(input_.rbegin(), input_.rend(), is_c0_or_space).base();
    input_ = first < last ? std::string(first, last) : std::string();
  }
  std::erase_if(input_, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  state_ = override_ ? initial_state(*override_) : State::kSchemeStart;

  for (pointer_ = 0;; ++pointer_) {
    const bool at_end = pointer_ >= static_cast<ptrdiff_t>(input_.size());
    const int c = at_end ? kEof : static_cast<unsigned char>(input_[pointer_]);
    const Step result = step(c);
    if (result == Step::kFail) return invalid_url();
    if (result == Step::kDone) return {};
    // The end marker is given to a state as well, so that it can finish its buffer. A state that
    // steps back at the end makes this test false, and the next state gets the end marker in its
    // turn.
    if (pointer_ >= static_cast<ptrdiff_t>(input_.size())) return {};
  }
}

UrlParser::Step UrlParser::step(int c) {
  switch (state_) {
    case State::kSchemeStart: return scheme_start(c);
    case State::kScheme: return scheme(c);
    case State::kNoScheme: return no_scheme(c);
    case State::kSpecialRelativeOrAuthority:
      if (c == '/' && remaining().starts_with('/')) {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::kRelative;
        --pointer_;
      }
      return Step::kNext;
    case State::kPathOrAuthority:
      if (c == '/') {
        state_ = State::kAuthority;
      } else {
        state_ = State::kPath;
        --pointer_;
      }
      return Step::kNext;
    case State::kRelative: return relative(c);
    case State::kRelativeSlash: return relative_slash(c);
    case State::kSpecialAuthoritySlashes:
      // The slashes after a special scheme are optional here: "http:h" steps back and goes on to
      // read "h" as the authority.
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining().starts_with('/')) {
        ++pointer_;
      } else {
        --pointer_;
      }
      return Step::kNext;
    case State::kSpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::kAuthority;
        --pointer_;
      }
      return Step::kNext;
    case State::kAuthority: return authority(c);
    case State::kHost:
    case State::kHostname: return host(c);
    case State::kPort: return port(c);
    case State::kFile: return file(c);
    case State::kFileSlash: return file_slash(c);
    case State::kFileHost: return file_host(c);
    case State::kPathStart: return path_start(c);
    case State::kPath: return path(c);
    case State::kOpaquePath: return opaque_path(c);
    case State::kQuery: return query(c);
    case State::kFragment:
      if (c != kEof) {
        const char byte = static_cast<char>(c);
        // The fragment must already be present, since it is dereferenced and appended to. The
        // states that lead here set it to an empty string first.
        append_percent_encoded(*url_.fragment_, std::string_view(&byte, 1), EncodeSet::kFragment);
      }
      return Step::kNext;
  }
  return Step::kFail;
}

UrlParser::Step UrlParser::scheme_start(int c) {
  if (is_alpha(c)) {
    buffer_ += to_lower(static_cast<char>(c));
    state_ = State::kScheme;
    return Step::kNext;
  }
  if (override_) return Step::kFail;
  state_ = State::kNoScheme;
  --pointer_;
  return Step::kNext;
}

UrlParser::Step UrlParser::scheme(int c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_ += to_lower(static_cast<char>(c));
    return Step::kNext;
  }
  // Not a scheme after all, so the input is read again from its first byte as a relative
  // reference.
  if (c != ':') {
    if (override_) return Step::kFail;
    buffer_.clear();
    state_ = State::kNoScheme;
    pointer_ = -1;
    return Step::kNext;
  }
  if (override_) {
    // These three cases end with success but leave the URL as it was: a change between special and
    // other schemes, "file" for a URL with credentials or a port, and a new scheme for a file URL
    // with an empty host.
    if (url_.is_special() != is_special_scheme(buffer_)) return Step::kDone;
    if ((url_.includes_credentials() || url_.port_) && buffer_ == "file") return Step::kDone;
    if (url_.scheme_ == "file" && url_.host_ == Host(std::string())) return Step::kDone;
  }
  url_.scheme_ = std::move(buffer_);
  buffer_.clear();
  if (override_) {
    // The stored port may be the default of the new scheme: 443 kept from "http" is dropped when
    // the scheme becomes "https".
    if (url_.port_ && url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
    return Step::kDone;
  }
  if (url_.scheme_ == "file") {
    state_ = State::kFile;
  } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
    state_ = State::kSpecialRelativeOrAuthority;
  } else if (special()) {
    state_ = State::kSpecialAuthoritySlashes;
  } else if (remaining().starts_with('/')) {
    // The "/" just seen ahead is skipped, so the next state looks at the byte after it and a
    // second "/" means an authority.
    state_ = State::kPathOrAuthority;
    ++pointer_;
  } else {
    url_.opaque_path_ = std::string();
    state_ = State::kOpaquePath;
  }
  return Step::kNext;
}

UrlParser::Step UrlParser::no_scheme(int c) {
  // An opaque path has no segments to resolve against, so such a base accepts nothing but a
  // fragment: "#f" against "mailto:x" gives "mailto:x#f".
  if (!base_ || (base_->has_opaque_path() && c != '#')) return Step::kFail;
  if (base_->has_opaque_path()) {
    url_.scheme_ = base_->scheme_;
    url_.path_ = base_->path_;
    url_.opaque_path_ = base_->opaque_path_;
    url_.query_ = base_->query_;
    url_.fragment_ = std::string();
    state_ = State::kFragment;
    return Step::kNext;
  }
  state_ = base_->scheme_ != "file" ? State::kRelative : State::kFile;
  --pointer_;
  return Step::kNext;
}

UrlParser::Step UrlParser::relative(int c) {
  // Comes first because `special()` below depends on the scheme.
  url_.scheme_ = base_->scheme_;
  if (c == '/' || (special() && c == '\\')) {
    state_ = State::kRelativeSlash;
    return Step::kNext;
  }
  copy_authority_from_base();
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  // An empty reference keeps the base's path and query, "?" replaces the query, and "#" keeps
  // both. Other text replaces the last segment: "c" against "/a/b?q" shortens the path to "/a" and
  // gives "/a/c".
  if (!start_query_or_fragment(c) && c != kEof) {
    url_.query_.reset();
    url_.shorten_path();
    state_ = State::kPath;
    --pointer_;
  }
  return Step::kNext;
}

UrlParser::Step UrlParser::relative_slash(int c) {
  if (special() && (c == '/' || c == '\\')) {
    state_ = State::kSpecialAuthorityIgnoreSlashes;
  } else if (c == '/') {
    state_ = State::kAuthority;
  } else {
    // A single slash keeps the base's authority but not its path, which starts empty.
    copy_authority_from_base();
    state_ = State::kPath;
    --pointer_;
  }
  return Step::kNext;
}

UrlParser::Step UrlParser::authority(int c) {
  if (c == '@') {
    // An earlier "@" turned out to belong to the credentials, so it is put back in escaped form
    // before the text that followed it.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (char b : buffer_) {
      // The first ":" of all the credentials divides user name from password; later ones are part
      // of the password.
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                             std::string_view(&b, 1), EncodeSet::kUserinfo);
    }
    buffer_.clear();
    return Step::kNext;
  }
  if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    if (at_sign_seen_ && buffer_.empty()) return Step::kFail;
    pointer_ -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::kHost;
    return Step::kNext;
  }
  buffer_ += static_cast<char>(c);
  return Step::kNext;
}

UrlParser::Step UrlParser::host(int c) {
  if (override_ && url_.scheme_ == "file") {
    --pointer_;
    state_ = State::kFileHost;
    return Step::kNext;
  }
  // Inside brackets a ":" belongs to an IPv6 address and does not start the port.
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return Step::kFail;
    if (override_ == UrlState::kHostname) return Step::kFail;
    auto parsed = parse_host(buffer_, !special());
    if (!parsed) return Step::kFail;
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    state_ = State::kPort;
    return Step::kNext;
  }
  if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    // Steps back so that the path start sees the delimiter itself.
    --pointer_;
    if (special() && buffer_.empty()) return Step::kFail;
    // Credentials or a port need a host to belong to, so it cannot be emptied while they are set.
    if (override_ && buffer_.empty() && (url_.includes_credentials() || url_.port_)) {
      return Step::kFail;
    }
    auto parsed = parse_host(buffer_, !special());
    if (!parsed) return Step::kFail;
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    state_ = State::kPathStart;
    return override_ ? Step::kDone : Step::kNext;
  }
  if (c == '[') inside_brackets_ = true;
  if (c == ']') inside_brackets_ = false;
  buffer_ += static_cast<char>(c);
  return Step::kNext;
}

UrlParser::Step UrlParser::port(int c) {
  if (is_digit(c)) {
    buffer_ += static_cast<char>(c);
    return Step::kNext;
  }
  // With an override any other byte ends the number, so "8080abc" sets port 8080; in a whole URL
  // it is a failure.
  if (!(c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || override_)) {
    return Step::kFail;
  }
  if (!buffer_.empty()) {
    uint32_t value = 0;
    for (char d : buffer_) {
      value = value * 10 + static_cast<uint32_t>(d - '0');
      // Tested after each digit, so the next step reaches at most 655359 and cannot overflow,
      // however many digits follow.
      if (value > 65535) return Step::kFail;
    }
    const auto port = static_cast<uint16_t>(value);
    url_.port_ = port == default_port(url_.scheme_) ? std::nullopt : std::optional<uint16_t>(port);
    buffer_.clear();
    if (override_) return Step::kDone;
  }
  if (override_) return Step::kFail;
  state_ = State::kPathStart;
  --pointer_;
  return Step::kNext;
}

UrlParser::Step UrlParser::file(int c) {
  url_.scheme_ = "file";
  url_.host_ = std::string();
  if (c == '/' || c == '\\') {
    state_ = State::kFileSlash;
    return Step::kNext;
  }
  if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (!start_query_or_fragment(c) && c != kEof) {
      url_.query_.reset();
      // A reference that names a drive, such as "C|/x", replaces the base's whole path rather than
      // its last segment.
      if (!starts_with_windows_drive_letter(from_pointer())) {
        url_.shorten_path();
      } else {
        url_.path_.clear();
      }
      state_ = State::kPath;
      --pointer_;
    }
    return Step::kNext;
  }
  state_ = State::kPath;
  --pointer_;
  return Step::kNext;
}

UrlParser::Step UrlParser::file_slash(int c) {
  if (c == '/' || c == '\\') {
    state_ = State::kFileHost;
    return Step::kNext;
  }
  if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
        is_normalized_windows_drive_letter(base_->path_[0])) {
      url_.path_.push_back(base_->path_[0]);
    }
  }
  state_ = State::kPath;
  --pointer_;
  return Step::kNext;
}

UrlParser::Step UrlParser::file_host(int c) {
  if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
    buffer_ += static_cast<char>(c);
    return Step::kNext;
  }
  --pointer_;
  if (!override_ && is_windows_drive_letter(buffer_)) {
    state_ = State::kPath;
    return Step::kNext;
  }
  if (buffer_.empty()) {
    url_.host_ = std::string();
  } else {
    auto parsed = parse_host(buffer_, !special());
    if (!parsed) return Step::kFail;
    if (*parsed == Host(std::string("localhost"))) *parsed = std::string();
    url_.host_ = std::move(*parsed);
    buffer_.clear();
  }
  if (override_) return Step::kDone;
  state_ = State::kPathStart;
  return Step::kNext;
}

UrlParser::Step UrlParser::path_start(int c) {
  if (special()) {
    state_ = State::kPath;
    if (c != '/' && c != '\\') --pointer_;
  } else if (!override_ && start_query_or_fragment(c)) {
    return Step::kNext;
  } else if (c != kEof) {
    state_ = State::kPath;
    if (c != '/') --pointer_;
  } else if (override_ && !url_.host_) {
    url_.path_.emplace_back();
  }
  return Step::kNext;
}

UrlParser::Step UrlParser::path(int c) {
  const bool slash = c == '/' || (special() && c == '\\');
  // With an override, "?" and "#" do not end the path but are data of the segment.
  if (!(c == kEof || slash || (!override_ && (c == '?' || c == '#')))) {
    const char byte = static_cast<char>(c);
    append_percent_encoded(buffer_, std::string_view(&byte, 1), EncodeSet::kPath);
    return Step::kNext;
  }
  // The dots are applied to the stored segments at once: "/a/b/../c" drops "b" and gives "/a/c".
  // If no slash follows, an empty segment keeps the final slash: "/a/b/.." gives "/a/".
  if (is_double_dot(buffer_)) {
    url_.shorten_path();
    if (!slash) url_.path_.emplace_back();
  } else if (is_single_dot(buffer_)) {
    if (!slash) url_.path_.emplace_back();
  } else {
    // Only the first segment of a file URL can be a drive; "C|" is stored as "C:", the form that
    // `shorten_path` protects.
    if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
      buffer_[1] = ':';
    }
    url_.path_.push_back(std::move(buffer_));
  }
  buffer_.clear();
  start_query_or_fragment(c);
  return Step::kNext;
}

// A space right before the query or fragment is written "%20", so that the serialised URL still ends
// its path with it when read again.
UrlParser::Step UrlParser::opaque_path(int c) {
  if (start_query_or_fragment(c)) return Step::kNext;
  // Of several blanks in a row only the last is escaped, since the look-ahead covers one byte.
  if (c == ' ' && (remaining().starts_with('?') || remaining().starts_with('#'))) {
    *url_.opaque_path_ += "%20";
  } else if (c != kEof) {
    const char byte = static_cast<char>(c);
    append_percent_encoded(*url_.opaque_path_, std::string_view(&byte, 1), EncodeSet::kC0Control);
  }
  return Step::kNext;
}

UrlParser::Step UrlParser::query(int c) {
  // The query is encoded in one go at its end. With an override "#" does not end it and stays in
  // the buffer.
  if ((!override_ && c == '#') || c == kEof) {
    append_percent_encoded(*url_.query_, buffer_,
                           special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    buffer_.clear();
    if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::kFragment;
    }
    return Step::kNext;
  }
  buffer_ += static_cast<char>(c);
  return Step::kNext;
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  auto parsed = UrlParser(input, url, base, std::nullopt).run();
  if (!parsed) return parsed.take_error();
  return url;
}

// Changes this URL in place, without a base. The states for query, fragment and opaque path append
// to their field, so it must be present, and empty if the old text is to go. A failing step
// returns before it has written to the URL.
Result<void> Url::parse_from_state(std::string_view input, UrlState state) {
  return UrlParser(input, *this, nullptr, state).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

void Url::set_username(std::string_view value) {
  username_.clear();
  append_percent_encoded(username_, value, EncodeSet::kUserinfo);
}

void Url::set_password(std::string_view value) {
  password_.clear();
  append_percent_encoded(password_, value, EncodeSet::kUserinfo);
}

void Url::shorten_path() {
  if (scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) return;
  if (!path_.empty()) path_.pop_back();
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    // `host()` includes the port, unlike `hostname()`.
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += pathname();
  // An empty query still writes its "?" here, while `search()` gives an empty string for it; the
  // fragment and `hash()` differ in the same way.
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return std::string();
  std::string out = serialize_host(*host_);
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::hostname() const { return host_ ? serialize_host(*host_) : std::string(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) out += "/" + segment;
  return out;
}

std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    return scheme_ + "://" + host();
  }
  return "null";
}

}  // namespace tulvik::url
