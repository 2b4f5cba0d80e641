/*
 * Claims one lock name several times within a single process and checks who holds it, which
 * requests reach the holder's handler and which status or error comes back. The fixture points
 * XDG_RUNTIME_DIR at a fresh folder, so off Windows claim() and hand() meet at one socket path
 * there. Requests collect in a Received, which the tests read once hand() has returned. Where a
 * test needs a dead, silent or garbled peer, it opens raw sockets on that same path. A claim must
 * stay alive for as long as launches are to be served.
 */
#include "platform/instance_lock.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tulvik::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kName = "com.example.instance";

// The requests a claimed lock was handed, with the status it answers.
class Received {
 public:
  // The handler keeps a pointer to this object, so a Received must outlive every lock given its
  // handler. The mutex is needed because hand() blocks the test's thread until the answer comes,
  // so the handler runs on another one.
  LaunchHandler handler(int status = 0) {
    return [this, status](LaunchRequest request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      return status;
    };
  }
  // Returns a copy made under the mutex, so a comparison never reads the vector while a handler
  // appends to it.
  std::vector<LaunchRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<LaunchRequest> requests_;
};

#ifndef _WIN32
// A Unix-domain stream socket, bound to `path` or connected to it; -1 when that fails.
enum class Side { Bind, Connect };
// Bind creates the socket file but does not listen; a test that wants connections calls listen()
// itself. Closing the descriptor, which is the caller's job, leaves the file in place.
int socket_at(const fs::path& path, Side side) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto* at = reinterpret_cast<const sockaddr*>(&address);
  if ((side == Side::Bind ? ::bind(fd, at, sizeof address) : ::connect(fd, at, sizeof address)) == 0) return fd;
  ::close(fd);
  return -1;
}

#endif

class SingleInstanceLock : public ::testing::Test {
 protected:
#ifndef _WIN32
  // Runs before each test, so a value that an earlier test set or removed does not carry over.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
#endif

  // The result has two levels: an error when claiming failed, and a null pointer without an error
  // when another claim already holds the name.
  Result<std::unique_ptr<InstanceLock>> claim(LaunchHandler handler) {
    return InstanceLock::claim(kName, data_, std::move(handler));
  }
  Result<int> hand(const LaunchRequest& request) { return hand_over(kName, data_, request); }
  fs::path socket() const { return runtime_ / (std::string(kName) + ".sock"); }

  TempDir runtime_;
  TempDir home_;
  // Only a path: the folder is not created here, so a test can tell whether claiming made it. It
  // is built from home_, which therefore has to be declared first.
  fs::path data_ = home_ / "data";
  Received received_;
};

TEST_F(SingleInstanceLock, TheHolderTakesLaterLaunchesUntilItIsDropped) {
  auto first = claim(received_.handler(7));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
#ifndef _WIN32
  struct stat socket_stat {};
  ASSERT_EQ(::stat(socket().c_str(), &socket_stat), 0);
  EXPECT_TRUE(S_ISSOCK(socket_stat.st_mode));
  // The mask drops the file-type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(socket_stat.st_mode & 0777, 0600u);
#endif

  // Exclusion must work between two claims of the same process too, as both are made here.
  auto second = claim(received_.handler());
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  // Every byte of the arguments and the folder arrives as it was, empty arguments and order kept.
  LaunchRequest launch{{"/usr/bin/tulvik", "", "tulvik://a/b?c=d e", "tab\there", "line\nbreak", "\xff\xfe", " "},
                       "/home/u/a folder"};
  Result<int> status = hand(launch);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 7);
  // No arguments and an empty folder still make a request, which must be answered and recorded
  // like a full one.
  LaunchRequest bare{{}, ""};
  ASSERT_TRUE(hand(bare));
  EXPECT_EQ(received_.requests(), (std::vector<LaunchRequest>{launch, bare}));

  // Dropping the lock also removes the socket file, so the next hand-over fails at the missing
  // path rather than at a refused connection.
  first->reset();
  Result<int> unserved = hand(launch);
  ASSERT_FALSE(unserved);
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_EQ(unserved.error(), socket().string() + ": No such file or directory (os error 2)");
#endif
  auto next = claim(received_.handler());
  ASSERT_TRUE(next && *next);
}

