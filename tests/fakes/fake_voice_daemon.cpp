/*
 * Serves canned answers under /control/ from a table keyed by method and path, with one mutex
 * guarding that table and the request log, since server threads use both while the test reads and
 * changes them.
 */
#include "fakes/fake_voice_daemon.hpp"

namespace tulvik::testing {

FakeVoiceDaemon::FakeVoiceDaemon() {
  auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.path, request.headers, request.body});
    auto it = answers_.find({request.method, request.path});
    response.status = it == answers_.end() ? 404 : it->second.status;
    if (it != answers_.end()) response.set_content(it->second.body, "application/json");
  };
  server_.Get("/control/.*", serve);
  server_.Post("/control/.*", serve);
  // The routes must be set by now: ServerThread binds the port and serves before its constructor
  // returns.
  thread_ = std::make_unique<ServerThread>(server_);
}

FakeVoiceDaemon::~FakeVoiceDaemon() = default;

std::string FakeVoiceDaemon::base() const { return thread_->url(); }

void FakeVoiceDaemon::answer(const std::string& method, const std::string& path, DaemonAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[{method, path}] = std::move(answer);
}

std::vector<DaemonRequest> FakeVoiceDaemon::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace tulvik::testing
