// RFC 3339 times on any text. Invariant: a parsed time, written out, reads back as the same instant and
// is then written the same way.
#include <string>

#include "fuzz_support.hpp"
#include "support/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tulvik::fuzz::as_text(data, size);
  auto time = tulvik::parse_rfc3339(text);
  if (!time) return 0;
  std::string written = tulvik::format_rfc3339(*time);
  auto again = tulvik::parse_rfc3339(written);
  tulvik::fuzz::check(again.ok(), "a written time reads back", text, written);
  tulvik::fuzz::check(*again == *time, "a written time reads back as the same instant", text, written);
  tulvik::fuzz::check(tulvik::format_rfc3339(*again) == written, "a time read back is written the same way",
                      text, written);
  return 0;
}
