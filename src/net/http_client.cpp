#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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

class WindowBodies;

// What one transfer collects while libcurl runs it.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  const ChunkSink* sink = nullptr;
  uint64_t max_body = 0;
  HttpResponse response;
  bool headers_complete = false;  // the final response's header block has ended
  bool stopped_by_sink = false;
  uint64_t body_read = 0;
  bool too_large = false;
  size_t uploaded = 0;               // bytes of the request body handed to libcurl
  bool repeatable = false;           // the request is safe to send again
  bool resend_refused = false;       // libcurl would have sent it again after getting no answer
  bool redirect_refused = false;     // the response is a redirect to another origin, not followed
  WindowBodies* window = nullptr;    // the window whose answers this one is among, if any
  bool deferred = false;             // not kept for want of room in the window, to be sent again
  size_t window_index = 0;
  uint64_t window_held = 0;          // bytes counted in the window (guarded by the window's lock)

  bool streams_body() const { return sink != nullptr && response.success(); }

  // Forgets what an earlier try of the transfer collected.
  void start_again() {
    response = {};
    headers_complete = stopped_by_sink = too_large = false;
    resend_refused = redirect_refused = deferred = false;
    body_read = 0;
    uploaded = 0;
  }
};

// The bytes that the answers of one window hold until they are taken. The answer taken next always gets
// what it needs; the others together get up to the limit.
class WindowBodies {
 public:
  WindowBodies(uint64_t limit, const std::function<void(uint64_t)>& observer)
      : limit_(limit), observer_(observer) {}

  // Whether `t` may keep `size` more bytes of its body. When it may not, what it holds is given up.
  bool admit(Transfer& t, size_t size) {
    uint64_t held = 0;
    {
      std::lock_guard lock(mutex_);
      bool head = t.window_index == head_;
      if (!head && held_ - head_held_ + size > limit_) {
        held_ -= t.window_held;
        t.window_held = 0;
        return false;
      }
      held_ += size;
      if (head) head_held_ += size;
      t.window_held += size;
      held = held_;
    }
    if (observer_) observer_(held);
    return true;
  }

  // The answer `index` is handed over, of `taken` when it was sent; `next` is the transfer of the
  // answer after it when that was sent.
  void advance(size_t index, const Transfer* taken, const Transfer* next) {
    std::lock_guard lock(mutex_);
    if (taken != nullptr) held_ -= taken->window_held;
    head_ = index + 1;
    head_held_ = next != nullptr ? next->window_held : 0;
  }

