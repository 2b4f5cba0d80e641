#include "fakes/fake_voice_daemon.hpp"

#include <chrono>

namespace tulvik::testing {

FakeVoiceDaemon::FakeVoiceDaemon(int port) {
  auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.path, request.headers, request.body});
    auto it = answers_.find({request.method, request.path});
    response.status = it == answers_.end() ? 404 : it->second.status;
    if (it != answers_.end()) response.set_content(it->second.body, "application/json");
  };
  server_.Get("/control/.*", serve);
  server_.Post("/control/.*", serve);
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else if (server_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeVoiceDaemon::~FakeVoiceDaemon() {
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string FakeVoiceDaemon::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeVoiceDaemon::answer(const std::string& method, const std::string& path, DaemonAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[{method, path}] = std::move(answer);
}

std::vector<DaemonRequest> FakeVoiceDaemon::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace tulvik::testing
