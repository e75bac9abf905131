/*
 * Expands a format in one pass from left to right. formatMessage copies literal stretches and
 * renders each directive through FormatArg::appendAs, then sends both through a Layout, which
 * tracks the column and indents after line breaks inside aligned groups. Arguments are consumed
 * strictly in order, one for each directive other than %%.
 */
#include "base/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "base/errors.h"

namespace vl {

FormatArg::FormatArg(const std::exception& error)
    : kind_(Kind::Printed), printed_(describeError(error)) {}

FormatArg::FormatArg(const std::vector<std::string>& list) : kind_(Kind::Printed) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) printed_ += ", ";
    printed_ += list[i];
  }
}

void FormatArg::appendAs(char directive, std::string& out, const Spec& spec) const {
  char buffer[128];
  // Pads on the left to the width; longer text is never cut, and precision has no effect here.
  auto pad = [&](std::string_view text) {
    if (text.size() < static_cast<std::size_t>(spec.width)) {
      out.append(static_cast<std::size_t>(spec.width) - text.size(), ' ');
    }
    out += text;
  };
  auto number = [&](const char* conversion, auto value) {
    // Builds a printf pattern whose width and precision are passed as arguments. For "%04d" with 7
    // it is "%0*" plus the 64-bit conversion, called with width 4, which gives 0007.
    std::string pattern = spec.zeroPad ? "%0*" : "%*";
    int precision = spec.precision >= 0 ? spec.precision : 6;
    // Floats need an explicit precision, 6 by default; integers get one only if the format gave
    // it. The test below must match this, because the pattern decides how many arguments snprintf
    // reads.
    if (spec.precision >= 0 || *conversion == 'f') pattern += ".*";
    pattern += conversion;
    if (pattern.find(".*") != std::string::npos) {
      std::snprintf(buffer, sizeof buffer, pattern.c_str(), spec.width, precision, value);
    } else {
      std::snprintf(buffer, sizeof buffer, pattern.c_str(), spec.width, value);
    }
    out += buffer;
  };
  switch (kind_) {
    case Kind::Text:
      pad(text_);
      return;
    case Kind::Printed:
      pad(printed_);
      return;
    case Kind::Boolean:
      if (directive == 'b' || directive == 's' || directive == 'a') {
        pad(integer_ ? "true" : "false");
        return;
      }
      // Other directives treat the value as an integer, so %d of true prints 1.
      break;
    case Kind::Character:
      if (directive == 'c' || directive == 's') {
        pad(std::string(1, static_cast<char>(integer_)));
        return;
      }
      break;
    case Kind::Float:
      number("f", number_);
      return;
    case Kind::Integer:
      break;
  }
  if (directive == 'x') {
    // The unsigned cast makes a negative value print as its 64-bit two's complement: -1 gives
    // sixteen f digits.
    number(PRIx64, static_cast<std::uint64_t>(integer_));
  } else if (directive == 'f') {
    number("f", static_cast<double>(integer_));
  } else if (directive == 'c') {
    pad(std::string(1, static_cast<char>(integer_)));
  } else {
    number(PRId64, integer_);
  }
}

namespace {

/// Builds the text while keeping track of the column and the open aligned groups.
class Layout {
 public:
  explicit Layout(std::size_t startColumn) : column_(startColumn) {}

  void append(std::string_view piece) {
    for (char c : piece) {
      text_ += c;
      if (c == '\n') {
        column_ = 0;
        if (!groups_.empty()) {
          // Appended directly to the text, so the column is set by hand afterwards. With a group
          // opened at column 5, "a\nb" places b at column 5 too; only the innermost open group
          // counts.
          text_.append(groups_.back(), ' ');
          column_ = groups_.back();
        }
      } else {
        ++column_;
      }
    }
  }
  void openGroup() { groups_.push_back(column_); }
  void closeGroup() {
    // A closing mark without an open group is ignored.
    if (!groups_.empty()) groups_.pop_back();
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::size_t column_;
  std::vector<std::size_t> groups_;
};

}  // namespace

std::string formatMessage(std::string_view format, std::initializer_list<FormatArg> args,
                          std::size_t startColumn) {
  Layout layout(startColumn);
  const FormatArg* next = args.begin();
  std::string value;
  std::size_t literalStart = 0;
  auto flushLiteral = [&](std::size_t end) {
    layout.append(format.substr(literalStart, end - literalStart));
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A final '%' or '@' has no partner and stays literal, as does '@' before anything but a
    // bracket.
    if (i + 1 >= format.size() || (c != '%' && c != '@')) continue;
    char d = format[i + 1];
    if (c == '@') {
      if (d != '[' && d != ']') continue;
      flushLiteral(i);
      d == '[' ? layout.openGroup() : layout.closeGroup();
    } else if (d == '%') {
      flushLiteral(i);
      layout.append("%");
    } else {
      flushLiteral(i);
      FormatArg::Spec spec;
      std::size_t at = i + 1;
      if (at < format.size() && format[at] == '0') {
        spec.zeroPad = true;
        ++at;
      }
      auto readNumber = [&] {
        int n = 0;
        while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
          // Capping at 100 on each digit keeps n from overflowing, however long the digit run is.
          n = std::min(n * 10 + (format[at++] - '0'), 100);
        }
        return n;
      };
      spec.width = readNumber();
      if (at < format.size() && format[at] == '.') {
        ++at;
        spec.precision = readNumber();
      }
      char directive = at < format.size() ? format[at] : 's';
      value.clear();
      // Once the arguments run out, a directive prints nothing.
      if (next != args.end()) {
        next->appendAs(directive, value, spec);
        ++next;
      }
      // Values pass through the layout as well, so line breaks inside them are aligned to the open
      // group.
      layout.append(value);
      // Steps back one because the shared increment below moves i onto the directive letter. In
      // "%5d!", at is 2, i becomes 1 and then 2, and the next literal starts at 3.
      i = at - 1;
    }
    ++i;
    literalStart = i + 1;
  }
  flushLiteral(format.size());
  return layout.take();
}

}  // namespace vl
