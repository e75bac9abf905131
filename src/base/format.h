// Message formatting shared by `log`, `fail` and every printer.
//
// A format is literal text with the directives %s %d %x %b %c %f %% and %a (a value printed
// by its printer), which take a width, a 0 flag and a precision as printf does ("%04d",
// "%.5f"), plus "@[" and "@]" around an aligned group: a line break inside a group
// continues in the column where the group started. Values arrive as `FormatArg`s; a type
// takes part in %a by offering `std::string printValue(const T&)` in its own namespace.
// `format`, `log` and `fail` check a literal format against their arguments while compiling:
// one argument a directive, each of a kind its directive prints.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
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

namespace format_check {

/// The kind of FormatArg an argument type becomes.
template <class T>
consteval FormatArg::Kind kindOf() {
  using Type = std::remove_cvref_t<T>;
  if constexpr (std::same_as<Type, bool>) return FormatArg::Kind::Boolean;
  if constexpr (std::same_as<Type, char>) return FormatArg::Kind::Character;
  if constexpr (std::integral<Type>) return FormatArg::Kind::Integer;
  if constexpr (std::floating_point<Type>) return FormatArg::Kind::Float;
  if constexpr (std::convertible_to<const Type&, std::string_view>) return FormatArg::Kind::Text;
  return FormatArg::Kind::Printed;
}

// Not constexpr: reaching one of these while checking a format is the compile error, and
// its name is what the compiler reports.
void formatHasMoreDirectivesThanArguments();
void formatHasFewerDirectivesThanArguments();
void directiveDoesNotPrintThisKindOfArgument();
void unknownFormatDirective();

consteval bool prints(char directive, FormatArg::Kind kind) {
  using Kind = FormatArg::Kind;
  switch (directive) {
    case 's':
      return kind != Kind::Integer && kind != Kind::Float;
    case 'a':
      return true;
    case 'd':
    case 'x':
      return kind == Kind::Integer;
    case 'f':
      return kind == Kind::Float || kind == Kind::Integer;
    case 'c':
      return kind == Kind::Character || kind == Kind::Integer;
    case 'b':
      return kind == Kind::Boolean;
    default:
      unknownFormatDirective();
      return false;
  }
}

/// Walks `format` as formatMessage does and checks each directive against the next kind.
template <std::size_t N>
consteval void check(std::string_view format, const std::array<FormatArg::Kind, N>& kinds) {
  std::size_t next = 0;
  for (std::size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] == '@' && (format[i + 1] == '[' || format[i + 1] == ']')) {
      ++i;
      continue;
    }
    if (format[i] != '%') continue;
    std::size_t at = i + 1;
    if (format[at] == '%') {
      i = at;
      continue;
    }
    auto skipDigits = [&] {
      while (at < format.size() && format[at] >= '0' && format[at] <= '9') ++at;
    };
    skipDigits();
    if (at < format.size() && format[at] == '.') {
      ++at;
      skipDigits();
    }
    const char directive = at < format.size() ? format[at] : 's';
    if (next == N) formatHasMoreDirectivesThanArguments();
    if (!prints(directive, kinds[next])) directiveDoesNotPrintThisKindOfArgument();
    ++next;
    i = at;
  }
  if (next != N) formatHasFewerDirectivesThanArguments();
}

}  // namespace format_check

/// A format checked while compiling against the types of the arguments it is given with.
template <class... Args>
class CheckedFormat {
 public:
  template <class Text>
  requires std::convertible_to<const Text&, std::string_view>
  consteval CheckedFormat(const Text& text) : text_(text) {
    format_check::check(
        text_, std::array<FormatArg::Kind, sizeof...(Args)>{format_check::kindOf<Args>()...});
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

/// The format parameter of a function whose arguments `Args` follow it (deduced from them).
template <class... Args>
using FormatFor = CheckedFormat<std::type_identity_t<Args>...>;

template <class... Args>
std::string format(FormatFor<Args...> fmt, const Args&... args) {
  return formatMessage(fmt.text(), {FormatArg(args)...});
}

}  // namespace vl