 private:
  std::mutex mutex_;
  const uint64_t limit_;
  const std::function<void(uint64_t)>& observer_;
  uint64_t held_ = 0;       // every answer not yet handed over
  uint64_t head_held_ = 0;  // of those, the one taken next
  size_t head_ = 0;         // the index of the answer taken next
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  if (t.body_read + chunk.size() > t.max_body) {
    t.too_large = true;
    return 0;
  }
  t.body_read += chunk.size();
  // An answer that found no room in its window is read on to its end but not kept (stopping it early
  // can leave the other streams of an HTTP/2 connection stalled in libcurl). It is then sent again once
  // it is the answer taken next, when that is safe, and else it is too large to hold.
  if (t.deferred || t.too_large) return chunk.size();
  if (t.window != nullptr && !t.window->admit(t, chunk.size())) {
    t.response.body = std::string();
    (t.repeatable ? t.deferred : t.too_large) = true;
    return chunk.size();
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

size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view rest = std::string_view(t.request->body).substr(t.uploaded);
  size_t n = std::min(rest.size(), size * count);
  std::copy_n(rest.data(), n, buffer);
  t.uploaded += n;
  return n;
}

// libcurl rewinds the body to send the request again: after a redirect, which the server answered, or
// after getting no answer on a kept-alive connection, which only a request safe to repeat allows.
int on_rewind(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (!t.repeatable && t.response.status == 0) {
    t.resend_refused = true;
    return CURL_SEEKFUNC_FAIL;
  }
  // The redirect's answer allows this one sending; the next needs an answer of its own.
  if (!t.repeatable) t.response.status = 0;
  t.uploaded = 0;
  return CURL_SEEKFUNC_OK;
}

bool safe_to_repeat(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE";
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlRef = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  std::string copy(text);
  curl_free(text);
  for (char& c : copy) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return copy;
}

// "scheme://host:port" of `url`, or "" when it cannot be read.
std::string origin_of(CURLU* url) {
  std::string scheme = url_part(url, CURLUPART_SCHEME, 0);
  std::string host = url_part(url, CURLUPART_HOST, 0);
  if (scheme.empty() || host.empty()) return {};
  return scheme + "://" + host + ":" + url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Whether the redirect that ends `t`'s header block leads away from the request's origin: its
// `Location` resolved against the address just asked, as libcurl resolves it.
bool leaves_origin(const Transfer& t) {
  std::optional<std::string> location = t.response.header("Location");
  if (!location) return false;
  char* current = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
  UrlRef own(curl_url());
  UrlRef target(curl_url());
  if (!own || !target || current == nullptr ||
      curl_url_set(own.get(), CURLUPART_URL, t.request->url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(target.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
      curl_url_set(target.get(), CURLUPART_URL, location->c_str(), 0) != CURLUE_OK) {
    return true;
  }
  std::string origin = origin_of(own.get());
  return origin.empty() || origin != origin_of(target.get());
}

// Called once per header line, status lines and the blank line ending each block included. A followed
// redirect or an interim 1xx response starts a new block, which replaces the earlier one.
// The answer of a redirect that the request may not follow ends the transfer.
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
    bool redirect = t.response.status >= 300 && t.response.status <= 399;
    if (redirect && t.request->redirects == Redirects::SameOrigin && leaves_origin(t)) {
      t.redirect_refused = true;
      return 0;  // ends the transfer with this answer
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.response.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return line.size();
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

// The connections of a client and of its copies, in one libcurl multi handle: one multiplexed HTTP/2
// connection per server that offers it, else up to kConnectionsPerServer kept-alive HTTP/1.1 ones. The
// pool's own thread, started with its first transfer, drives every transfer (adds the new ones,
// performs, waits on the sockets) while the threads that submitted them wait for their end. So requests
// from many threads share the connections, and a thread that takes answers as they come (a window) does
// not hold back the transfers still running. The thread waits without waking while nothing runs.
class ConnectionPool {
 public:
  ConnectionPool() : multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kConnectionsPerServer));
    // Kept open between requests, whatever the number of transfers running just then.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(4 * kConnectionsPerServer));
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Every submitted transfer must have been waited for.
  ~ConnectionPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    arrived_.notify_all();
    if (driver_.joinable()) {
      curl_multi_wakeup(multi_);
      driver_.join();
    }
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  // A transfer handed to the pool.
  struct Job {
    CURL* easy = nullptr;
    bool done = false;
    CURLcode code = CURLE_OK;
  };

  // Starts the transfer of `job.easy`, which must stay as it is until `wait` has answered.
  void submit(Job& job) {
    curl_easy_setopt(job.easy, CURLOPT_PRIVATE, &job);
    std::lock_guard lock(mutex_);
    job.done = false;
    if (multi_ == nullptr) {
      job.code = CURLE_FAILED_INIT;
      job.done = true;
      return;
    }
    arriving_.push_back(&job);
    if (!driver_.joinable()) driver_ = std::thread([this] { drive(); });
    arrived_.notify_one();
    curl_multi_wakeup(multi_);
  }

  // Waits for the end of a submitted transfer and answers its outcome.
  CURLcode wait(Job& job) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return job.done; });
    return job.code;
  }

  // The HTTP version of the last response (CURL_HTTP_VERSION_*), 0 before the first.
  long last_version() const { return last_version_.load(std::memory_order_relaxed); }

