// Formats that must not compile: each MISMATCH picks one, and its test expects the name of
// the check that refuses it (format_test.cpp holds the formats that compile).
#include <string>

#include "base/log.h"

void mismatch(int number, double fraction, const std::string& text) {
#if MISMATCH == 1
  vl::log("%s and %s\n", text);
#elif MISMATCH == 2
  vl::fail("No directive", number);
#elif MISMATCH == 3
  vl::format("%d photos", text);
#elif MISMATCH == 4
  vl::reportError("%s photos", number);
#elif MISMATCH == 5
  vl::diagnostic(1, "%b\n", number);
#elif MISMATCH == 6
  vl::format("%x", fraction);
#elif MISMATCH == 7
  vl::log("%ld\n", number);
#elif MISMATCH == 8
  vl::format("50% done of %d", number);
#elif MISMATCH == 9
  vl::format("%1.2.3d", number);
#endif
  (void)number, (void)fraction, (void)text;
}