#ifndef _WIN32
TEST_F(SingleInstanceLock, ASocketLeftByACrashedInstanceIsReplaced) {
  // What an instance that died leaves: the socket file, with nobody listening and the lock free.
  int stale = socket_at(socket(), Side::Bind);
  ASSERT_GE(stale, 0);
  ::close(stale);
  // The file exists but nobody accepts, so handing over fails until a new claim has put its own
  // socket there.
  ASSERT_FALSE(hand({{"p"}, "/"}));

  auto lock = claim(received_.handler());
  ASSERT_TRUE(lock) << lock.error();
  ASSERT_TRUE(*lock);
  ASSERT_TRUE(hand({{"p", "x"}, "/"}));
  EXPECT_EQ(received_.requests(), (std::vector<LaunchRequest>{{{"p", "x"}, "/"}}));
}
#endif

TEST_F(SingleInstanceLock, LaunchesAtTheSameMomentMakeOneInstanceAndHandOverToIt) {
  constexpr int kLaunches = 12;
  for (int round = 0; round < 20; ++round) {
    // Declared before held, so it is destroyed after the locks whose handlers point to it.
    Received received;
    std::mutex mutex;
    std::vector<std::unique_ptr<InstanceLock>> held;
    std::vector<std::string> failures;
    std::vector<std::thread> launches;
    for (int i = 0; i < kLaunches; ++i) {
      launches.emplace_back([&, i] {
        auto lock = claim(received.handler());
        // A failed claim and the winning one both get a plain 0 here; only a launch that found the
        // name taken hands over. This runs before the mutex is taken, so the hand-overs can
        // overlap.
        Result<int> status = !lock || *lock ? Result<int>(0) : hand({{"p", std::to_string(i)}, "/"});
        std::lock_guard guard(mutex);
        if (!lock) failures.push_back(lock.error());
        // Moving the lock out keeps it held until the round ends. Left in the thread, it would be
        // dropped at once and a later launch could claim the name as well.
        if (lock && *lock) held.push_back(std::move(*lock));
        if (!status) failures.push_back(status.error());
      });
    }
    for (std::thread& launch : launches) launch.join();
    ASSERT_EQ(failures, std::vector<std::string>{}) << "round " << round;
    ASSERT_EQ(held.size(), 1u) << "round " << round;
    // Of 12 launches one wins, so 11 requests must have arrived, none lost or doubled.
    EXPECT_EQ(received.requests().size(), kLaunches - 1u) << "round " << round;
  }
}

#ifndef _WIN32
TEST_F(SingleInstanceLock, WhatIsNotAHandOverIsClosedUnansweredAndTheNextOneIsServed) {
  auto lock = claim(received_.handler());
  ASSERT_TRUE(lock && *lock);
  const std::string not_requests[] = {
      "",                                       // connected and closed
      std::string("/\0p", 3),                   // no NUL after the last argument
      std::string(kMaxLaunchRequest + 1, '\0'), // larger than a request can be
  };
  for (const std::string& bytes : not_requests) {
    int fd = socket_at(socket(), Side::Connect);
    ASSERT_GE(fd, 0);
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return; SIGPIPE would end the test program. Shutting the write side afterwards
    // marks the end of the request while the answer can still be read.
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // the instance stopped reading
      done += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char answer;
    // Zero is an orderly close and -1 a reset connection; both mean that no answer byte came.
    EXPECT_LE(::read(fd, &answer, 1), 0) << bytes.size() << " bytes";
    ::close(fd);
  }
  ASSERT_TRUE(hand({{"p"}, "/"}));
  EXPECT_EQ(received_.requests(), (std::vector<LaunchRequest>{{{"p"}, "/"}}));
}

