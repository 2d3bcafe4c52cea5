// Pull reader over JSON text. Error positions follow one rule: an error found while
// looking at the next byte points one past it; an error about what was consumed
// points at the end of what was consumed.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/describe.hpp"
#include "common/json/deserializer.hpp"
#include "common/json/object_builder.hpp"
#include "common/utf8.hpp"

namespace quorlan_mcp::json {
namespace {

using namespace detail;
using common::append_utf8;
using common::is_valid_utf8;

// Each open() uses one level, and the check fires when the count reaches zero. So at most 127
// arrays or objects are open at once, and the 128th fails with the recursion limit error.
constexpr int kMaxDepth = 128;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

std::string too_many_values(std::size_t limit) { return "more than " + std::to_string(limit) + " values"; }

// Holds a parsed number in the form that keeps it exactly. Non-negative integers are Unsigned and
// negative ones are Signed. Fractions, exponents and integers beyond 64 bits are Float. Only the
// field that matches kind is set.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return describe_unsigned(n.u);
    case Number::Kind::Signed: return describe_signed(n.i);
    case Number::Kind::Float: return describe_float(n.f);
  }
  return {};
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether a number text that a double cannot hold is too large (else too small): its
// first significant digit stands at 10^0 or above. The text is a valid JSON number.
// The exponent saturates far beyond any text's length, so any digit count is safe.
bool overflows(std::string_view number) {
  // Once the exponent reaches this value, later exponent digits no longer change the answer.
  // exponent * 10 then stays far below the int64 limit.
  constexpr std::int64_t kSaturated = 1'000'000'000'000'000;
  std::size_t k = number.starts_with('-') ? 1 : 0;
  std::int64_t power = 0;  // of the first significant digit, before the exponent
  bool significant = false;
  for (; k < number.size() && is_digit(number[k]); ++k) {
    // Each digit after the first significant one raises that digit's power by one: in "123" the 1
    // stands at 10^2.
    if (significant) ++power;
    else significant = number[k] != '0';
  }
  if (k < number.size() && number[k] == '.') {
    for (++k; k < number.size() && is_digit(number[k]); ++k) {
      if (significant) continue;
      // Each leading fraction zero lowers the power by one: in "0.001" the 1 stands at 10^-3.
      --power;
      significant = number[k] != '0';
    }
  }
  if (!significant) return false;  // zero
  std::int64_t exponent = 0;
  bool negative = false;
  if (k < number.size()) {  // 'e' or 'E'
    ++k;
    if (number[k] == '+' || number[k] == '-') negative = number[k++] == '-';
    for (; k < number.size() && exponent < kSaturated; ++k) exponent = exponent * 10 + (number[k] - '0');
  }
  // For "123e5" this gives 2 + 5 = 7, so the number is too large. For "0.001e-400" it gives -3 -
  // 400 = -403, so the number is too small and reads as zero.
  return power + (negative ? -exponent : exponent) >= 0;
}

// Reads JSON text through a cursor i_ over s_. Each array or object opened by a record pushes a
// Frame, which is used to check commas and to name the error path. colon_pending_ and
// element_pending_ carry state from next_key and next_element to the next value_start, so a caller
// reads or skips exactly one value after each true return.
class TextDeserializer final : public Deserializer {
 public:
  // max_values and shared apply only through parse_any, that is read_value. The typed reads ignore
  // them, and a null shared turns string sharing off.
  explicit TextDeserializer(std::string_view text, std::size_t max_values = SIZE_MAX,
                            const SharedSource* shared = nullptr)
      : s_(text), max_values_(max_values), values_left_(max_values), shared_(shared) {}

  void read_string(std::string& out) override {
    const int c = value_start();
    // invalid_type_here consumes the scalar it describes, so the error points just past it.
    if (c != '"') throw invalid_type_here(kExpectString);
    ++i_;
    parse_str(out);
  }

