// Writing and copying through descriptors, for files, pipes and sockets alike.
#pragma once

#include <cstddef>
#include <string_view>

namespace vl {

/// Writes every byte of `text`, repeating the write as needed; no buffering.
void writeRaw(int fd, std::string_view text);

/// Size of the one buffer a copy streams through.
inline constexpr std::size_t copyBufferSize = 131072;

/// Copies `input` to `output` until input ends. A reset by the peer ends the copy quietly;
/// each would-block event (reading or writing) spends one of `blockedRetries`, and one more
/// than the budget raises NotFound. Other failures raise their SystemError.
void copyStream(int input, int output, int blockedRetries);

}  // namespace vl
