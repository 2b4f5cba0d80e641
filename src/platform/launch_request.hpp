// A launch request as it travels from a later launch to the running instance, for the systems'
// implementations of instance_lock.hpp: the working folder, then each argument, each followed by a NUL
// byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/instance_lock.hpp"
#include "support/result.hpp"

namespace tulvik::platform {

// Fails, before anything is sent, for a NUL byte in the request and for a request larger than
// kMaxLaunchRequest.
Result<std::string> encode_launch_request(const LaunchRequest& request);

// None when `bytes` is not an encoded request.
std::optional<LaunchRequest> decode_launch_request(std::string_view bytes);

}  // namespace tulvik::platform
