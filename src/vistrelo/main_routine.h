// The program's main routine: the command line, then start-up, work and the server, in a
// fixed order. Gives the exit status; the server run does not return.
//
// Exit statuses: 0 done; 1 photos left without tags or previews, or the log file cannot be
// opened; 2 a failure (a usage error, a photo that failed, an error that ended the run).
// A -query run whose action failed before its reply prints the failure's page and says
// its status: 3 for "400", 4 "403", 5 "404", 6 "500", 7 "507".
#pragma once

namespace vl {

int runMain(int argc, char** argv);

}  // namespace vl
