// The program's main routine: the command line, then start-up, work and the server, in a
// fixed order. Gives the exit status; the server run does not return.
#pragma once

namespace vl {

int runMain(int argc, char** argv);

}  // namespace vl
