/*
 * Drives copyStream over files, pipes and a socket, and checks the delivered bytes, the retry
 * budget and the wait limit. What happens inside a copy is read from its log messages: LevelScope
 * raises the global debug level that lets them through, and CapturedLog collects them until the
 * text is taken. Where the other end has to act during the copy, a second thread reads, writes or
 * resets the connection.
 */
#include "base/streams.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <climits>
#include <thread>

#include "base/errors.h"
#include "base/settings.h"
#include "support/test_support.h"

namespace vl {
namespace {

using testing::CapturedLog;
using testing::connectTo;
using testing::countOf;
using testing::Pipe;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Sets the debug level shared by the whole process, and resets it even when the copy throws. It
// goes back to 0, not to the former value, so an inner scope would also end the level of an outer
// one.
struct LevelScope {
  explicit LevelScope(int level) { settings().debugLevel = level; }
  ~LevelScope() { settings().debugLevel = 0; }
};

TEST(CopyStream, CopiesEveryByteAndEndsOnTheFirstEmptyRead) {
  TempDir dir;
  std::string content;
  // The length passes three buffers by at least 17 bytes, so the last chunk is a partial one.
  for (int i = 0; content.size() < 3 * copyBufferSize + 17; ++i) content += std::to_string(i) + ",";
  const std::pair<const char*, std::string> inputs[] = {{"empty", ""},
                                                        {"several buffers", content}};
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    writeFile(dir / "in", bytes);
    int input = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    int output = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string log;
    {
      LevelScope level(3);
      CapturedLog captured;
      copyStream(input, output, 10);
      log = captured.text();
    }
    ::close(input);
    ::close(output);
    EXPECT_EQ(bytes, readFile(dir / "out"));
    // Rounds up: 17 bytes past three buffers make 4 chunks, so 4 writes and 5 reads, the last of
    // them empty. Empty input makes no chunk and one read.
    std::size_t chunks = (bytes.size() + copyBufferSize - 1) / copyBufferSize;
    EXPECT_EQ(chunks + 1, countOf(log, "Reading...\n"));
    EXPECT_EQ(chunks, countOf(log, "Writing "));
  }
}

TEST(CopyStream, SpendsOneRetryPerBlockedEventAndFailsPastTheBudget) {
  TempDir dir;
  writeFile(dir / "in", std::string(1000, 'x'));
  for (int budget : {0, 1, 10}) {
    SCOPED_TRACE(budget);
    // A full pipe that nobody reads blocks every write.
    Pipe full;
    ::fcntl(full.write, F_SETFL, O_NONBLOCK);
    // The pipe is already non-blocking, so the loop ends when write fails on the full pipe;
    // otherwise it would hang here.
    std::string filler(65536, 'f');
    while (::write(full.write, filler.data(), filler.size()) > 0) {
    }
    int input = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    std::string log;
    {
      LevelScope level(2);
      CapturedLog captured;
      EXPECT_THROW(copyStream(input, full.write, budget), Timeout);
      log = captured.text();
    }
    ::close(input);
    // Each blocked write within the budget logs one message, and the next one throws. With a
    // budget of 0 the first blocked write throws and nothing is logged.
    EXPECT_EQ(static_cast<std::size_t>(budget), countOf(log, "copyStream blocked...\n"));
  }
}

TEST(CopyStream, KeepsBytesAWouldBlockWriteLeftBehind) {
  // A slow reader on a non-blocking pipe makes writes stop part-way; every byte must still
  // arrive once and in order.
  TempDir dir;
  // Counting numbers make a lost, repeated or swapped piece visible, and 2 MiB is far more than a
  // pipe holds by default.
  std::string content;
  for (int i = 0; content.size() < 2 * 1024 * 1024; ++i) content += std::to_string(i) + "\n";
  writeFile(dir / "in", content);
  Pipe pipe;
  ::fcntl(pipe.write, F_SETFL, O_NONBLOCK);
  std::string received;
  std::thread reader([&] {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(pipe.read, buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  int input = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  // With this budget the many blocked writes cannot end the copy early.
  copyStream(input, pipe.write, INT_MAX);
  ::close(input);
  // The reader stops only at end of input, so the write end must be closed before the join, or the
  // join would wait forever.
  pipe.closeWrite();
  reader.join();
  // Comparing inside EXPECT_TRUE keeps a failure from printing both texts in full.
  EXPECT_TRUE(received == content) << received.size() << " of " << content.size() << " bytes";
}

TEST(CopyStream, ASilentInputEndsTheCopyWithinItsWaitLimitWhateverTheBudget) {
  TempDir dir;
  Pipe pipe;
  // The write end stays open, so after these five bytes the copy sees neither data nor an end of
  // input.
  ASSERT_EQ(5, ::write(pipe.write, "first", 5));
  int output = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(copyStream(pipe.read, output, INT_MAX, std::chrono::milliseconds(300)), Timeout);
  auto took = std::chrono::steady_clock::now() - started;
  ::close(output);
  // The lower bound sits a little under the 300 ms limit to allow for timer differences.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ("first", readFile(dir / "out"));
  // Input that keeps coming, each piece within the limit, is copied to its end.
  Pipe slow;
  // The pieces take about 400 ms together, more than the limit of 300 ms, so the copy succeeds
  // only if the wait starts afresh with each piece. The budget of 0 shows that waiting for input
  // costs no retry.
  std::thread writer([&] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::write(slow.write, "abc", 3);
    }
    slow.closeWrite();
  });
  output = ::open((dir / "slow").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_NO_THROW(copyStream(slow.read, output, 0, std::chrono::milliseconds(300)));
  writer.join();
  ::close(output);
  EXPECT_EQ("abcabcabcabc", readFile(dir / "slow"));
}

TEST(CopyStream, EndsQuietlyWhenTheClientResets) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is 0, so the system picks a free one, which getsockname then reads back.
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 1));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  int client = connectTo(ntohs(address.sin_port));
  ASSERT_GE(client, 0);
  // The connection is already complete in the listen queue, so connecting and accepting on one
  // thread does not block.
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  std::thread resetter([client] {
    char buffer[65536];
    std::size_t total = 0;
    // Taking up to 1 MiB first makes sure that the copy is under way when the reset comes.
    while (total < 1024 * 1024) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end.
    linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(client);
  });
  // An endless input: only the reset can end this copy.
  int zeros = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  std::string log;
  {
    LevelScope level(1);
    CapturedLog captured;
    EXPECT_NO_THROW(copyStream(zeros, server, 10));
    log = captured.text();
  }
  resetter.join();
  ::close(zeros);
  ::close(server);
  EXPECT_EQ(1u, countOf(log, "Client has reset the connection\n")) << log;
}

}  // namespace
}  // namespace vl
