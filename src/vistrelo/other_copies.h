// The running copies of a program, found through /proc: ending the other copy, and the
// path of our own.
#pragma once

#include <string>

namespace vl {

/// Ends the first other serving process of this user whose executable's file name is
/// exactly `name` (a program file replaced since it started still counts) and waits until it
/// is gone. Serving: it holds a listening TCP socket; a copy doing other work is left
/// running. Never the calling process, nor the process that started it (which may not have
/// exited yet). True when nothing failed: one was ended, or none was found.
bool killProcessesNamed(const std::string& name);

/// The full path of the running program.
std::string ownProgramPath();

}  // namespace vl
