#include "web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/settings.h"
#include "web/header.h"
#include "web/peer_owner.h"

namespace vl {
namespace {

std::atomic<int> nextThreadNumber{1};
thread_local int currentThreadNumber = 0;
std::atomic<long long> headerTimeoutMilliseconds{10000};
std::atomic<int> connectionLimit{256};
std::atomic<bool> sameUserCheck{true};

constexpr int taskStartAttempts = 5;

// The kernel caps the backlog at somaxconn; asking for exactly that keeps a burst of
// thumbnail connections from being dropped and retried a second later.
int listenBacklog() {
  int backlog = SOMAXCONN;
  if (const OwnedFile file{std::fopen("/proc/sys/net/core/somaxconn", "re")}) {
    int value = 0;
    if (std::fscanf(file.get(), "%d", &value) == 1 && value > backlog) backlog = value;
  }
  return backlog;
}

// Every connection holds a descriptor while its thread runs; the usual soft limit of 1024
// would otherwise let a few hundred idle clients make accept fail.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void configureAccepted(int socket) {
  // Headers go out in one write and bodies in large ones; Nagle would only hold a short
  // body back until the header is acknowledged.
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Errors of accept that concern one connection or a passing shortage, not the listener.
bool isPassingAcceptError(int code) {
  switch (code) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool isShortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// After refusing a request whose header was cut short, the client may still be sending;
// closing with unread bytes would reset the connection and could destroy the reply before
// the client reads it. Stop sending, then discard input for a moment.
void closeGently(int socket) {
  ::shutdown(socket, SHUT_WR);
  char discard[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd wait{socket, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return;
    if (::recv(socket, discard, sizeof discard, MSG_DONTWAIT) <= 0) return;
  }
}

// Anyone on the machine can connect to the loopback address, but the server hands out the
// user's files and writes into the user's photos: only the user's own programs are served.
// True when the connection may go on; otherwise it has been refused (403) and logged.
bool admitPeer(Connection& connection, int socket, int thread) {
  if (!sameUserCheck.load(std::memory_order_relaxed)) return true;
  std::string refusal;
  try {
    std::optional<uid_t> owner = peerSocketOwner(socket);
    if (owner && *owner == ::geteuid()) return true;
    refusal = owner ? format("of user %d", *owner) : std::string("whose owner cannot be found");
  } catch (const SystemError& error) {
    refusal = format("whose owner cannot be found (%a)", error);
  }
  log("Refused a connection %s (%d)\n", refusal, thread);
  writeReplyHeader(connection, ReplyStatus::Forbidden);
  closeGently(socket);
  return false;
}

// How many connections are being answered. The accept loop takes a slot before it accepts,
// so beyond the limit new connections wait in the listen queue instead of each getting a
// thread and a stack of its own.
class ConnectionSlots {
 public:
  void acquire() {
    std::unique_lock guard(lock_);
    freed_.wait(guard, [this] { return busy_ < connectionLimit.load(); });
    ++busy_;
  }
  void release() {
    {
      std::lock_guard guard(lock_);
      --busy_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  int busy_ = 0;
};

ConnectionSlots& connectionSlots() {
  // Never destroyed: detached threads release their slots while the process ends.
  static auto* slots = new ConnectionSlots;
  return *slots;
}

struct SlotRelease {
  ~SlotRelease() { connectionSlots().release(); }
};

void startWithRetries(const Router& router, int socket) {
  std::function<void(int)> task = [&router](int accepted) {
    SlotRelease release;
    handleConnection(router, accepted);
  };
  for (int attempts = taskStartAttempts;; --attempts) {
    if (attempts <= 0) {
      ::close(socket);
      connectionSlots().release();
      fail("Aborting. Too many attempts to create Thread\n");
    }
    try {
      startConnectionTask(task, socket);
      return;
    } catch (const std::system_error& error) {
      log("Thread.create failed with %s. Try again\n", error.code().message());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
}

void runTask(const std::function<void(int)>& task, int socket) {
  try {
    task(socket);
  } catch (...) {
    // The task logs its own failures; nothing may escape a connection thread.
  }
}

// Threads whose connection has ended wait a while for the next one. Starting a thread for
// every connection and ending it afterwards costs more than the request: the kernel must
// flush every processor's address cache each time an ended thread's stack is released. A
// connection still gets a thread to itself, and a new one is started whenever none is idle;
// how many run at once is bounded by the connection slots.
class ConnectionThreads {
 public:
  /// Gives the task to a waiting thread; false when none waits.
  bool handToIdleThread(const std::function<void(int)>& task, int socket) {
    {
      std::lock_guard guard(lock_);
      if (idle_ <= waiting_.size()) return false;
      waiting_.push_back({task, socket});
    }
    wake_.notify_one();
    return true;
  }

  /// Runs the tasks handed over until none comes for a while.
  void serveWhileWanted() {
    std::unique_lock guard(lock_);
    for (;;) {
      ++idle_;
      bool handed = wake_.wait_for(guard, idleLinger, [this] { return !waiting_.empty(); });
      --idle_;
      if (!handed) return;
      Job job = std::move(waiting_.front());
      waiting_.pop_front();
      guard.unlock();
      runTask(job.task, job.socket);
      guard.lock();
    }
  }

 private:
  struct Job {
    std::function<void(int)> task;
    int socket;
  };
  static constexpr auto idleLinger = std::chrono::seconds(5);
  std::mutex lock_;
  std::condition_variable wake_;
  std::size_t idle_ = 0;  // threads waiting in serveWhileWanted
  std::deque<Job> waiting_;
};

ConnectionThreads& connectionThreads() {
  // Never destroyed: detached threads may still wait on it while the process ends.
  static auto* threads = new ConnectionThreads;
  return *threads;
}

}  // namespace

void setSameUserCheck(bool on) {
  sameUserCheck = on;
}

void setHeaderTimeout(std::chrono::milliseconds timeout) {
  headerTimeoutMilliseconds = timeout.count();
}

std::chrono::milliseconds headerTimeout() {
  return std::chrono::milliseconds(headerTimeoutMilliseconds.load());
}

void setConnectionLimit(int limit) {
  connectionLimit = std::max(limit, 1);
}

int threadNumber() {
  return settings().singleThreaded ? 0 : currentThreadNumber;
}

void startConnectionTask(const std::function<void(int)>& task, int socket) {
  if (settings().singleThreaded) {
    task(socket);
    return;
  }
  if (connectionThreads().handToIdleThread(task, socket)) return;
  int number = nextThreadNumber.fetch_add(1);
  std::thread([task, socket, number] {
    currentThreadNumber = number;
    runTask(task, socket);
    connectionThreads().serveWhileWanted();
  }).detach();
}

void handleConnection(const Router& router, int socket) {
  // Set here rather than in the accept loop, which should do nothing but accept.
  configureAccepted(socket);
  const int thread = threadNumber();
  if (debugAt(2)) log("Handling connection in thread %d\n", thread);
  auto connection = newConnection(socket);
  connection->sendsHeaders = true;
  registerDescriptor(*connection, socket);
  try {
    if (!admitPeer(*connection, socket, thread)) {
      runCleanups(*connection);
      return;
    }
    HeaderTable header;
    std::string tooLarge;
    try {
      header = readHeader(socket, std::chrono::steady_clock::now() + headerTimeout());
      connection->requestHeader = header;
      if (const std::string* target = header.find("GET")) {
        parseUrl(*target, connection->url);
        if (debugAt(4)) log("GET url: %a\n", connection->url);
      }
    } catch (const HeaderTooLarge& error) {
      tooLarge = error.message();
    } catch (...) {
      if (debugAt(1)) log("parseRequest aborted with %a (%d)\n", describeCurrentError(), thread);
      // A target that cannot be decoded is the client's fault: say so rather than close
      // without a word.
      if (header.contains("GET")) {
        try {
          writeReplyHeader(*connection, ReplyStatus::BadRequest);
        } catch (...) {
        }
      }
      throw;
    }
    if (!tooLarge.empty()) {
      log("Refused a request: %s (%d)\n", tooLarge, thread);
      writeReplyHeader(*connection, ReplyStatus::BadRequest);
      closeGently(socket);
    } else if (std::string refusal = crossSiteRefusal(header, settings().serverPort);
               !refusal.empty()) {
      if (debugAt(1)) log("Refused a request %s (%d)\n", refusal, thread);
      writeReplyHeader(*connection, ReplyStatus::Forbidden);
    } else if (connection->url.text.empty()) {
      if (debugAt(2)) log("Warning: Cannot find URL in request\n");
      writeReplyHeader(*connection, ReplyStatus::BadRequest);
    } else {
      try {
        router(*connection);
      } catch (...) {
        if (debugAt(1)) log("respond aborted with %a (%d)\n", describeCurrentError(), thread);
        throw;
      }
    }
    if (debugAt(2)) log("Server connection %d closed normally\n", thread);
    runCleanups(*connection);
  } catch (...) {
    if (debugAt(1)) log("Server aborted with %a (%d)\n", describeCurrentError(), thread);
    runCleanups(*connection);
  }
}

void serveForever(const Router& router) {
  const int port = settings().serverPort;
  raiseDescriptorLimit();
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) throwSystemError("socket", "");
  // Without it a restart fails to bind while the last connections sit in TIME_WAIT. Linux
  // still refuses a second listener on the port, which is how a running copy is detected.
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    if (code == EADDRINUSE) {
      log("No need to start the server, because another copy is running\n");
      std::exit(1);
    }
    log("Cannot bind the server to port %d: %s\n", port, systemErrorText(code));
    throw SystemError(code, "bind", std::to_string(port));
  }
  log("Bound the server on port %d\n", port);
  if (::listen(listener.get(), listenBacklog()) != 0) {
    SystemError error(errno, "listen", "");
    log("Got error when trying to listen on port %d\n", port);
    throw error;
  }
  log("Started the server on port %d\n", port);
  for (;;) {
    if (debugAt(2)) log("Waiting for connection...\n");
    connectionSlots().acquire();
    int socket = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      int code = errno;
      connectionSlots().release();
      if (!isPassingAcceptError(code)) throwSystemError("accept", "");
      if (isShortage(code)) {
        if (debugAt(1)) log("Accepting waits: %s\n", systemErrorText(code));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    startWithRetries(router, socket);
  }
}

}  // namespace vl
