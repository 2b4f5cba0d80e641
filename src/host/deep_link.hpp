// The deep-link service's reading of a launch's argument list (the program path first). A launch
// carries a link when it has exactly two arguments and the second parses as an absolute URL whose
// scheme, as parsing gives it (in lower case), is one of the configured schemes. The service records
// that link as its current one (answered by "plugin:deep-link|get_current") and, for a second launch,
// raises its open-URL event with it; any other argument list leaves it untouched.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tulvik {

// The link's normalised text, or none.
std::optional<std::string> launch_link(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace tulvik
