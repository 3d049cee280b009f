/*
 * Checks JSON syntax and finds where one value ends, without building the value. The scanner moves
 * a single offset through the text and keeps the open brackets in a vector, so nesting costs heap
 * memory and not call stack. Failures carry the offset and a fixed description, with no bytes of
 * the input.
 */
#include "rpc/json_scan.h"

#include <string>
#include <vector>

namespace quenda::tunnel::rpc {

namespace {

bool space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool hex(char c) noexcept { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One scan over text_, which is a view and must outlive the scanner. at_ only moves forward, and
// each helper leaves it just past what it accepted.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t at) : text_(text), at_(at) {}

  // The outer loop reads the start of a value, the inner loop what follows a complete one. For [1,
  // {"a": 2}] the 1 is a scalar, the comma leads back out for the object, its key is consumed
  // before 2 is read, then } and ] empty the stack and 13 is returned.
  std::size_t run(std::size_t max_depth) {
    // Each open container: '{' or '['. After a value inside a container comes ',' or its close.
    std::vector<char> open;
    for (;;) {
      skip_space();
      // A value is expected here.
      char c = peek("a value");
      if (c == '{' || c == '[') {
        // Checked before the push, so with a limit of 64 the 64th nested container passes and the
        // 65th fails.
        if (open.size() >= max_depth) fail("nesting deeper than " + std::to_string(max_depth));
        open.push_back(c);
        ++at_;
        skip_space();
        // An empty container is complete at once and falls through to the inner loop. The close is
        // accepted only here, directly after the opening bracket, so [1,] fails later as an
        // invalid value.
        if (c == '{') {
          if (peek("a key or '}'") == '}') {
            ++at_;
            open.pop_back();
          } else {
            key();
            continue;
          }
        } else if (peek("a value or ']'") == ']') {
          ++at_;
          open.pop_back();
        } else {
          continue;
        }
      } else {
        scalar();
      }
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return at_;
        skip_space();
        char next = peek("',' or a closing bracket");
        if (next == ',') {
          ++at_;
          // In an object a comma must be followed by a key, which makes {"a":1,} fail here.
          if (open.back() == '{') {
            skip_space();
            key();
          }
          break;
        }
        if ((open.back() == '{' && next == '}') || (open.back() == '[' && next == ']')) {
          ++at_;
          open.pop_back();
          continue;
        }
        fail("unexpected character after a value");
      }
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ScanError(what + " at offset " + std::to_string(at_));
  }

  char peek(const char* expected) const {
    if (at_ >= text_.size()) fail(std::string("unexpected end of input, expected ") + expected);
    return text_[at_];
  }

  void skip_space() noexcept {
    while (at_ < text_.size() && space(text_[at_])) ++at_;
  }

  // A key string and its colon.
  void key() {
    if (peek("a key") != '"') fail("expected a key string");
    string();
    skip_space();
    if (peek("':'") != ':') fail("expected ':' after a key");
    ++at_;
  }

  // Reads text_[at_] unchecked, which relies on run() having peeked at that position.
  void scalar() {
    char c = text_[at_];
    if (c == '"') return string();
    if (c == '-' || digit(c)) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return;
      }
    }
    fail("invalid value");
  }

  void string() {
    ++at_;  // the opening quote
    for (;;) {
      char c = peek("the end of a string");
      if (c == '"') {
        ++at_;
        return;
      }
      // The cast matters where char is signed: bytes of 0x80 and above would otherwise compare as
      // negative and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
      if (c != '\\') {
        ++at_;
        continue;
      }
      ++at_;
      char escape = peek("an escape");
      if (escape == 'u') {
        for (int i = 1; i <= 4; ++i) {
          // at_ stands on the u, so the four hex digits are at at_ + 1 to at_ + 4, and 5 steps
          // past them all.
          if (at_ + i >= text_.size() || !hex(text_[at_ + i])) fail("invalid \\u escape");
        }
        at_ += 5;
      } else if (std::string_view("\"\\/bfnrt").find(escape) != std::string_view::npos) {
        ++at_;
      } else {
        fail("invalid escape");
      }
    }
  }

  void number() {
    if (text_[at_] == '-') ++at_;
    char first = peek("a digit");
    // A leading zero ends the integer part. For 01 the number stops after the 0, and the 1 is left
    // for the caller to refuse.
    if (first == '0') {
      ++at_;
    } else if (digit(first)) {
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    } else {
      fail("invalid number");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digit(peek("a digit"))) fail("invalid number");
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digit(peek("a digit"))) fail("invalid number");
      while (at_ < text_.size() && digit(text_[at_])) ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_;
};

}  // namespace

std::size_t scan_value(std::string_view text, std::size_t at, std::size_t max_depth) {
  return Scanner(text, at).run(max_depth);
}

bool only_space_after(std::string_view text, std::size_t at) noexcept {
  for (; at < text.size(); ++at) {
    if (!space(text[at])) return false;
  }
  return true;
}

}  // namespace quenda::tunnel::rpc
