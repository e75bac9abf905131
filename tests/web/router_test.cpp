// The router answers from the table it is given: an action the table lacks is unknown, and
// only the web layer's relayed actions are ever relayed.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/descriptor.h"
#include "support/test_support.h"
#include "web/connection.h"
#include "web/page_reply.h"
#include "web/router.h"
#include "web/url.h"

namespace vl {
namespace {

using vl::testing::readFile;
using vl::testing::TempDir;

/// The reply the table gives to ACTION=`action`.
std::string replyOf(const ActionTable& actions, const std::string& action) {
  TempDir dir;
  const std::string path = dir / "reply";
  {
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    Connection connection(out.get());
    parseUrl("/vlserver.cgi?ACTION=" + action, connection.url);
    routeRequest(actions, connection);
    runCleanups(connection);
  }
  return readFile(path);
}

void answerHere(Connection& connection) {
  sendPageReply(connection, "answered here");
}

TEST(Router, AnswersFromTheTableItIsGiven) {
  // Without the Google Earth layer its actions are unknown, like any other name.
  EXPECT_EQ(pageReplyBody("Invalid ACTION=kmlskiffer for vlserver.cgi"),
            replyOf(albumActions(), "kmlskiffer"));
  ActionTable withEarth = albumActions();
  withEarth.push_back({"kmlskiffer", answerHere, false});
  EXPECT_EQ(pageReplyBody("answered here"), replyOf(withEarth, "kmlskiffer"));
}

TEST(Router, OnlyTheAlbumsOwnRelayedActionsAreRelayed) {
  for (const char* name : {"writephototags", "photolist", "ping", "access"}) {
    EXPECT_TRUE(isRelayedAction(name)) << name;
  }
  for (const char* name : {"folders", "die", "kmlskiffer", "seeongoogle", "", "WRITEPHOTOTAGS"}) {
    EXPECT_FALSE(isRelayedAction(name)) << name;
  }
}

}  // namespace
}  // namespace vl