 private:
  // The pool's thread, which alone touches the multi handle.
  void drive() {
    int running = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return stopping_ || running > 0 || !arriving_.empty(); });
        if (stopping_) return;
      }
      add_arrivals();
      curl_multi_perform(multi_, &running);
      finish_ended();
      if (running > 0) curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    }
  }

  void add_arrivals() {
    std::vector<Job*> arrived;
    {
      std::lock_guard lock(mutex_);
      arrived.swap(arriving_);
    }
    for (Job* job : arrived) {
      CURLMcode added = curl_multi_add_handle(multi_, job->easy);
      if (added != CURLM_OK) end_job(*job, CURLE_FAILED_INIT);
    }
  }

  void finish_ended() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      long version = 0;
      if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0) {
        last_version_.store(version, std::memory_order_relaxed);
      }
      Job* job = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job);
      curl_multi_remove_handle(multi_, easy);
      end_job(*job, code);
    }
  }

  void end_job(Job& job, CURLcode code) {
    std::lock_guard lock(mutex_);
    job.code = code;
    job.done = true;
    ended_.notify_all();
  }

  // The longest wait on the sockets; libcurl's own timers (time-outs included) cut it shorter.
  static constexpr int kPollMs = 1000;

  CURLM* multi_;
  std::mutex mutex_;
  std::condition_variable arrived_;  // a job was submitted, or the pool is ending
  std::condition_variable ended_;    // a job ended
  std::vector<Job*> arriving_;       // jobs not yet added to the multi handle
  bool stopping_ = false;
  std::thread driver_;
  std::atomic<long> last_version_{0};
};

namespace {

// An easy handle for the length of one request.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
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
    : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>()) {}

HttpClient HttpClient::with_options(HttpClientOptions options) const {
  HttpClient copy = *this;
  copy.options_ = std::move(options);
  return copy;
}

size_t HttpClient::window() const {
  return pool_->last_version() == CURL_HTTP_VERSION_2_0 ? kWindowHttp2 : kWindowHttp1;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return perform(request, nullptr); }

Result<HttpResponse> HttpClient::download(const HttpRequest& request, const ChunkSink& sink) const {
  return perform(request, &sink);
}

// One request's transfer: its easy handle and what libcurl reads and fills while it runs. It stays
// in place from `prepare` until its job has ended.
struct Exchange {
  explicit Exchange(HttpRequest r) : request(std::move(r)) {}
  HttpRequest request;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  TrustStoreRef trust;  // held until the request ends: a connection it opens takes a reference of its own
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};
  ConnectionPool::Job job;
};

namespace {

// Sets up the exchange's transfer for its request.
Result<void> prepare(Exchange& x, const HttpClientOptions& options, const ChunkSink* sink) {
  const HttpRequest& request = x.request;
  x.easy.reset(curl_easy_init());
  if (x.easy == nullptr) return fail("could not create an HTTP transfer");
  CURL* e = x.easy.get();
  x.job.easy = e;
  curl_easy_setopt(e, CURLOPT_SHARE, process_share());

  x.transfer.easy = e;
  x.transfer.request = &x.request;
  x.transfer.sink = sink;
  x.transfer.max_body = options.max_body;
  x.transfer.repeatable = safe_to_repeat(request.method);

  auto add_header = [&x](const std::string& line) {
    curl_slist* appended = curl_slist_append(x.headers.get(), line.c_str());
    if (appended != nullptr) {
      x.headers.release();
      x.headers.reset(appended);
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
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.error_buffer);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // HTTP/2 where the server offers it over TLS (plain http stays HTTP/1.1). An https request waits for
  // a connection being opened to its server, which may turn out multiplexed, rather than opening one of
  // its own; a plain one would wait for the answer on that connection, so it does not.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (request.url.starts_with("https:")) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x.transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x.transfer);
  if (options.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  }
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  // The shared store in place of libcurl's own reading of its bundle and folder, made at the first https
  // request; without it libcurl reads its own, and reports a failure in its own words.
  if (request.url.starts_with("https:")) x.trust = shared_trust_store();
  if (x.trust) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, install_trust_store);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, x.trust.get());
  }

  if (sends_body(request)) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(e, CURLOPT_READDATA, &x.transfer);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_rewind);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &x.transfer);
  }
  // Without a body there is nothing to rewind, and libcurl would send it again unasked.
  if (!x.transfer.repeatable && request.body.empty()) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  return {};
}

