/*
 * Flattens a launch request into one byte string and splits it again; the functions mirror each
 * other, so empty arguments survive the round trip.
 */
#include "platform/launch_request.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tulvik::platform {

Result<std::string> encode_launch_request(const LaunchRequest& request) {
  std::string bytes = request.cwd + '\0';
  for (const std::string& arg : request.args) bytes += arg + '\0';
  // Two arguments and the folder must give exactly three NULs; a fourth would make decoding split
  // one field in two.
  if (static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\0')) != request.args.size() + 1) {
    return fail("a launch argument holds a NUL byte");
  }
  if (bytes.size() > kMaxLaunchRequest) {
    return fail(fmt::format("the command line is too long to hand over: {} bytes, at most {}", bytes.size(),
                            kMaxLaunchRequest));
  }
  return bytes;
}

std::optional<LaunchRequest> decode_launch_request(std::string_view bytes) {
  // The closing NUL guarantees that each find below succeeds, so `end` is never npos.
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  LaunchRequest request;
  size_t end = bytes.find('\0');
  request.cwd = bytes.substr(0, end);
  for (size_t at = end + 1; at < bytes.size(); at = end + 1) {
    end = bytes.find('\0', at);
    request.args.emplace_back(bytes.substr(at, end - at));
  }
  return request;
}

}  // namespace tulvik::platform
