// Which processes serve: hold a listening TCP socket (IPv4 or IPv6), as the kernel lists
// them for this network namespace in /proc/net/tcp and /proc/net/tcp6.
#pragma once

#include <sys/types.h>

#include <set>

namespace vl {

/// The inode numbers of every listening TCP socket. Raises SystemError when neither list
/// can be read.
std::set<unsigned long> listeningSocketInodes();

/// Those of the `listening` sockets that the process holds open; none when its descriptors
/// cannot be read (it ended, or is not ours to look at).
std::set<unsigned long> listeningSocketsOf(pid_t pid, const std::set<unsigned long>& listening);

}  // namespace vl
