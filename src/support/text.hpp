// Small text helpers shared by the error texts of several modules.
#pragma once

#include <string>
#include <string_view>

namespace tulvik {

// "401 Unauthorized"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string http_status_text(int code);

// "No such file or directory (os error 2)": the system's description and the error number.
std::string os_error_text(int errnum);

// Whether `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid sequence (its longest valid beginning, or one stray byte) replaced
// by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `max_chars` Unicode characters of a UTF-8 text (the whole text when it is shorter).
std::string_view utf8_prefix(std::string_view text, size_t max_chars);

// `text` without the white space (the Unicode White_Space characters) at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace tulvik
