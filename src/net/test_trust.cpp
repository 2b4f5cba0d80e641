/*
 * Keeps one process-wide CA file path behind a mutex, so that threads can replace it or copy it
 * out.
 */
#include "net/test_trust.hpp"

#include <mutex>

namespace tulvik::net {
namespace {

std::mutex g_mutex;
std::filesystem::path g_ca_file;

}  // namespace

void set_test_ca_file(std::filesystem::path ca_file) {
  std::lock_guard lock(g_mutex);
  g_ca_file = std::move(ca_file);
}

std::filesystem::path test_ca_file() {
  std::lock_guard lock(g_mutex);
  return g_ca_file;
}

}  // namespace tulvik::net
