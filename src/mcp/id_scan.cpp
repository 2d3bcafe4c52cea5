#include "mcp/id_scan.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "common/utf8.hpp"
#include "mcp/message_limits.hpp"

namespace quorlan_mcp::mcp {
namespace {

// The bytes of the pieces, read forward. A copy marks a place to read again from.
class Cursor {
 public:
  explicit Cursor(std::span<const std::string_view> pieces) : pieces_(pieces) { enter(0); }

  // The byte here, or -1 at the end.
  int peek() const { return at_ < end_ ? static_cast<unsigned char>(*at_) : -1; }
  // Past the byte here; not at the end.
  void next() {
    if (++at_ == end_) enter(piece_ + 1);
  }
  int take() {
    const int c = peek();
    if (c >= 0) next();
    return c;
  }

 private:
  void enter(std::size_t piece) {
    piece_ = piece;
    while (piece_ < pieces_.size() && pieces_[piece_].empty()) ++piece_;
    if (piece_ == pieces_.size()) {
      at_ = end_ = nullptr;
      return;
    }
    at_ = pieces_[piece_].data();
    end_ = at_ + pieces_[piece_].size();
  }

  std::span<const std::string_view> pieces_;
  std::size_t piece_ = 0;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// UTF-8 checked byte by byte, by the rules of common::is_valid_utf8.
class Utf8Check {
 public:
  bool add(unsigned char b) {
    if (need_ == 0) {
      if (b < 0x80) return true;
      lo_ = 0x80;
      hi_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) lo_ = 0xA0;
        if (b == 0xED) hi_ = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) lo_ = 0x90;
        if (b == 0xF4) hi_ = 0x8F;
      } else {
        return false;
      }
      return true;
    }
    if (b < lo_ || b > hi_) return false;
    --need_;
    lo_ = 0x80;
    hi_ = 0xBF;
    return true;
  }
  // Whether the bytes so far end at a character's end.
  bool whole() const { return need_ == 0; }

 private:
  int need_ = 0;
  unsigned char lo_ = 0x80;
  unsigned char hi_ = 0xBF;
};

