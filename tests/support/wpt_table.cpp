/*
 * Reads a JSON table as text and replaces unpaired surrogate escapes before parsing, because
 * nlohmann::json rejects them with a parse error.
 */
#include "support/wpt_table.hpp"

#include <fstream>
#include <sstream>

namespace tulvik::testing {
namespace {

bool surrogate_escape_at(const std::string& text, size_t i, bool high) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
  const unsigned long value = std::stoul(text.substr(i + 2, 4), nullptr, 16);
  return high ? (value >= 0xD800 && value <= 0xDBFF) : (value >= 0xDC00 && value <= 0xDFFF);
}

std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    if (text[i + 1] != 'u') {
      out += text.substr(i, 2);
      i += 2;
      continue;
    }
    // A full pair is twelve characters and is kept whole, before either half can look unpaired.
    if (surrogate_escape_at(text, i, true) && surrogate_escape_at(text, i + 6, false)) {
      out += text.substr(i, 12);
      i += 12;
    } else if (surrogate_escape_at(text, i, true) || surrogate_escape_at(text, i, false)) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out += text.substr(i, 6);
      i += 6;
    }
  }
  return out;
}

}  // namespace

nlohmann::json load_wpt_table(const std::string& name) {
  std::ifstream in(std::string(TULVIK_SOURCE_DIR) + "/tests/data/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

}  // namespace tulvik::testing
