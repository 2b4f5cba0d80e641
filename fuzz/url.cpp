// The URL parser on any text: alone, against a base URL of each kind (special with credentials and
// port, file, non-special hierarchical, opaque path), and as a host, domain and opaque. Invariant: a
// parsed URL's serialisation parses again, to the same serialisation.
#include <array>
#include <string>

#include "fuzz_support.hpp"
#include "url/url.hpp"

namespace {

using tulvik::url::Url;

const std::array<Url, 4>& bases() {
  static const std::array<Url, 4> kBases = {
      *Url::parse("https://user:pass@example.org:8080/a/b/c?q#f"),
      *Url::parse("file:///C:/dir/file"),
      *Url::parse("sc://host/a/b"),
      *Url::parse("sc:opaque?q"),
  };
  return kBases;
}

void check_parsed(const Url& url) {
  std::string href = url.href();
  (void)url.origin();
  (void)url.host();
  auto again = Url::parse(href);
  tulvik::fuzz::check(again.ok(), "a URL's serialisation parses", href);
  tulvik::fuzz::check(again->href() == href, "a URL's serialisation parses to itself", href, again->href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tulvik::fuzz::as_text(data, size);
  if (auto url = Url::parse(text)) check_parsed(*url);
  for (const Url& base : bases()) {
    if (auto url = Url::parse(text, &base)) check_parsed(*url);
  }
  for (bool opaque : {false, true}) {
    if (auto host = tulvik::url::parse_host(text, opaque)) (void)tulvik::url::serialize_host(*host);
  }
  return 0;
}
