#include "fakes/fake_web_service.hpp"

namespace tulvik::testing {

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeWebService::FakeWebService() {
  auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    this->serve(request, response);
  };
  const char* any_path = ".*";
  server_.Get(any_path, serve);
  server_.Post(any_path, serve);
  server_.Put(any_path, serve);
  server_.Patch(any_path, serve);
  server_.Delete(any_path, serve);
  // Enough workers to answer a whole window of requests at once, each on a connection of its own
  // behind an HTTP/2 front.
  server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // The program keeps its sync connections open from pass to pass; a worker waits this long on one that
  // is idle, which also bounds the wait for the server to stop.
  server_.set_keep_alive_timeout(1);
  // Headers and body go out at once, not one after the other's acknowledgement.
  server_.set_tcp_nodelay(true);
  // A front (nghttpx) sends many requests over each of its connections, and does not send one again
  // when the server has closed the connection after an answer.
  server_.set_keep_alive_max_count(100000);
  thread_ = std::make_unique<ServerThread>(server_);
}

FakeWebService::~FakeWebService() = default;

std::string FakeWebService::base_url() const { return thread_->url(); }

int FakeWebService::port() const { return thread_->port(); }

void FakeWebService::respond(const std::string& method, const std::string& path, FakeResponse response) {
  handle(method, path, [response](const RecordedRequest&) { return response; });
}

void FakeWebService::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void FakeWebService::handle_prefix(const std::string& method, const std::string& prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  prefix_routes_[{method, prefix}] = std::move(handler);
}

std::vector<RecordedRequest> FakeWebService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeWebService::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& r : requests()) {
    if (r.path == path) matching.push_back(std::move(r));
  }
  return matching;
}

void FakeWebService::serve(const httplib::Request& request, httplib::Response& response) {
  RecordedRequest recorded{request.method, request.path, request.target,
                           {request.params.begin(), request.params.end()}, request.headers,
                           request.body};
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    auto it = routes_.find({request.method, request.path});
    if (it != routes_.end()) {
      handler = it->second;
    } else {
      size_t longest = 0;
      for (const auto& [key, prefix_handler] : prefix_routes_) {
        const auto& [method, prefix] = key;
        if (method != request.method || !request.path.starts_with(prefix) || prefix.size() < longest) continue;
        longest = prefix.size();
        handler = prefix_handler;
      }
    }
  }
  if (!handler) {
    response.status = 404;
    return;
  }
  FakeResponse answer = handler(recorded);
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  response.set_content(answer.body, answer.content_type.c_str());
}

}  // namespace tulvik::testing
