/*
 * Keeps a table of presence rows in memory and answers inserts and deletes on it over HTTP. A
 * request enters through the port of `realtime_`, is handed on to `rest_`, and reaches `serve`,
 * which holds it if asked, checks the project key and then the bearer token, and passes it to
 * `upsert` or `remove`. Tests and server threads share the tokens, rows and hold state under one
 * mutex.
 */
#include "fakes/fake_supabase.hpp"

namespace tulvik::testing {

using nlohmann::json;

namespace {

constexpr const char* kTable = "/rest/v1/desktop_presence";

// The value of an "eq." filter, or none when the query does not filter on `column`; false when the
// filter is of another kind.
bool eq_filter(const RecordedRequest& request, const std::string& column, std::optional<std::string>& value) {
  auto it = request.query.find(column);
  if (it == request.query.end()) return true;
  if (!it->second.starts_with("eq.")) return false;
  value = it->second.substr(3);
  return true;
}

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

}  // namespace

// Members are built in the order of their declaration, so `rest_` must stay declared before
// `realtime_`, which needs its port. `realtime_` gets the member `anon_key_`, as the parameter has
// been moved from by then.
FakeSupabase::FakeSupabase(std::string anon_key)
    : anon_key_(std::move(anon_key)), realtime_(anon_key_, port_of(rest_.base_url())) {
  auto serve = [this](const RecordedRequest& request) { return this->serve(request); };
  rest_.handle("POST", kTable, serve);
  rest_.handle("DELETE", kTable, serve);
}

FakeSupabase::~FakeSupabase() { release_requests(); }

std::string FakeSupabase::url() const { return "http://127.0.0.1:" + std::to_string(realtime_.port()); }

void FakeSupabase::accept_token(std::string token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(std::move(token));
}

void FakeSupabase::set_rejection(int status, std::string body) {
  std::lock_guard lock(mutex_);
  rejection_status_ = status;
  rejection_body_ = std::move(body);
}

void FakeSupabase::hold_requests() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeSupabase::release_requests() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  released_.notify_all();
}

int FakeSupabase::held_requests() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::vector<json> FakeSupabase::presence_rows() const {
  std::lock_guard lock(mutex_);
  std::vector<json> rows;
  for (const auto& [key, row] : rows_) rows.push_back(row);
  return rows;
}

std::vector<RecordedRequest> FakeSupabase::presence_requests() const { return rest_.requests_to(kTable); }

FakeResponse FakeSupabase::serve(const RecordedRequest& request) {
  {
    std::unique_lock lock(mutex_);
    ++held_;
    // The wait gives up the mutex, so `held_requests` and `release_requests` can run meanwhile.
    // When nothing is held the mutex stays locked throughout, and the brief increment is not seen
    // from outside.
    released_.wait(lock, [this] { return !holding_; });
    --held_;
  }
  if (request.header("apikey") != anon_key_) return {401, R"({"message":"Invalid API key"})"};
  {
    // The lock ends with this block because `upsert` and `remove` take the same non-recursive
    // mutex.
    std::lock_guard lock(mutex_);
    const std::string authorization = request.header("Authorization");
    bool accepted = authorization.starts_with("Bearer ") && tokens_.count(authorization.substr(7)) > 0;
    if (!accepted) return {rejection_status_, rejection_body_};
  }
  return request.method == "POST" ? upsert(request) : remove(request);
}

FakeResponse FakeSupabase::upsert(const RecordedRequest& request) {
  // With exceptions turned off, a malformed body parses to a discarded value, which is not an
  // object and so gets the 400.
  json row = json::parse(request.body, nullptr, false);
  if (!row.is_object() || !row.contains("user_id") || !row.contains("device_id")) {
    return {400, R"({"message":"invalid row"})"};
  }
  // `dump` keeps the JSON type in the key: the string "1" and the number 1 are different users.
  std::pair<std::string, std::string> key{row["user_id"].dump(), row["device_id"].dump()};
  bool merge = request.header("Prefer").find("resolution=merge-duplicates") != std::string::npos;
  std::lock_guard lock(mutex_);
  if (!merge && rows_.count(key)) {
    return {409, R"({"code":"23505","message":"duplicate key value violates unique constraint"})"};
  }
  // A merge replaces the whole row; columns missing from the new one are not carried over.
  rows_[key] = row;
  return {201, ""};
}

FakeResponse FakeSupabase::remove(const RecordedRequest& request) {
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  if (!eq_filter(request, "user_id", user_id) || !eq_filter(request, "device_id", device_id)) {
    return {400, R"({"message":"unsupported filter"})"};
  }
  std::lock_guard lock(mutex_);
  // A filter that is absent matches every row, so a DELETE without filters empties the table.
  // Reading both columns from a const row needs them to exist, which `upsert` ensures.
  std::erase_if(rows_, [&](const auto& entry) {
    const json& row = entry.second;
    return (!user_id || row["user_id"] == *user_id) && (!device_id || row["device_id"] == *device_id);
  });
  return {204, ""};
}

}  // namespace tulvik::testing
