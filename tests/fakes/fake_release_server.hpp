// FakeReleaseServer: a stand-in for the update feed, a real HTTP server (cpp-httplib) on 127.0.0.1 with
// an ephemeral port. It serves the release manifest at /latest.json and the package at
// /package.tar.gz (and at any other /NAME.tar.gz), the package whole, in equal pieces with a Content-Length, or without a
// Content-Length (chunked transfer encoding).
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/server_thread.hpp"

namespace tulvik::testing {

class FakeReleaseServer {
 public:
  FakeReleaseServer();
  ~FakeReleaseServer();
  FakeReleaseServer(const FakeReleaseServer&) = delete;
  FakeReleaseServer& operator=(const FakeReleaseServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  std::string manifest_url() const;
  std::string package_url() const;

  // What /latest.json answers (404 with an empty body until set).
  void set_manifest(std::string body, int status = 200);
  // What /package.tar.gz answers (404 until set).
  void set_package(std::string bytes, int status = 200);

  // Sends the package in `count` equal pieces (its size must be a multiple of `count`), with its
  // Content-Length. Before each piece after the first, `before_piece(i)` runs on the server's thread;
  // it may block until the client has taken in pieces 0 to i-1, so that each piece arrives alone.
  void send_in_pieces(size_t count, std::function<void(size_t)> before_piece);
  // Sends the package in chunked transfer encoding: the response carries no Content-Length.
  void send_without_length();

  int package_requests() const { return package_requests_; }

 private:
  enum class Delivery { Whole, Pieces, NoLength };

  void serve_package(httplib::Response& response);

  httplib::Server server_;
  mutable std::mutex mutex_;
  std::string manifest_;
  int manifest_status_ = 404;
  std::string package_;
  int package_status_ = 404;
  Delivery delivery_ = Delivery::Whole;
  size_t pieces_ = 1;
  std::function<void(size_t)> before_piece_;
  std::atomic<int> package_requests_ = 0;
  std::unique_ptr<ServerThread> thread_;  // last, so that it stops first
};

// A release manifest with one package for this machine's platform.
std::string release_manifest(const std::string& version, const std::string& package_url,
                             const std::string& signature);

// The bytes of a gzip-compressed tar archive of everything in `tree` (made with the real `tar`).
std::string pack_tree(const std::filesystem::path& tree);

}  // namespace tulvik::testing
