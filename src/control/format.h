// Message formatting shared by `log`, `fail` and every printer.
//
// A format is literal text with the directives %s %d %x %b %c %f %% and %a (a value printed
// by its printer), which take a width, a 0 flag and a precision as printf does ("%04d",
// "%.5f"), plus "@[" and "@]" around an aligned group: a line break inside a group
// continues in the column where the group started. Values arrive as `FormatArg`s; a type
// takes part in %a by offering `std::string printValue(const T&)` in its own namespace.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

template <class T>
concept HasPrinter = requires(const T& value) {
  { printValue(value) } -> std::convertible_to<std::string>;
};

/// One value handed to a format. Texts are referenced, not copied: a FormatArg lives only
/// for the call it is passed to.
class FormatArg {
 public:
  enum class Kind { Text, Integer, Float, Boolean, Character, Printed };

  FormatArg(const char* text) : kind_(Kind::Text), text_(text) {}
  FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}
  FormatArg(bool value) : kind_(Kind::Boolean), integer_(value) {}
  FormatArg(char value) : kind_(Kind::Character), integer_(value) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) FormatArg(I value)
      : kind_(Kind::Integer), integer_(static_cast<std::int64_t>(value)) {}
  FormatArg(double value) : kind_(Kind::Float), number_(value) {}
  /// %a of an error: its printed form (describeError).
  FormatArg(const std::exception& error);
  /// %a of a list of program arguments: the elements joined by ", ".
  FormatArg(const std::vector<std::string>& list);
  template <HasPrinter T>
  FormatArg(const T& value) : kind_(Kind::Printed), printed_(printValue(value)) {}

  /// Width, zero padding and precision, as in "%05d" or "%.5f".
  struct Spec {
    int width = 0;
    bool zeroPad = false;
    int precision = -1;
  };

  Kind kind() const { return kind_; }
  /// The value as the directive `directive` prints it.
  void appendAs(char directive, std::string& out, const Spec& spec) const;

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t integer_ = 0;
  double number_ = 0;
  std::string printed_;
};

/// Formats `format` with `args`. `startColumn` is the column the text starts in, which
/// matters only to aligned groups.
std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args,
                          std::size_t startColumn = 0);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatMessage(fmt, {FormatArg(args)...});
}

}  // namespace vl
