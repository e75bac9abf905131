// A piece of work's clean-ups: whatever the work opens (files, sockets, photos) is
// registered with its scope and closed when the scope runs its clean-ups, also after a
// failure.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/descriptor.h"

namespace vl {

/// A descriptor shared by its owner and the clean-up that closes it; whichever closes it
/// first closes it, the other does nothing.
struct RegisteredDescriptor {
  UniqueFd fd;
};

struct CleanupScope {
  CleanupScope() = default;
  CleanupScope(const CleanupScope&) = delete;
  CleanupScope& operator=(const CleanupScope&) = delete;
  /// Runs whatever clean-ups are still pending.
  ~CleanupScope();

  /// Clean-up actions in the order they were added (runCleanups runs them in reverse).
  std::vector<std::function<void()>> cleanups;
};

/// Takes `fd` over, so that the scope's clean-ups close it once.
std::shared_ptr<RegisteredDescriptor> registerDescriptor(CleanupScope& scope, int fd);
/// Closes the descriptor unless it was closed already; a failing close raises SystemError.
void closeOnce(RegisteredDescriptor& registered);
/// Adds a clean-up action (it runs before those added earlier).
void addCleanup(CleanupScope& scope, std::function<void()> action);
/// Runs every clean-up, most recent first; a failing one is logged and the others still
/// run. Then forgets them.
void runCleanups(CleanupScope& scope) noexcept;

}  // namespace vl
