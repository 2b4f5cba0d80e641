// The system's own wording of an error number, as the platform layer reports it: "<message> (os error
// N)". Windows words its messages by language and version (and Wine in its own way), so the Windows
// tests ask the system for the text of the number they expect rather than spell it.
#pragma once

#include <string>

namespace tulvik::testing {

std::string system_error_text(unsigned long code);

// Whether this Windows program runs under Wine (never on POSIX), for the few places where Wine does
// what an older Windows did.
bool running_under_wine();

}  // namespace tulvik::testing
