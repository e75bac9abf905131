// Running other programs and the detached background copy.
//
// Programs are always started with an argument list, never through a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vl {

/// The processors this process may run on (at least one).
unsigned processorCount();

/// Runs `program` (looked up through PATH when it has no "/") with `arguments` (by
/// convention the first is the program name again) and waits for it. The child inherits
/// standard input, output and error; it runs in `workingDirectory` when that is not empty.
/// Gives "OK", "Error <status>", "Error: signaled <n>" or "Error: stopped <n>". Raises
/// SystemError("create_process", program) when the program cannot be started.
std::string execute(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory = {});

/// As execute, with descriptors of ours handed to the child: each pair is (our descriptor,
/// the child's descriptor number), such as a file on the child's standard input (0).
std::string executeWithDescriptors(const std::string& program,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::pair<int, int>>& descriptors,
                                   const std::string& workingDirectory = {});

/// As execute, with the child's standard output captured into `output` (its first `limit`
/// bytes) instead of reaching ours.
std::string executeCapturingOutput(const std::string& program,
                                   const std::vector<std::string>& arguments, std::string& output,
                                   std::size_t limit = 65536);

/// The result text of a wait status.
std::string describeWaitStatus(int status);

/// Quotes one argument for a command-line text when it holds a space or a double quote (or
/// always, when asked): enclosed in double quotes, inner quotes and backslashes escaped
/// with a backslash.
std::string quoteArgument(const std::string& argument, bool always = false);
/// Splits a command-line text back into arguments by the rule of quoteArgument.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

/// Starts `program` with the arguments of `commandLine` as a detached process that runs on
/// after the caller exits: its own session, standard input and output on /dev/null
/// (standard error stays), never waited for; its environment names the caller
/// (VISTRELO_STARTED_BY). Gives its process id, or 0 when it could not be started.
pid_t startProcess(const std::string& program, const std::string& commandLine);

/// The process that started this one with startProcess, read once; 0 when none did.
pid_t startedBy();

}  // namespace vl
