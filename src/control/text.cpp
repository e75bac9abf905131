/*
 * Works on single bytes by range checks alone, whatever the locale.
 */
#include "control/text.h"

namespace vl {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    // Adding 32 gives the small letter; 215 is the multiplication sign, which would turn into the
    // division sign, 247.
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 192 && byte <= 222 && byte != 215)) {
      c = static_cast<char>(byte + 32);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vl
