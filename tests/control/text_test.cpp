/*
 * Runs parseDecimal over a table of texts, where an empty optional stands for a refusal.
 */
#include "control/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace vl {
namespace {

TEST(ParseDecimal, TakesSignedDecimalsAndNothingElse) {
  // The whole text has to be a number: "1 " fails for its trailing space, while "7." and ".5"
  // pass. "1e999" is well formed but too large for a double.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"45.5", 45.5}, {"-1.25", -1.25}, {"+2", 2.0},         {".5", 0.5},
      {"7.", 7.0},    {"1e3", 1e3},     {"-2.5E-1", -0.25},  {"", {}},
      {"-", {}},      {".", {}},        {"a", {}},           {"1,5", {}},
      {" 1", {}},     {"1 ", {}},       {"0x10", {}},        {"inf", {}},
      {"nan", {}},    {"1e", {}},       {"1e999", {}},       {"45.5<b>", {}},
      {"--1", {}},    {"1.2.3", {}},    {"'+alert(1)+'", {}}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(expected, parseDecimal(text)) << text;
  }
}

}  // namespace
}  // namespace vl