// The outcome of the exchange's ended transfer.
Result<HttpResponse> outcome(Exchange& x, CURLcode code) {
  Transfer& transfer = x.transfer;
  if (transfer.redirect_refused) return std::move(transfer.response);
  if (transfer.too_large) return fail(ErrorKind::Http, std::string(kResponseTooLarge));
  if (code == CURLE_OK) return std::move(transfer.response);
  // libcurl's text for the answer that never came, rather than that of the refused rewind.
  if (transfer.resend_refused) return fail(curl_easy_strerror(CURLE_GOT_NOTHING));
  std::string error = x.error_buffer[0] != '\0' ? x.error_buffer : curl_easy_strerror(code);
  if (!transfer.headers_complete || transfer.stopped_by_sink) return fail(std::move(error));
  transfer.response.body_error = std::move(error);
  return std::move(transfer.response);
}

// Waits for the end of the exchange's submitted transfer and answers its outcome. A transfer of a window
// that was stopped for want of room goes again, now as the answer taken next. libcurl sends a
// request that is safe to repeat and finds its reused connection closed by the server again on another
// kept-alive one, but only five times, and it may take a TLS connection that the server closed while
// it was idle for one still open; so such a request that could not be sent over kept-alive connections
// alone goes once more, over a new connection.
Result<HttpResponse> finish(ConnectionPool& pool, Exchange& x) {
  CURLcode code = pool.wait(x.job);
  if (x.transfer.deferred) {
    x.transfer.start_again();
    x.error_buffer[0] = '\0';
    pool.submit(x.job);
    code = pool.wait(x.job);
  }
  long new_connections = 0;
  curl_easy_getinfo(x.job.easy, CURLINFO_NUM_CONNECTS, &new_connections);
  if (x.transfer.repeatable && code == CURLE_SEND_ERROR && new_connections == 0 &&
      x.transfer.response.status == 0) {
    curl_easy_setopt(x.job.easy, CURLOPT_FRESH_CONNECT, 1L);
    x.error_buffer[0] = '\0';
    pool.submit(x.job);
    code = pool.wait(x.job);
  }
  return outcome(x, code);
}

}  // namespace

Result<HttpResponse> HttpClient::perform(const HttpRequest& request, const ChunkSink* sink) const {
  Exchange x(request);
  auto ready = prepare(x, options_, sink);
  if (!ready) return ready.take_error();
  pool_->submit(x.job);
  return finish(*pool_, x);
}

void HttpClient::send_in_window(size_t count, const RequestMaker& make, const ResponseTaker& take) const {
  // The requests in flight, and those that could not be made, in order; the first is taken next.
  struct Slot {
    size_t index;
    std::unique_ptr<Exchange> exchange;  // null when the request was not sent
    Error unsent;

    const Transfer* transfer() const { return exchange ? &exchange->transfer : nullptr; }
  };
  const size_t width = window();
  WindowBodies bodies(options_.max_window_bodies, options_.on_window_bodies);
  std::deque<Slot> line;
  size_t next = 0;
  bool going = true;
  while (going && (next < count || !line.empty())) {
    while (next < count && line.size() < width) {
      Slot slot{next, nullptr, {}};
      Result<HttpRequest> request = make(next++);
      Result<void> ready = request ? Result<void>() : request.take_error();
      if (request) {
        slot.exchange = std::make_unique<Exchange>(std::move(*request));
        ready = prepare(*slot.exchange, options_, nullptr);
        slot.exchange->transfer.window = &bodies;
        slot.exchange->transfer.window_index = slot.index;
        if (ready) pool_->submit(slot.exchange->job);
      }
      if (!ready) {
        slot.exchange = nullptr;
        slot.unsent = ready.take_error();
      }
      line.push_back(std::move(slot));
    }
    Slot head = std::move(line.front());
    line.pop_front();
    Result<HttpResponse> answer =
        head.exchange ? finish(*pool_, *head.exchange) : Result<HttpResponse>(std::move(head.unsent));
    bodies.advance(head.index, head.transfer(), line.empty() ? nullptr : line.front().transfer());
    going = take(head.index, std::move(answer));
  }
  for (Slot& slot : line) {
    if (slot.exchange) pool_->wait(slot.exchange->job);
  }
}

}  // namespace tulvik::net
