// A remote web server of the test's own on a loopback address: it records the requests it
// gets and answers each with the same bytes (hostile ones too), with nothing, or with a
// close. Every connection is served on a thread of its own, so that silent answers can
// hold many connections at once.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::testing {

/// What the server does once it has read a request.
enum class Answer { Reply, Silence, CloseAtOnce };

class RemoteServer {
 public:
  /// Listens on `address` (numeric IPv4 or IPv6) and `port` (0: any free one). With
  /// Answer::Reply it sends each of `replyPieces` a moment apart, then `reply`, and closes.
  RemoteServer(const std::string& address, int port, Answer answer, std::string reply = "",
               std::vector<std::string> replyPieces = {});
  ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  /// The bytes of the requests received so far, one after the other.
  std::string received();
  /// The connections accepted so far.
  int connections() const { return connections_; }

 private:
  void acceptLoop();
  void serve(int client);
  std::string readRequest(int client);

  int fd_ = -1;
  int port_ = 0;
  Answer answer_;
  std::string reply_;
  std::vector<std::string> pieces_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::mutex mutex_;
  std::string received_;
  std::vector<std::thread> served_;
  std::thread acceptor_;
};

}  // namespace vl::testing
