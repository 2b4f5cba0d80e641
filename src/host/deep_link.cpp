/*
 * Picks a launch's deep link out of its arguments; the count check comes first, so the second
 * argument exists when it is parsed.
 */
#include "host/deep_link.hpp"

#include <algorithm>

#include "url/url.hpp"

namespace tulvik {

std::optional<std::string> launch_link(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  Result<url::Url> url = url::Url::parse(args[1]);
  if (!url || std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) return std::nullopt;
  return url->href();
}

}  // namespace tulvik