#endif

TEST_F(SingleInstanceLock, ALaunchThatCannotBeSentFailsBeforeItConnects) {
  auto lock = claim(received_.handler());
  ASSERT_TRUE(lock && *lock);
  // The size in the last case counts the folder and each argument with one NUL after it: "/" gives
  // 2, "p" gives 2 and the long argument 8388608 + 1, together 8388613. The explicit lengths keep
  // the embedded NULs, at which a plain C string would end.
  const std::pair<LaunchRequest, std::string> cases[] = {
      {{{"p", std::string("a\0b", 3)}, "/"}, "a launch argument holds a NUL byte"},
      {{{"p"}, std::string("/\0", 2)}, "a launch argument holds a NUL byte"},
      {{{"p", std::string(kMaxLaunchRequest, 'a')}, "/"},
       "the command line is too long to hand over: 8388613 bytes, at most 8388608"},
  };
  for (const auto& [request, error] : cases) {
    Result<int> status = hand(request);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), error);
  }
  EXPECT_TRUE(received_.requests().empty());
}

#ifndef _WIN32
TEST_F(SingleInstanceLock, AnInstanceThatEndsBeforeItAnswersIsReported) {
  // A listener that takes the connection and closes it, as an instance does that ends meanwhile.
  int listener = socket_at(socket(), Side::Bind);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::thread instance([listener] {
    int connection = ::accept(listener, nullptr, nullptr);
    char bytes[64];
    // Reads to the end of the request before closing, since closing with unread bytes can reach
    // the peer as a reset instead of a plain end. The loop ends only once the sender has shut its
    // write side.
    while (::read(connection, bytes, sizeof bytes) > 0) {
    }
    ::close(connection);
  });
  Result<int> status = hand({{"p"}, "/"});
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the program.
  instance.join();
  ::close(listener);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "the running instance ended without answering");
}

TEST_F(SingleInstanceLock, TheFilesLieInTheRuntimeFolderOrElseInTheDataFolder) {
  auto in_runtime = claim(received_.handler());
  ASSERT_TRUE(in_runtime && *in_runtime);
  EXPECT_TRUE(fs::exists(runtime_ / (std::string(kName) + ".lock")));
  EXPECT_FALSE(fs::exists(data_));

  // Unset, or not an absolute path: the data folder, made when missing; a lock of its own.
  for (const char* runtime : {static_cast<const char*>(nullptr), "relative/run"}) {
    if (runtime == nullptr) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    }
    // The first claim is still held in the runtime folder, so success here shows that the folder
    // is part of what a lock excludes. This one is dropped at the end of each pass, which frees
    // the data folder for the next.
    auto in_data = claim(received_.handler());
    ASSERT_TRUE(in_data) << in_data.error();
    ASSERT_TRUE(*in_data);
    EXPECT_TRUE(fs::exists(data_ / (std::string(kName) + ".lock")));
    EXPECT_TRUE(fs::exists(data_ / (std::string(kName) + ".sock")));
    ASSERT_TRUE(hand({{"p", runtime == nullptr ? "unset" : runtime}, "/"}));
  }
  // A relative value must be ignored, not resolved against the working directory.
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_EQ(received_.requests().size(), 2u);
}

TEST_F(SingleInstanceLock, ASocketPathTooLongForTheSystemIsAnError) {
  // The name alone exceeds the 108 bytes Linux has for a socket path, wherever the temporary
  // folder lies, yet it is short enough for a file name.
  fs::path deep = runtime_ / std::string(120, 'd');
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  auto lock = claim(received_.handler());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), (deep / (std::string(kName) + ".sock")).string() + ": File name too long (os error 36)");
  // Handing over must report the same error as claiming, as both build the same socket path.
  Result<int> status = hand({{"p"}, "/"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), lock.error());
}

#endif

}  // namespace
}  // namespace tulvik::platform
