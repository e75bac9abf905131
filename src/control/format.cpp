/*
 * Turns a format and its values into text in one pass. formatMessage copies the literal stretches
 * and has one FormatArg per directive write itself through appendAs. Values and literals alike
 * then pass through Layout, which counts columns so that a line break inside an aligned group gets
 * its indent; text added past Layout would put later groups in the wrong column.
 */
#include "control/format.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "control/errors.h"

namespace vl {

FormatArg::FormatArg(const std::exception& error)
    : kind_(Kind::Printed), printed_(describeError(error)) {}

FormatArg::FormatArg(const std::vector<std::string>& list) : kind_(Kind::Printed) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) printed_ += ", ";
    printed_ += list[i];
  }
}

// Texts and printed values ignore the directive. A Boolean or Character whose case doesn't take
// the letter leaves the switch and prints as its integer: true under 'd' gives 1, the character A
// under 'x' gives 41.
void FormatArg::appendAs(char directive, std::string& out) const {
  char buffer[64];
  switch (kind_) {
    case Kind::Text:
      out += text_;
      return;
    case Kind::Printed:
      out += printed_;
      return;
    case Kind::Boolean:
      if (directive == 'b' || directive == 's' || directive == 'a') {
        out += integer_ ? "true" : "false";
        return;
      }
      break;
    case Kind::Character:
      if (directive == 'c' || directive == 's') {
        out += static_cast<char>(integer_);
        return;
      }
      break;
    case Kind::Float:
      std::snprintf(buffer, sizeof buffer, "%f", number_);
      out += buffer;
      return;
    case Kind::Integer:
      break;
  }
  if (directive == 'x') {
    // The cast prints a negative value as its two's complement: -1 gives sixteen f digits.
    std::snprintf(buffer, sizeof buffer, "%" PRIx64, static_cast<std::uint64_t>(integer_));
  } else if (directive == 'f') {
    std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(integer_));
  } else if (directive == 'c') {
    buffer[0] = static_cast<char>(integer_);
    buffer[1] = 0;
  } else {
    std::snprintf(buffer, sizeof buffer, "%" PRId64, integer_);
  }
  out += buffer;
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
        // The innermost open group sets the indent: with "ab@[" started at column 0, the next line
        // begins with two blanks.
        if (!groups_.empty()) {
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
    // A % or @ that ends the format has no partner and stays literal text.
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
      value.clear();
      // When the values run out, further directives print nothing.
      if (next != args.end()) {
        next->appendAs(d, value);
        ++next;
      }
      layout.append(value);
    }
    // Steps over the directive's second character: in "Lat=%s," the % is at 4, i becomes 5 and the
    // next literal starts at 6.
    ++i;
    literalStart = i + 1;
  }
  flushLiteral(format.size());
  return layout.take();
}

}  // namespace vl
