// Holds connections open without sending anything, as idle browsers or a careless client
// would:  idle_clients <port> <count> <seconds>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int port = std::atoi(argv[1]), count = std::atoi(argv[2]), seconds = std::atoi(argv[3]);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> open;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      break;
    }
    open.push_back(fd);
  }
  std::printf("%zu idle connections open\n", open.size());
  std::fflush(stdout);
  ::sleep(static_cast<unsigned>(seconds));
  // Still connected at the end: the server did not drop them.
  int alive = 0;
  for (int fd : open) {
    char byte;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) < 0) ++alive;
    ::close(fd);
  }
  std::printf("%d still open after %d s\n", alive, seconds);
  return 0;
}
