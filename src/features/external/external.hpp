// `open_external_url`: has the user's default program open a web, mail or telephone link.
#pragma once

#include <nlohmann/json.hpp>

#include "host/command_args.hpp"
#include "support/result.hpp"

namespace tulvik {

class Host;
struct AppState;

// Command task. Argument `url` (text). Only "http:", "https:", "mailto:" and "tel:" links are opened
// (the scheme in any letter case). The host's opener gets the parsed URL's serialisation (its href),
// never the text itself. Answers null, or "open_url failed: …" for a refused or unparsable URL (nothing
// is opened) or with the opener's error text.
Result<Answer> open_external_url(Host& host, AppState& state, const CommandArgs& args);

}  // namespace tulvik
