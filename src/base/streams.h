// Writing and copying through descriptors, for files, pipes and sockets alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vl {

/// Writes every byte of `text`, repeating short and interrupted writes; no buffering. On a
/// socket it sends, so that a peer that went away gives EPIPE instead of SIGPIPE. Gives
/// false, with errno set, when a write fails.
bool writeEvery(int fd, std::string_view text) noexcept;
/// writeEvery, raising SystemError("write", what) when a write fails.
void writeRaw(int fd, std::string_view text, const std::string& what = {});

/// Waits until `fd` has one of the poll `events` ready (POLLIN: input or its end) or
/// `limit` passes; false when it passed. Interrupted waits go on to the same deadline;
/// other poll failures raise SystemError("poll").
bool waitForEvents(int fd, short events, std::chrono::milliseconds limit);

/// Size of the one buffer a copy streams through.
inline constexpr std::size_t copyBufferSize = 131072;

/// Copies `input` to `output` until input ends. A reset by the peer ends the copy quietly;
/// each would-block event (reading or writing) spends one of `blockedRetries`, and one more
/// than the budget raises Timeout. Other failures raise their SystemError. With an
/// `inputWaitLimit`, a wait for input longer than that raises Timeout at once, as an
/// exhausted budget does: a silent peer ends the copy in that time whatever the budget.
void copyStream(int input, int output, int blockedRetries,
                std::chrono::milliseconds inputWaitLimit = std::chrono::milliseconds::zero());

}  // namespace vl
