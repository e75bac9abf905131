#include "web/router.h"

#include "control/log.h"

namespace vl {

void routeRequest(Connection&) {
  fail("Server actions are not available yet\n");
}

}  // namespace vl
