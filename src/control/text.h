// Text helpers that several layers share.
#pragma once

#include <string>
#include <string_view>

namespace vl {

/// ASCII and Latin-1 capitals to small letters; other bytes unchanged.
std::string lowerCase(std::string_view text);

/// The value of one hexadecimal digit (either case), or -1 when `c` is none.
int hexValue(char c);

}  // namespace vl
