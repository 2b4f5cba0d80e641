// Percent-encoding: every byte except ASCII letters, digits and "-", ".", "_", "~" becomes "%XX" with
// upper-case hexadecimal digits. The path form also keeps "/".
#pragma once

#include <string>
#include <string_view>

namespace tulvik {

std::string percent_encode(std::string_view bytes);
std::string percent_encode_path(std::string_view bytes);

}  // namespace tulvik
