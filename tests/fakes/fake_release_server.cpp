/*
 * Answers an updater's download requests from state that a test sets. The constructor registers
 * the routes and then starts the server thread; from then on the handlers and the setters meet at
 * `mutex_`, so a change applies to the requests that come after it. A package request passes
 * through `serve_package`, which picks one of three ways to deliver the same bytes. The free
 * functions make matching input: `pack_tree` the package bytes, `release_manifest` the JSON that
 * points to them.
 */
#include "fakes/fake_release_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/updater/updater.hpp"
#include "platform/process.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::testing {

FakeReleaseServer::FakeReleaseServer() {
  server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    response.status = manifest_status_;
    response.set_content(manifest_, "application/json");
  });
  server_.Get(R"(/[^/]+\.tar\.gz)",
              [this](const httplib::Request&, httplib::Response& response) { serve_package(response); });
  // The thread starts after the routes are registered, so no request can find the server without
  // them.
  thread_ = std::make_unique<ServerThread>(server_);
}

FakeReleaseServer::~FakeReleaseServer() = default;

std::string FakeReleaseServer::base_url() const { return thread_->url(); }

std::string FakeReleaseServer::manifest_url() const { return thread_->url() + "/latest.json"; }

std::string FakeReleaseServer::package_url() const { return thread_->url() + "/package.tar.gz"; }

void FakeReleaseServer::set_manifest(std::string body, int status) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(body);
  manifest_status_ = status;
}

void FakeReleaseServer::set_package(std::string bytes, int status) {
  std::lock_guard lock(mutex_);
  package_ = std::move(bytes);
  package_status_ = status;
}

void FakeReleaseServer::send_in_pieces(size_t count, std::function<void(size_t)> before_piece) {
  std::lock_guard lock(mutex_);
  delivery_ = Delivery::Pieces;
  pieces_ = count;
  before_piece_ = std::move(before_piece);
}

// The later of this call and `send_in_pieces` decides the delivery, and no setter goes back to
// sending the package whole.
void FakeReleaseServer::send_without_length() {
  std::lock_guard lock(mutex_);
  delivery_ = Delivery::NoLength;
}

void FakeReleaseServer::serve_package(httplib::Response& response) {
  // The counter is atomic because `package_requests()` reads it without the mutex; requests
  // answered with an error status count too.
  ++package_requests_;
  std::lock_guard lock(mutex_);
  response.status = package_status_;
  // An error status takes this path whatever the delivery mode, so its body is sent whole.
  if (package_status_ != 200 || delivery_ == Delivery::Whole) {
    response.set_content(package_, "application/gzip");
    return;
  }
  // The providers below run after this function has returned and released the mutex. They share
  // this copy, so a later `set_package` cannot change a response under way, and a blocking
  // `before_piece` does not hold up the setters.
  auto bytes = std::make_shared<std::string>(package_);
  if (delivery_ == Delivery::NoLength) {
    response.set_chunked_content_provider("application/gzip",
                                          [bytes](size_t offset, httplib::DataSink& sink) {
                                            // Two writes make two chunks: for 5 bytes, offset 0
                                            // sends 2 and offset 2 sends the remaining 3 and ends
                                            // the body.
                                            size_t half = bytes->size() / 2;
                                            if (offset == 0) {
                                              sink.write(bytes->data(), half);
                                            } else {
                                              sink.write(bytes->data() + half, bytes->size() - half);
                                              sink.done();
                                            }
                                            return true;
                                          });
    return;
  }
  size_t piece = bytes->size() / pieces_;
  auto before = before_piece_;
  response.set_content_provider(bytes->size(), "application/gzip",
                                [bytes, piece, before](size_t offset, size_t, httplib::DataSink& sink) {
                                  // With 12 bytes in 3 pieces, `piece` is 4 and the offsets 0, 4
                                  // and 8 give the indexes 0, 1 and 2, so the callback runs for 1
                                  // and 2.
                                  size_t index = offset / piece;
                                  if (index > 0 && before) before(index);
                                  sink.write(bytes->data() + offset, piece);
                                  return true;
                                });
}

std::string release_manifest(const std::string& version, const std::string& package_url,
                             const std::string& signature) {
  nlohmann::ordered_json manifest = {
      {"version", version},
      {"notes", "Fixes and improvements"},
      {"pub_date", "2026-01-31T12:00:00Z"},
      {"platforms", {{std::string(kUpdatePlatform), {{"url", package_url}, {"signature", signature}}}}}};
  return manifest.dump();
}

std::string pack_tree(const std::filesystem::path& tree) {
  TempDir out;
  platform::Command tar;
  tar.program = "tar";
  // `-C` with "." stores paths relative to the tree, so the archive unpacks into any directory.
  tar.args = {"-c", "-z", "-f", (out / "package.tar.gz").string(), "-C", tree.string(), "."};
  auto child = platform::Child::start(tar);
  EXPECT_TRUE(child.ok()) << child.error();
  // EXPECT_TRUE records a failure but does not leave the function, so this return keeps `*child`
  // from being used without a process.
  if (!child.ok()) return {};
  auto code = (*child)->wait();
  EXPECT_TRUE(code.ok() && *code == 0);
  return read_text(out / "package.tar.gz");
}

}  // namespace tulvik::testing
