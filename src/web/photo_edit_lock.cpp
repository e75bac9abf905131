/*
 * Keeps edits of one photo apart through a process-wide table of entries keyed by resolved path,
 * guarded by one mutex.
 */
#include "web/photo_edit_lock.h"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

namespace vl {
namespace {

struct Entry {
  std::condition_variable released;
  // Holder plus waiters: with one of each it is 2, so the first release keeps the entry.
  int users = 0;
  bool held = false;
};

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer)) return buffer;
  return path;
}

// Never destroyed: connection threads may still edit while the process ends.
std::mutex& tableLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<std::string, Entry>& table() {
  static auto* entries = new std::map<std::string, Entry>;
  return *entries;
}

}  // namespace

PhotoEditLock::PhotoEditLock(const std::string& path) : key_(resolved(path)) {
  std::unique_lock guard(tableLock());
  Entry& entry = table()[key_];
  ++entry.users;
  // Waiting gives up the table's mutex; the count raised above keeps this entry from being erased
  // meanwhile.
  entry.released.wait(guard, [&] { return !entry.held; });
  entry.held = true;
}

PhotoEditLock::~PhotoEditLock() {
  std::lock_guard guard(tableLock());
  auto found = table().find(key_);
  found->second.held = false;
  if (--found->second.users == 0) {
    table().erase(found);
  } else {
    found->second.released.notify_one();
  }
}

}  // namespace vl
