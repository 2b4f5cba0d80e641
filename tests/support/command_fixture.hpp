// A test fixture for command bodies: the in-memory host and calls through the dispatcher.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_host.hpp"
#include "support/result.hpp"

namespace tulvik::testing {

class CommandTest : public ::testing::Test {
 protected:
  // Invokes `command` through the dispatcher and waits for its answer.
  Result<nlohmann::json> invoke(const std::string& command, nlohmann::json args = nlohmann::json::object());
  // The answer of a call that must succeed (a failure is reported and gives the text "failed").
  nlohmann::json answer(const std::string& command, nlohmann::json args = nlohmann::json::object());
  // The error text of a call that must fail (a success is reported and gives "").
  std::string error(const std::string& command, nlohmann::json args = nlohmann::json::object());

  FakeHost host;
};

}  // namespace tulvik::testing
