#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vl {
namespace {

TEST(ParseDecimal, TakesSignedDecimalsAndNothingElse) {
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

TEST(Utf8, AcceptsOnlyShortestFormsOfCodePoints) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain \x01 ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", true},
      {"\xF4\x8F\xBF\xBF", true},   // the last code point
      {"\xC0\xAF", false},          // "/" written long
      {"\xE0\x80\xAF", false},      // the same in three bytes
      {"\xF0\x80\x80\xAF", false},  // and in four
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past 0x10FFFF
      {"caf\xC3", false},           // cut short
      {"\xA9", false},              // a stray continuation byte
      {"\xC3\x28", false},          // a lead byte without its continuation
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expected, isUtf8(text)) << text;
  EXPECT_EQ((std::pair<std::uint32_t, std::size_t>{0x20AC, 3}), utf8CodePointAt("\xE2\x82\xAC!"));
}

}  // namespace
}  // namespace vl
