// -Track= through the real program.
#include <gtest/gtest.h>
