#include "base/cleanup_scope.h"

#include "base/errors.h"
#include "base/log.h"

namespace vl {

CleanupScope::~CleanupScope() {
  runCleanups(*this);
}

std::shared_ptr<RegisteredDescriptor> registerDescriptor(CleanupScope& scope, int fd) {
  auto registered = std::make_shared<RegisteredDescriptor>();
  registered->fd = UniqueFd(fd);
  addCleanup(scope, [registered] { closeOnce(*registered); });
  return registered;
}

void closeOnce(RegisteredDescriptor& registered) {
  if (registered.fd) registered.fd.closeChecked();
}

void addCleanup(CleanupScope& scope, std::function<void()> action) {
  scope.cleanups.push_back(std::move(action));
}

void runCleanups(CleanupScope& scope) noexcept {
  auto actions = std::move(scope.cleanups);
  scope.cleanups.clear();
  for (auto action = actions.rbegin(); action != actions.rend(); ++action) {
    try {
      (*action)();
    } catch (...) {
      // A failing clean-up must not keep the others from running, but a close that failed
      // may have lost data the user expects to be written: it is worth a line.
      try {
        log("A clean-up failed: %a\n", describeCurrentError());
      } catch (...) {
      }
    }
  }
}

}  // namespace vl