  void read_bool(bool& out) override {
    const int c = value_start();
    if (c == 't') {
      ++i_;
      // Only the first byte picks the literal and ident checks the rest. "tree" fails with
      // expected ident, and "tru" at the end of the text fails with EOF.
      ident("rue");
      out = true;
    } else if (c == 'f') {
      ++i_;
      ident("alse");
      out = false;
    } else {
      throw invalid_type_here(kExpectBool);
    }
  }

  void read_i64(std::int64_t& out) override {
    const Number n = read_number(kExpectI64);
    switch (n.kind) {
      case Number::Kind::Unsigned:
        // A non-negative integer above INT64_MAX has the right kind but the wrong range, so it
        // gets invalid value. A number with a fraction or exponent is a Float and is always
        // refused as a type.
        if (n.u > static_cast<std::uint64_t>(INT64_MAX)) throw data_error(invalid_value(describe(n), kExpectI64));
        out = static_cast<std::int64_t>(n.u);
        return;
      case Number::Kind::Signed: out = n.i; return;
      case Number::Kind::Float: throw data_error(invalid_type(describe(n), kExpectI64));
    }
  }

  void read_u32(std::uint32_t& out) override {
    const Number n = read_number(kExpectU32);
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.u > UINT32_MAX) throw data_error(invalid_value(describe(n), kExpectU32));
        out = static_cast<std::uint32_t>(n.u);
        return;
      // Every negative integer is out of range for u32: -1 gives "invalid value: integer `-1`,
      // expected u32".
      case Number::Kind::Signed: throw data_error(invalid_value(describe(n), kExpectU32));
      case Number::Kind::Float: throw data_error(invalid_type(describe(n), kExpectU32));
    }
  }

  void read_value(Value& out) override {
    value_start();
    parse_any(out);
  }

  // Only a leading 'n' counts, and the rest must spell null, so "nil" throws instead of returning
  // false.
  bool take_null() override {
    const int c = value_start();
    if (c != 'n') return false;
    ++i_;
    ident("ull");
    return true;
  }

  void skip_value() override {
    value_start();
    ignore_value();
  }

  StructForm begin_struct(std::string_view expecting) override {
    const int c = value_start();
    if (c != '[' && c != '{') throw invalid_type_here(expecting);
    open(c == '{');
    return c == '{' ? StructForm::Object : StructForm::Array;
  }

  bool next_key(std::string& key) override {
    Frame& frame = frames_.back();
    const int c = next_entry(frame);
    if (c == '}') return false;
    if (c == '"') {
      ++i_;
      parse_str(key);
      frame.key = key;
      // The colon stays in the text. The value_start of the caller's next read or skip consumes
      // it, and only then does the member count as active.
      colon_pending_ = true;
      return true;
    }
    throw peek_error(kKeyMustBeString);
  }

  bool next_element() override {
    Frame& frame = frames_.back();
    if (next_entry(frame) == ']') return false;
    // index counts the elements begun, so path() shows index - 1 for the one being read, and the
    // first element appears as [0].
    ++frame.index;
    element_pending_ = true;
    return true;
  }

  void end_struct() override { close(); }
  void begin_seq() override {
    const int c = value_start();
    if (c != '[') throw invalid_type_here(kExpectSeq);
    open(false);
  }
  void end_seq() override { close(); }

  // If the open record's closing bracket comes next, it is consumed, so a missing-field error
  // points just past the `}`. Like a type mismatch, the error is marked as data.
  ReadError locate(std::string message) override {
    if (!frames_.empty()) {
      const int c = whitespace();
      if (c == (frames_.back().object ? '}' : ']')) ++i_;
    }
    ReadError located = make_error(std::move(message), i_);
    located.data = true;
    return located;
  }

  // Runs after the one top-level value. Any byte other than white space fails, and the error
  // points one past that byte.
  void finish() {
    if (whitespace() >= 0) throw peek_error(kTrailingCharacters);
  }

 private:
  struct Frame {
    bool object;
    bool first = true;
    bool active = false;    // a member or element value is being read
    std::string key{};      // objects: the key of that member
    std::size_t index = 0;  // arrays: elements begun so far
  };

  // --- positions and errors ---
  ReadError make_error(std::string message, std::size_t index) const {
    index = std::min(index, s_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return ReadError{std::move(message), line, index - line_start, false, path()};
  }

  // The member keys and element indexes of the values being read, outermost first.
  std::string path() const {
    std::string out;
    for (const Frame& frame : frames_) {
      // Frames with no value being read add nothing. While element 2 of member "items" is read,
      // the path is items[2].
      if (!frame.active) continue;
      if (frame.object) {
        if (!out.empty()) out += '.';
        out += frame.key;
      } else {
        out += '[' + std::to_string(frame.index - 1) + ']';
      }
    }
    return out;
  }
  ReadFailure error(std::string_view message) const { return {make_error(std::string(message), i_)}; }
  // data marks errors about well-formed text holding the wrong type or range, as opposed to
  // malformed text.
  ReadFailure data_error(std::string_view message) const {
    ReadFailure failure = error(message);
    failure.error.data = true;
    return failure;
  }
  ReadFailure peek_error(std::string_view message) const { return {make_error(std::string(message), i_ + 1)}; }

  // --- bytes ---
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }

  // Moves past the "," between entries of the open object or array. Returns the
  // closing bracket (not consumed) at its end, else the first byte of the next entry.
  int next_entry(Frame& frame) {
    // The closing bracket is returned unconsumed, so that the later close() takes it and checks
    // what follows.
    const char closing = frame.object ? '}' : ']';
    // A new entry starts here, so the previous member or element drops out of the path.
    frame.active = false;
    int c = whitespace();
    if (c == closing) return c;
    if (c == ',' && !frame.first) {
      ++i_;
      c = whitespace();
    } else if (c >= 0) {
      // A second entry with no comma before it fails here: "[1 2]" fails pointing just past the 2.
      if (!frame.first) throw peek_error(frame.object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
      frame.first = false;
    } else {
      throw peek_error(frame.object ? kEofObject : kEofList);
    }
    // A comma must be followed by an entry, so "[1,]" fails here as a trailing comma.
    if (c == closing) throw peek_error(kTrailingComma);
    if (c < 0) throw peek_error(kEofValue);
    return c;
  }

  // Consumes a pending ": " after an object key, then finds the value's first byte.
  int value_start() {
    // The frame becomes active only when its value is actually read, so path() includes the entry
    // only from that point on.
    if (element_pending_) {
      element_pending_ = false;
      frames_.back().active = true;
    }
    // A missing colon is reported at the point where the member's value is read, not at the key.
    if (colon_pending_) {
      colon_pending_ = false;
      frames_.back().active = true;
      const int c = whitespace();
      if (c == ':') {
        ++i_;
      } else if (c >= 0) {
        throw peek_error(kExpectedColon);
      } else {
        throw peek_error(kEofObject);
      }
    }
    const int c = whitespace();
    if (c < 0) throw peek_error(kEofValue);
    return c;
  }

  void open(bool object) {
    if (--depth_left_ == 0) throw peek_error(kRecursionLimit);
    ++i_;
    frames_.push_back(Frame{object});
  }

  // Pops first, so a later error's path no longer includes this container, then expects its
  // closing bracket. A comma here means extra entries: a two-member record read from [1,2,3] fails
  // with trailing characters, and from [1,2,] with trailing comma.
  void close() {
    const bool object = frames_.back().object;
    frames_.pop_back();
    ++depth_left_;
    const int c = whitespace();
    if (c == (object ? '}' : ']')) {
      ++i_;
      return;
    }
    if (c == ',') {
      if (object) throw peek_error(kTrailingComma);
      ++i_;
      throw peek_error(whitespace() == ']' ? kTrailingComma : kTrailingCharacters);
    }
    if (c >= 0) throw peek_error(kTrailingCharacters);
    throw peek_error(object ? kEofObject : kEofList);
  }

  // Compares byte by byte after the literal's first byte. The error points just past the byte that
  // differed, or at the end of the text.
  void ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) throw error(kEofValue);
      if (s_[i_++] != expected) throw error(kExpectedIdent);
    }
  }

  // Describes the value at the cursor (consuming scalars) for an invalid-type error.
  ReadFailure invalid_type_here(std::string_view expected) {
    std::string found;
    switch (peek()) {
      case 'n': ++i_; ident("ull"); found = "null"; break;
      case 't': ++i_; ident("rue"); found = "boolean `true`"; break;
      case 'f': ++i_; ident("alse"); found = "boolean `false`"; break;
      case '-': ++i_; found = describe(parse_integer(false)); break;
      case '"': {
        ++i_;
        std::string text;
        parse_str(text);
        found = describe_string(text);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        // A byte that starts no JSON value gives a syntax error, which does not have the data
        // flag.
        if (!is_digit(peek())) return peek_error(kExpectedValue);
        found = describe(parse_integer(true));
    }
    return data_error(invalid_type(found, expected));
  }

  Number read_number(std::string_view expected) {
    const int c = value_start();
    if (c == '-') {
      ++i_;
      return parse_integer(false);
    }
    if (is_digit(c)) return parse_integer(true);
    throw invalid_type_here(expected);
  }

  // --- numbers ---
  Number parse_integer(bool positive) {
    // start includes the minus sign already consumed, so parse_float rereads the whole number text
    // with its sign.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) throw error(kInvalidNumber);
    const char first = s_[i_++];
    std::uint64_t sig = 0;
    if (first == '0') {
      // A leading zero may not be followed by more digits: "01" fails pointing just past the 1.
      if (is_digit(peek())) throw peek_error(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<std::uint64_t>(first - '0');
      while (is_digit(peek())) {
        const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
        // Switches to a double before sig would wrap. 18446744073709551615 stays Unsigned, while
        // 18446744073709551616 goes to parse_float and becomes a Float.
        if (sig > (UINT64_MAX - digit) / 10) return parse_float(start);
        ++i_;
        sig = sig * 10 + digit;
      }
    } else {
      // A minus sign followed by a non-digit fails pointing just past that byte, as in "-a".
      throw error(kInvalidNumber);
    }
    const int c = peek();
    if (c == '.' || c == 'e' || c == 'E') return parse_float(start);
    if (positive) return {Number::Kind::Unsigned, sig};
    // Negates in unsigned arithmetic and reads the result as signed. Up to 2^63 the result is
    // negative and exact, so 9223372036854775808 gives INT64_MIN. Larger magnitudes come out
    // non-negative and become a Float. A sig of 0 also lands there, so "-0" reads as the double
    // -0.0.
    const auto neg = static_cast<std::int64_t>(0 - sig);  // wraps like two's complement
    if (neg >= 0) return {Number::Kind::Float, 0, 0, -static_cast<double>(sig)};
    return {Number::Kind::Signed, 0, neg};
  }

  // Scans the rest of a number with a fraction or exponent (or too many digits).
  Number parse_float(std::size_t start) {
    while (is_digit(peek())) ++i_;
    if (peek() == '.') {
      ++i_;
      // A dot needs a digit after it: "1." fails with EOF at the end of the text, and "1.x" fails
      // with invalid number.
      if (!is_digit(peek())) throw peek_error(peek() >= 0 ? kInvalidNumber : kEofValue);
      while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) {
        // The byte after the e, or after its sign, must be a digit. That byte is consumed, so the
        // error points past it.
        if (i_ < s_.size()) ++i_;
        throw error(kInvalidNumber);
      }
      while (is_digit(peek())) ++i_;
    }
    double value = 0;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // The scan has already matched JSON number syntax, so from_chars is expected to read all of
    // [first, last). "1e400" is too large and is refused, while "-1e-400" reads as -0.0.
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero (keeping its sign); overflow is refused.
      const std::string_view text(first, static_cast<std::size_t>(last - first));
      if (overflows(text)) throw error(kNumberOutOfRange);
      value = text[0] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != last) {
      throw error(kInvalidNumber);
    }
    return {Number::Kind::Float, 0, 0, value};
  }

  // --- strings ---
  unsigned hex4() {
    // Fewer than four bytes left means the text ends inside the escape, so the cursor moves to the
    // end and the error is reported there.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      throw error(kEofString);
    }
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + static_cast<std::size_t>(k)];
      unsigned digit;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else {
        // A non-hex digit skips all four bytes, so the invalid-escape error points past the whole
        // escape.
        i_ += 4;
        throw error(kInvalidEscape);
      }
      value = value * 16 + digit;
    }
    i_ += 4;
    return value;
  }

  void unicode_escape(std::string& out) {
    unsigned n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) throw error(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return;
    }
    if (i_ >= s_.size()) throw error(kEofString);
    if (s_[i_] != '\\') {
      ++i_;
      throw error(kEndOfHexEscape);
    }
    ++i_;
    if (i_ >= s_.size()) throw error(kEofString);
    if (s_[i_] != 'u') {
      ++i_;
      throw error(kEndOfHexEscape);
    }
    ++i_;
    const unsigned low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) throw error(kLoneSurrogate);
    append_utf8(out, (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000);
  }

  // Called after the opening quote; leaves the cursor after the closing quote.
  void parse_str(std::string& out) {
    out.clear();
    while (true) {
      // Each run free of quote, backslash and control bytes is copied in one append rather than
      // byte by byte.
      std::size_t run = i_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= s_.size()) throw error(kEofString);
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') throw error(kControlChar);
      if (i_ >= s_.size()) throw error(kEofString);
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': unicode_escape(out); break;
        default: throw error(kInvalidEscape);
      }
    }
    // The whole decoded string is checked once, so a kInvalidCodePoint error points just past the
    // closing quote.
    if (!is_valid_utf8(out)) throw error(kInvalidCodePoint);
  }

  // After the opening quote: a string long enough to share, without escapes, becomes a
  // shared string and the cursor moves past its closing quote. False, nothing
  // consumed, for any other string.
  bool take_shared(Value& out) {
    // Quick refusal: a string of at least min_bytes plus its closing quote needs more than
    // min_bytes bytes left.
    if (!shared_ || s_.size() - i_ <= shared_->min_bytes) return false;
    std::size_t run = i_;
    while (run < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    // An escape, a control byte, a missing closing quote or a run too short gives false with i_
    // untouched. parse_str then reads the string the ordinary way and reports any error.
    if (run >= s_.size() || s_[run] != '"' || run - i_ < shared_->min_bytes) return false;
    const std::string_view text = s_.substr(i_, run - i_);
    i_ = run + 1;
    if (!is_valid_utf8(text)) throw error(kInvalidCodePoint);
    out = shared_text(shared_->owner, text);
    return true;
  }

  // --- whole values ---
  // Counts each value as it starts, so that a text over the limit fails before the
  // rest of it is built.
  void parse_any(Value& out) {
    // Containers and members count as values too. With a limit of 3, "[1,2,3]" holds four values
    // and fails as its third element starts.
    if (values_left_ == 0) throw peek_error(too_many_values(max_values_));
    --values_left_;
    const int c = peek();
    switch (c) {
      case 'n': ++i_; ident("ull"); out = nullptr; return;
      case 't': ++i_; ident("rue"); out = true; return;
      case 'f': ++i_; ident("alse"); out = false; return;
      case '"': {
        ++i_;
        if (take_shared(out)) return;
        std::string text;
        parse_str(text);
        out = std::move(text);
        return;
      }
      case '[': {
        open(false);
        out = Value::array();
        while (next_element()) {
          // The element goes straight to parse_any, which peeks without skipping white space, so
          // the white space before it is skipped here.
          whitespace();
          Value element;
          parse_any(element);
          out.push_back(std::move(element));
        }
        close();
        return;
      }
      case '{': {
        open(true);
        // ObjectBuilder makes out an empty object. For a repeated key it keeps the first key's
        // place and takes the last value.
        ObjectBuilder object(out);
        std::string key;
        while (next_key(key)) {
          Value member;
          value_start();
          parse_any(member);
          object.add(std::move(key), std::move(member));
        }
        close();
        return;
      }
      default: break;
    }
    Number n;
    if (c == '-') {
      ++i_;
      n = parse_integer(false);
    } else if (is_digit(c)) {
      n = parse_integer(true);
    } else {
      // Any other byte starts no value, as with x in [x].
      throw peek_error(kExpectedValue);
    }
    switch (n.kind) {
      case Number::Kind::Unsigned: out = n.u; break;
      case Number::Kind::Signed: out = n.i; break;
      case Number::Kind::Float: out = n.f; break;
    }
  }

  // Skips one value without building it; nesting is tracked without recursion.
  void ignore_value() {
    // stack holds one char per open bracket, so nesting costs heap rather than call stack.
    std::vector<char> stack;
    // One buffer is reused for each skipped string and key, which are still fully checked.
    std::string scratch;
    while (true) {
      int c = whitespace();
      if (c < 0) throw peek_error(kEofValue);
      bool opened = false;
      switch (c) {
        case 'n': ++i_; ident("ull"); break;
        case 't': ++i_; ident("rue"); break;
        case 'f': ++i_; ident("alse"); break;
        case '-': ++i_; parse_integer(false); break;
        case '"': ++i_; parse_str(scratch); break;
        case '[':
        case '{':
          ++i_;
          stack.push_back(static_cast<char>(c));
          opened = true;
          break;
        default:
          if (!is_digit(c)) throw peek_error(kExpectedValue);
          parse_integer(true);
      }
      // After a value (or an opening bracket): close finished containers, then
      // position on the next value.
      bool accept_comma = !opened;
      // Right after an opening bracket (accept_comma false), only that container's closing bracket
      // may follow. After a value, a comma moves on to the next entry, and closing brackets end
      // containers one after another, as in the "]]" of [[1]].
      while (true) {
        if (stack.empty()) return;
        const char frame = stack.back();
        c = whitespace();
        if (c == ',' && accept_comma) {
          ++i_;
          break;
        }
        if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
          ++i_;
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (c < 0) throw peek_error(frame == '[' ? kEofList : kEofObject);
        if (accept_comma) throw peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        // A container was just opened and is not closing at once, so this breaks out to read its
        // first entry, whose errors are reported there.
        break;
      }
      // Inside an object each entry starts with a key and a colon, which are read and dropped here
      // before the outer loop reads the value.
      if (stack.back() == '{') {
        c = whitespace();
        if (c == '"') {
          ++i_;
          parse_str(scratch);
        } else if (c >= 0) {
          throw peek_error(kKeyMustBeString);
        } else {
          throw peek_error(kEofObject);
        }
        c = whitespace();
        if (c == ':') {
          ++i_;
        } else if (c >= 0) {
          throw peek_error(kExpectedColon);
        } else {
          throw peek_error(kEofObject);
        }
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = kMaxDepth;
  std::size_t max_values_;
  std::size_t values_left_;
  bool colon_pending_ = false;
  bool element_pending_ = false;
  std::vector<Frame> frames_;
  const SharedSource* shared_;
};

}  // namespace

std::unique_ptr<Deserializer> text_deserializer(std::string_view text) {
  return std::make_unique<TextDeserializer>(text);
}

void finish_text(Deserializer& d) { static_cast<TextDeserializer&>(d).finish(); }

std::expected<Value, ReadError> parse(std::string_view text) { return parse(text, SIZE_MAX); }

std::expected<Value, ReadError> parse(std::string_view text, std::size_t max_values) {
  // A null owner makes the next overload turn sharing off, whatever min_bytes holds.
  return parse(text, max_values, SharedSource{.owner = nullptr, .min_bytes = SIZE_MAX});
}

std::expected<Value, ReadError> parse(std::string_view text, std::size_t max_values, const SharedSource& source) {
  // Sharing is on only when the source has an owner; otherwise every string is built as its own
  // std::string.
  TextDeserializer d(text, max_values, source.owner ? &source : nullptr);
  try {
    Value out;
    d.read_value(out);
    d.finish();
    return out;
  } catch (ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

}  // namespace quorlan_mcp::json
