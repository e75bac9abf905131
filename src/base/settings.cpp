#include "base/settings.h"

namespace vl {

ProgramSettings& settings() {
  static ProgramSettings instance;
  return instance;
}

}  // namespace vl