std::optional<unsigned> hex4(Cursor& in) {
  unsigned value = 0;
  for (int k = 0; k < 4; ++k) {
    const int c = in.take();
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// After "\u": the code point, a surrogate pair joined.
std::optional<unsigned> unicode_escape(Cursor& in) {
  const auto high = hex4(in);
  if (!high || (*high >= 0xDC00 && *high <= 0xDFFF)) return std::nullopt;
  if (*high < 0xD800 || *high > 0xDBFF) return high;
  if (in.take() != '\\' || in.take() != 'u') return std::nullopt;
  const auto low = hex4(in);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
  return (((*high - 0xD800) << 10) | (*low - 0xDC00)) + 0x10000;
}

// Where a string's decoded text goes: raw bytes and escaped code points.
struct Skip {
  void raw(char) {}
  void point(unsigned) {}
};

struct Build {
  std::string& out;
  void raw(char c) { out += c; }
  void point(unsigned cp) { common::append_utf8(out, cp); }
};

// Whether the decoded text is "id" or "method".
class KeyMatch {
 public:
  enum class Key { Other, Id, Method };

  void raw(char c) {
    id_ = id_ && length_ < 2 && "id"[length_] == c;
    method_ = method_ && length_ < 6 && "method"[length_] == c;
    ++length_;
  }
  void point(unsigned cp) {
    if (cp < 0x80) raw(static_cast<char>(cp));
    else id_ = method_ = false;
  }
  Key key() const {
    if (id_ && length_ == 2) return Key::Id;
    if (method_ && length_ == 6) return Key::Method;
    return Key::Other;
  }

 private:
  std::size_t length_ = 0;
  bool id_ = true;
  bool method_ = true;
};

// After the opening quote: a string, up to and past its closing quote, its text handed
// to `sink`; false where the reader fails.
template <class Sink>
bool read_string(Cursor& in, Sink& sink) {
  Utf8Check utf8;
  while (true) {
    const int c = in.take();
    if (c == '"') return utf8.whole();
    if (c < 0x20) return false;  // the end of the text too
    if (c != '\\') {
      if (!utf8.add(static_cast<unsigned char>(c))) return false;
      sink.raw(static_cast<char>(c));
      continue;
    }
    // An escape makes whole characters: one cannot finish a character begun before.
    if (!utf8.whole()) return false;
    switch (in.take()) {
      case '"': sink.point('"'); break;
      case '\\': sink.point('\\'); break;
      case '/': sink.point('/'); break;
      case 'b': sink.point('\b'); break;
      case 'f': sink.point('\f'); break;
      case 'n': sink.point('\n'); break;
      case 'r': sink.point('\r'); break;
      case 't': sink.point('\t'); break;
      case 'u': {
        const auto cp = unicode_escape(in);
        if (!cp) return false;
        sink.point(*cp);
        break;
      }
      default: return false;
    }
  }
}

// How large a number is, enough to tell whether a double holds it: the power of ten of
// its first significant digit and its first digits (a later digit that is not 0 kept
// as one more 1, which puts it on the same side of every bound with fewer digits).
class Magnitude {
 public:
  void integer_digit(int d) {
    if (significant_) ++power_;
    else if (d == '0') return;
    significant_ = true;
    keep(d);
  }
  void fraction_digit(int d) {
    if (!significant_) {
      --power_;
      if (d == '0') return;
      significant_ = true;
    }
    keep(d);
  }
  void exponent_digit(int d) {
    if (exponent_ < kSaturated) exponent_ = exponent_ * 10 + (d - '0');
  }
  void negative_exponent() { negative_exponent_ = true; }

  // As the reader finds it: the nearest double is past the largest finite one.
  bool too_large() const {
    if (!significant_) return false;
    const std::int64_t power = power_ + (negative_exponent_ ? -exponent_ : exponent_);
    // Below 10^308 every number fits; from 10^309 none does.
    if (power != kLargestPower) return power > kLargestPower;
    std::array<char, kKept + 1 + 1 + 8> text{};
    std::size_t n = 0;
    for (std::size_t k = 0; k < kept_; ++k) text[n++] = digits_[k];
    if (sticky_) text[n++] = '1';
    text[n++] = 'e';
    const auto exponent = kLargestPower - static_cast<std::int64_t>(n - 2);
    const auto [end, written] = std::to_chars(text.data() + n, text.data() + text.size(), exponent);
    double value = 0;
    const auto read = std::from_chars(text.data(), end, value);
    return written == std::errc{} && read.ec == std::errc::result_out_of_range;
  }

 private:
  // More than the 309 digits of the midpoint between the largest double and 2^1024.
  static constexpr std::size_t kKept = 400;
  static constexpr std::int64_t kLargestPower = 308;
  static constexpr std::int64_t kSaturated = 1'000'000'000'000'000;

  void keep(int d) {
    if (kept_ < kKept) digits_[kept_++] = static_cast<char>(d);
    else if (d != '0') sticky_ = true;
  }

  std::array<char, kKept> digits_{};
  std::size_t kept_ = 0;
  bool sticky_ = false;
  bool significant_ = false;
  std::int64_t power_ = 0;
  std::int64_t exponent_ = 0;
  bool negative_exponent_ = false;
};

// A number as the reader reads it: an integer when it has the form of one and fits.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Float;
  std::uint64_t u = 0;
  std::int64_t i = 0;
};

// At its first byte ("-" or a digit): a number; nothing where the reader fails.
std::optional<Number> number(Cursor& in) {
  Magnitude magnitude;
  const bool negative = in.peek() == '-';
  if (negative) in.next();
  int c = in.peek();
  if (!is_digit(c)) return std::nullopt;
  std::uint64_t sig = 0;
  bool integer = true;
  in.next();
  if (c == '0') {
    if (is_digit(in.peek())) return std::nullopt;
  } else {
    sig = static_cast<std::uint64_t>(c - '0');
    magnitude.integer_digit(c);
    while (is_digit(c = in.peek())) {
      in.next();
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (integer && sig > (UINT64_MAX - digit) / 10) integer = false;
      if (integer) sig = sig * 10 + digit;
      magnitude.integer_digit(c);
    }
  }
  if (in.peek() == '.') {
    in.next();
    integer = false;
    if (!is_digit(in.peek())) return std::nullopt;
    while (is_digit(c = in.peek())) {
      in.next();
      magnitude.fraction_digit(c);
    }
  }
  if (in.peek() == 'e' || in.peek() == 'E') {
    in.next();
    integer = false;
    if (in.peek() == '+' || in.peek() == '-') {
      if (in.take() == '-') magnitude.negative_exponent();
    }
    if (!is_digit(in.peek())) return std::nullopt;
    while (is_digit(c = in.peek())) {
      in.next();
      magnitude.exponent_digit(c);
    }
  }
  if (!integer) {
    if (magnitude.too_large()) return std::nullopt;
    return Number{};
  }
  if (!negative) return Number{Number::Kind::Unsigned, sig, 0};
  const auto value = static_cast<std::int64_t>(0 - sig);  // wraps as the reader's does
  if (value >= 0) return Number{};                         // -0, or below INT64_MIN
  return Number{Number::Kind::Signed, 0, value};
}

class IdScan {
 public:
  explicit IdScan(std::span<const std::string_view> pieces) : in_(pieces) {}

  std::optional<json::Value> run() {
    if (!read() || !method_) return std::nullopt;
    if (const auto* n = std::get_if<Number>(&id_)) {
      if (n->kind == Number::Kind::Unsigned) return json::Value(n->u);
      return json::Value(n->i);
    }
    if (const auto* start = std::get_if<Cursor>(&id_)) {
      std::string text;
      Cursor at = *start;
      Build build{text};
      read_string(at, build);
      return json::Value(std::move(text));
    }
    return std::nullopt;
  }

 private:
  using Key = KeyMatch::Key;
  struct NoId {};
  // The last value of "id": none or not a valid id, an integer, or where its string starts.
  using Id = std::variant<NoId, Number, Cursor>;

  // The reader refuses the 128th level of nesting.
  static constexpr std::size_t kMaxDepth = 128;

  enum class Step { Value, Done, Fail };

  int whitespace() {
    int c = in_.peek();
    while (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      in_.next();
      c = in_.peek();
    }
    return c;
  }

  // One value at the top, an object, then nothing but whitespace.
  bool read() {
    if (whitespace() != '{') return false;
    while (true) {
      const Step step = value();
      if (step != Step::Value) return step == Step::Done;
    }
  }

  // One value, then past the containers it ends and the "," (and key) after it.
  Step value() {
    if (++values_ > kMaxMessageValues) return Step::Fail;
    const int c = whitespace();
    const bool member = depth_ == 1;  // of the top object
    if (member && key_ == Key::Method) method_ = true;
    if (c == '{' || c == '[') {
      if (member && key_ == Key::Id) id_ = NoId{};
      if (depth_ + 1 == kMaxDepth) return Step::Fail;
      in_.next();
      const bool object = c == '{';
      objects_[depth_++] = object;
      const int first = whitespace();
      if (first == (object ? '}' : ']')) {
        in_.next();
        --depth_;
        return after_value();
      }
      if (object && !key()) return Step::Fail;
      return Step::Value;
    }
    const bool id = member && key_ == Key::Id;
    if (c == '"') {
      in_.next();
      const Cursor start = in_;
      Skip skip;
      if (!read_string(in_, skip)) return Step::Fail;
      if (id) id_ = start;
    } else if (c == '-' || is_digit(c)) {
      const auto n = number(in_);
      if (!n) return Step::Fail;
      if (id) id_ = n->kind == Number::Kind::Float ? Id{NoId{}} : Id{*n};
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return Step::Fail;
      if (id) id_ = NoId{};
    } else {
      return Step::Fail;
    }
    return after_value();
  }

  Step after_value() {
    while (depth_ > 0) {
      const bool object = objects_[depth_ - 1];
      const int c = whitespace();
      if (c == ',') {
        in_.next();
        if (object && !key()) return Step::Fail;
        return Step::Value;
      }
      if (c != (object ? '}' : ']')) return Step::Fail;
      in_.next();
      --depth_;
    }
    return whitespace() < 0 ? Step::Done : Step::Fail;
  }

  // A member's key and the ":" after it.
  bool key() {
    if (whitespace() != '"') return false;
    in_.next();
    if (depth_ == 1) {
      KeyMatch match;
      if (!read_string(in_, match)) return false;
      key_ = match.key();
    } else {
      Skip skip;
      if (!read_string(in_, skip)) return false;
    }
    if (whitespace() != ':') return false;
    in_.next();
    return true;
  }

  bool literal(std::string_view word) {
    for (const char c : word) {
      if (in_.take() != c) return false;
    }
    return true;
  }

  Cursor in_;
  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  std::array<bool, kMaxDepth> objects_{};
  Key key_ = Key::Other;
  Id id_ = NoId{};
  bool method_ = false;
};

}  // namespace

std::optional<json::Value> scan_request_id(std::span<const std::string_view> pieces) {
  return IdScan(pieces).run();
}

}  // namespace quorlan_mcp::mcp
