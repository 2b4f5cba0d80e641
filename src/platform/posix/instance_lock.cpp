#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/launch_request.hpp"
#include "support/text.hpp"

namespace tulvik::platform {

namespace fs = std::filesystem;

namespace {

// Two one-byte locks in the lock file (open-file-description locks, so that they belong to the open
// file and not to the process): the instance's, held for the instance's whole life, and the turn, held
// by one launch at a time while it finds out whether it is the instance and, when it is, until it
// listens. A launch that finds the instance's byte taken therefore finds the instance listening.
constexpr off_t kInstanceByte = 0;
constexpr off_t kTurnByte = 1;

Error path_error(const fs::path& path, int errnum) {
  return fail(fmt::format("{}: {}", path.string(), os_error_text(errnum)));
}

// Owns a file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct InstancePaths {
  fs::path lock;
  fs::path socket;
};

// $XDG_RUNTIME_DIR when it is absolute, else `data_dir`; the folder is created when missing.
Result<InstancePaths> instance_paths(std::string_view name, const fs::path& data_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir = runtime != nullptr && fs::path(runtime).is_absolute() ? fs::path(runtime) : data_dir;
  if (dir.empty()) return fail("no folder for the instance lock");
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return path_error(dir, error.value());
  std::string base(name);
  return InstancePaths{dir / (base + ".lock"), dir / (base + ".sock")};
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return path_error(path, ENAMETOOLONG);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

enum class Wait { No, Yes };

struct flock one_byte(short type, off_t byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

// Takes the one-byte lock at `byte` of the lock file; answers false when another open file holds it
// (only when not waiting).
Result<bool> take_lock(int fd, off_t byte, Wait wait, const fs::path& path) {
  struct flock lock = one_byte(F_WRLCK, byte);
  while (::fcntl(fd, wait == Wait::Yes ? F_OFD_SETLKW : F_OFD_SETLK, &lock) < 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return path_error(path, errno);
  }
  return true;
}

void release_lock(int fd, off_t byte) {
  struct flock lock = one_byte(F_UNLCK, byte);
  ::fcntl(fd, F_OFD_SETLK, &lock);
}

// A listening socket at `path`, which replaces whatever is there: only the holder of the instance's
// lock calls this, so a socket file there is one that a crashed instance left.
Result<Fd> listen_at(const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return address.take_error();
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return path_error(path, errno);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return path_error(path, errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) < 0 ||
      ::chmod(path.c_str(), S_IRUSR | S_IWUSR) < 0 || ::listen(listener.get(), SOMAXCONN) < 0) {
    return path_error(path, errno);
  }
  return listener;
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Everything the peer sends until it shuts its side down; none when that is more than a request can
// be or the connection fails.
std::optional<std::string> read_to_end(int fd) {
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
    if (bytes.size() > kMaxLaunchRequest) return std::nullopt;
  }
}

class SocketInstanceLock final : public InstanceLock {
 public:
  SocketInstanceLock(Fd lock, Fd listener, Fd wake, fs::path socket, LaunchHandler on_launch)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        socket_(std::move(socket)),
        on_launch_(std::move(on_launch)),
        thread_([this] { serve(); }) {}

  ~SocketInstanceLock() override {
    uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    // While the lock is still held, so that no later instance's socket is removed.
    ::unlink(socket_.c_str());
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() >= 0) answer(connection.get());
    }
  }

  // A connection that does not carry a request is closed without an answer.
  void answer(int connection) {
    std::optional<std::string> bytes = read_to_end(connection);
    std::optional<LaunchRequest> request = bytes ? decode_launch_request(*bytes) : std::nullopt;
    if (!request) return;
    char status = static_cast<char>(on_launch_(std::move(*request)));
    (void)send_all(connection, std::string_view(&status, 1));
  }

  Fd lock_;  // first, so that it is released last
  Fd listener_;
  Fd wake_;
  fs::path socket_;
  LaunchHandler on_launch_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::claim(std::string_view name, const fs::path& data_dir,
                                                         LaunchHandler on_launch) {
  auto paths = instance_paths(name, data_dir);
  if (!paths) return paths.take_error();
  Fd lock(::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (lock.get() < 0) return path_error(paths->lock, errno);
  if (auto turn = take_lock(lock.get(), kTurnByte, Wait::Yes, paths->lock); !turn) return turn.take_error();
  auto first = take_lock(lock.get(), kInstanceByte, Wait::No, paths->lock);
  if (!first) return first.take_error();
  if (!*first) return std::unique_ptr<InstanceLock>();  // closing the lock file ends this launch's turn
  auto listener = listen_at(paths->socket);
  if (!listener) return listener.take_error();
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) return fail(os_error_text(errno));
  // Listening is enough: launches that connect from now on wait in the backlog until they are served.
  release_lock(lock.get(), kTurnByte);
  return std::unique_ptr<InstanceLock>(new SocketInstanceLock(std::move(lock), std::move(*listener), std::move(wake),
                                                              std::move(paths->socket), std::move(on_launch)));
}

Result<int> hand_over(std::string_view name, const fs::path& data_dir, const LaunchRequest& request) {
  auto bytes = encode_launch_request(request);
  if (!bytes) return bytes.take_error();
  auto paths = instance_paths(name, data_dir);
  if (!paths) return paths.take_error();
  auto address = socket_address(paths->socket);
  if (!address) return address.take_error();
  Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.get() < 0 ||
      ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) < 0) {
    return path_error(paths->socket, errno);
  }
  if (auto sent = send_all(connection.get(), *bytes); !sent) return context(paths->socket.string(), sent.error());
  ::shutdown(connection.get(), SHUT_WR);
  unsigned char status = 0;
  for (;;) {
    ssize_t n = ::read(connection.get(), &status, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return path_error(paths->socket, errno);
    if (n == 0) return fail("the running instance ended without answering");
    return status;
  }
}

}  // namespace tulvik::platform
