#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "net/trust_store.hpp"
#include "support/text.hpp"

namespace tulvik::net {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one transfer collects while libcurl runs it.
struct Transfer {
  CURL* easy = nullptr;
  const ChunkSink* sink = nullptr;
  uint64_t max_body = 0;
  HttpResponse response;
  bool headers_complete = false;  // the final response's header block has ended
  bool stopped_by_sink = false;
  uint64_t body_read = 0;
  bool too_large = false;

  bool streams_body() const { return sink != nullptr && response.success(); }
};

// Called once per header line, status lines and the blank line ending each block included. A followed
// redirect or an interim 1xx response starts a new block, which replaces the earlier one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();
    t.headers_complete = false;
    size_t space = line.find(' ');
    t.response.status = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
  } else if (trim(line).empty()) {
    t.headers_complete = t.response.status >= 200;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.response.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  t.body_read += chunk.size();
  if (t.body_read > t.max_body) {
    t.too_large = true;
    return 0;
  }
  if (!t.streams_body()) {
    t.response.body.append(chunk);
    return chunk.size();
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<uint64_t> total;
  if (length >= 0) total = static_cast<uint64_t>(length);
  if ((*t.sink)(chunk, total)) return chunk.size();
  t.stopped_by_sink = true;
  return 0;
}

// The TLS sessions and DNS answers of the process, which every client's handles share, so that a new
// connection resumes an earlier session where the server allows it. Connections are not shared
// through it: libcurl's shared connection cache is not safe for handles running on several threads.
// Never destroyed: detached tasks may still send requests while the process exits.
CURLSH* process_share() {
  struct Share {
    Share() {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      handle = curl_share_init();
      curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock_data);
      curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock_data);
      curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
      curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    static void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* self) {
      static_cast<Share*>(self)->locks[data].lock();
    }
    static void unlock_data(CURL*, curl_lock_data data, void* self) {
      static_cast<Share*>(self)->locks[data].unlock();
    }
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  };
  static Share* share = new Share;
  return share->handle;
}

// Puts the shared trust store into a new connection's TLS context in place of the one libcurl made.
CURLcode install_trust_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

// A client's finished easy handles, kept for its later requests. A reused handle keeps its open
// connections (libcurl's connection cache lives in the handle) and the CA store it loaded, so a
// request to a server already reached skips the TCP connection, the TLS handshake and the reload of
// the trust store. The last handle handed back is the first handed out, so that requests made one
// after another go over one connection; requests made at once each take a handle of their own.
// The connections close with the client.
class TransferPool {
 public:
  TransferPool() = default;
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;
  ~TransferPool() {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
  }

  // An idle handle with its options reset, or a new one; null when libcurl cannot make one.
  CURL* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    CURLSH* share = process_share();
    CURL* easy = curl_easy_init();
    if (easy != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    return easy;
  }

  // Takes back a handle whose transfer has ended.
  void release(CURL* easy) {
    curl_easy_reset(easy);
    std::lock_guard lock(mutex_);
    idle_.push_back(easy);
  }

 private:
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

namespace {

// A handle of a client's pool for the length of one request.
class PooledTransfer {
 public:
  explicit PooledTransfer(TransferPool& pool) : pool_(pool), easy_(pool.acquire()) {}
  ~PooledTransfer() {
    if (easy_ != nullptr) pool_.release(easy_);
  }
  PooledTransfer(const PooledTransfer&) = delete;
  PooledTransfer& operator=(const PooledTransfer&) = delete;

  CURL* get() const { return easy_; }

 private:
  TransferPool& pool_;
  CURL* easy_;
};

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool sends_body(const HttpRequest& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
         request.method == "PATCH";
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (equals_ignoring_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string HttpResponse::text() const {
  if (body_error) return {};
  return utf8_lossy(body);
}

void add_bearer(HttpRequest& request, std::string_view token) {
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<TransferPool>()) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return perform(request, nullptr); }

Result<HttpResponse> HttpClient::download(const HttpRequest& request, const ChunkSink& sink) const {
  return perform(request, &sink);
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request, const ChunkSink* sink) const {
  PooledTransfer easy(*pool_);
  if (easy.get() == nullptr) return fail("could not create an HTTP transfer");
  CURL* e = easy.get();

  Transfer transfer;
  transfer.easy = e;
  transfer.sink = sink;
  transfer.max_body = options_.max_body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended != nullptr) {
      headers.release();
      headers.reset(appended);
    }
  };
  for (const HttpHeader& h : request.headers) {
    // libcurl sends a header line as it stands, so a line break inside it would start another header.
    constexpr std::string_view kLineBreaks("\r\n\0", 3);
    if (h.name.find_first_of(kLineBreaks) != std::string::npos ||
        h.value.find_first_of(kLineBreaks) != std::string::npos) {
      return fail("invalid header `" + utf8_lossy(h.name) + "`");
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  add_header("Expect:");
  // libcurl would send a body as a form ("application/x-www-form-urlencoded"); only the caller names a
  // body's type.
  bool names_type = false;
  for (const HttpHeader& h : request.headers) {
    if (equals_ignoring_case(h.name, "Content-Type")) names_type = true;
  }
  if (!names_type) add_header("Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  if (options_.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout->count()));
  }
  if (!options_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // Held until the request ends: a connection it opens takes a reference of its own.
  TrustStoreRef trust = shared_trust_store();
  if (trust) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, install_trust_store);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust.get());
  } else if (std::filesystem::path ca_file = test_ca_file(); !ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  }

  if (sends_body(request)) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl_easy_perform(e);
  if (code == CURLE_OK) return std::move(transfer.response);
  if (transfer.too_large) return fail(std::string(kResponseTooLarge));
  std::string error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  if (!transfer.headers_complete || transfer.stopped_by_sink) return fail(std::move(error));
  transfer.response.body_error = std::move(error);
  return std::move(transfer.response);
}

}  // namespace tulvik::net
