// Text helpers that several layers share.
#pragma once

#include <string>
#include <string_view>

namespace vl {

/// ASCII and Latin-1 capitals to small letters; other bytes unchanged.
std::string lowerCase(std::string_view text);

}  // namespace vl
