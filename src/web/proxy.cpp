/*
 * Turns every relay request into a failure, using neither argument.
 */
#include "web/proxy.h"

#include "control/log.h"

namespace vl {

void proxyUrl(Connection&, const std::string&) {
  fail("Remote albums are not available yet");
}

}  // namespace vl
