// Decoding of a command's arguments from the JSON object the page sent. Every failure is the host's
// argument error: "invalid args `{key}` for command `{command}`: {reason}", the reason of a missing key
// being "command {command} missing required key {key}". Members that a command does not name are ignored.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace tulvik {

// What a command answers the page: JSON whose object members keep the order in which they were added,
// so records are answered in their declaration order.
using Answer = nlohmann::ordered_json;

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::string_view command() const { return command_; }

  // A text argument.
  Result<std::string> text(std::string_view key) const;

  // A record argument, read by `decode` (whose error text becomes the reason).
  template <class T, class Decode>
  Result<T> record(std::string_view key, Decode&& decode) const {
    auto member = value(key);
    if (!member) return member.take_error();
    Result<T> decoded = decode(*member);
    if (!decoded) return invalid(key, decoded.error());
    return decoded;
  }

 private:
  Result<nlohmann::json> value(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace tulvik
