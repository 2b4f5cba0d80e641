// FakeSupabase: a stand-in for a Supabase project on one port of 127.0.0.1, as a Supabase host serves
// both: the REST interface in plain HTTP (on a FakeWebService) and the Realtime WebSocket in TLS (a
// FakeRealtime, which hands plain connections on to the REST server).
//
// REST table `desktop_presence`, keyed by (user_id, device_id):
//   - every request needs `apikey` equal to the project key (else 401 "Invalid API key") and
//     `Authorization: Bearer {token}` with a token made valid by `accept_token` (else the rejection:
//     401 with PostgREST's "JWT expired" body unless `set_rejection` says otherwise);
//   - POST with a row object inserts it; with `Prefer: resolution=merge-duplicates` an existing row of
//     the same key is replaced, without it the insert fails with 409. Answers 201 without a body.
//   - DELETE removes the rows that match the filters `user_id=eq.{}` and `device_id=eq.{}` (both
//     optional, values percent-decoded). Answers 204.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_realtime.hpp"
#include "fakes/fake_web_service.hpp"

namespace tulvik::testing {

class FakeSupabase {
 public:
  explicit FakeSupabase(std::string anon_key);
  // Lets held requests go, so that the server can stop.
  ~FakeSupabase();

  // "http://127.0.0.1:PORT", the project URL that the page hands to `bridge_start`.
  std::string url() const;
  const std::string& anon_key() const { return anon_key_; }

  void accept_token(std::string token);
  // The answer to a request whose bearer token is not accepted.
  void set_rejection(int status, std::string body);

  // While held, each REST request waits (after it has been recorded) until `release_requests`: a
  // service that stops answering.
  void hold_requests();
  void release_requests();
  // REST requests waiting under `hold_requests`.
  int held_requests() const;

  // The rows of the table, and the REST requests received, in arrival order.
  std::vector<nlohmann::json> presence_rows() const;
  std::vector<RecordedRequest> presence_requests() const;

  FakeRealtime& realtime() { return realtime_; }

 private:
  FakeResponse serve(const RecordedRequest& request);
  FakeResponse upsert(const RecordedRequest& request);
  FakeResponse remove(const RecordedRequest& request);

  const std::string anon_key_;
  mutable std::mutex mutex_;  // guards what follows
  std::set<std::string> tokens_;
  int rejection_status_ = 401;
  std::string rejection_body_ = R"({"code":"PGRST301","details":null,"hint":null,"message":"JWT expired"})";
  std::map<std::pair<std::string, std::string>, nlohmann::json> rows_;
  bool holding_ = false;
  int held_ = 0;
  std::condition_variable released_;
  FakeWebService rest_;
  FakeRealtime realtime_;
};

}  // namespace tulvik::testing
