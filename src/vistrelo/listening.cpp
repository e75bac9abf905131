#include "vistrelo/listening.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "base/errors.h"
#include "base/paths.h"

namespace vl {
namespace {

// The state column's value for a listening socket (TCP_LISTEN, in hexadecimal).
constexpr std::string_view listenState = "0A";

/// Adds the inodes of the listening sockets in one of the kernel's lists; false when the
/// list cannot be read.
bool addListeningInodes(const char* list, std::set<unsigned long>& inodes) {
  std::ifstream in(list);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode &&
        state == listenState && inode != 0) {
      inodes.insert(inode);
    }
  }
  return true;
}

/// The inode of a descriptor that is a socket ("socket:[123]"), or 0.
unsigned long socketInode(const std::string& link) {
  char target[64];
  ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return 0;
  std::string_view text(target, static_cast<std::size_t>(length));
  constexpr std::string_view prefix = "socket:[";
  if (!text.starts_with(prefix) || !text.ends_with("]")) return 0;
  unsigned long inode = 0;
  for (char c : text.substr(prefix.size(), text.size() - prefix.size() - 1)) {
    if (c < '0' || c > '9') return 0;
    inode = inode * 10 + static_cast<unsigned long>(c - '0');
  }
  return inode;
}

}  // namespace

std::set<unsigned long> listeningSocketInodes() {
  std::set<unsigned long> inodes;
  bool v4 = addListeningInodes("/proc/net/tcp", inodes);
  bool v6 = addListeningInodes("/proc/net/tcp6", inodes);
  if (!v4 && !v6) throw SystemError(ENOENT, "open", "/proc/net/tcp");
  return inodes;
}

std::set<unsigned long> listeningSocketsOf(pid_t pid, const std::set<unsigned long>& listening) {
  std::set<unsigned long> held;
  if (listening.empty()) return held;
  std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
  try {
    DirectoryListing fds(descriptors);
    std::string name;
    while (fds.next(name)) {
      unsigned long inode = socketInode(joinPath(descriptors, name));
      if (inode != 0 && listening.contains(inode)) held.insert(inode);
    }
  } catch (const SystemError&) {
    held.clear();
  }
  return held;
}

}  // namespace vl
