/*
 * Gives up ownership before closing, so the destructor cannot close the same number again.
 */
#include "base/descriptor.h"

#include "base/errors.h"

namespace vl {

void UniqueFd::closeChecked(const char* what) {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) throwSystemError("close", what);
}

}  // namespace vl
