// The base64 codec: known vectors and round trips in both forms, and what the strict
// decoder refuses, with the kind and place of each fault.
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

namespace quorlan_mcp::common {
// gtest finds this overload by argument-dependent lookup in the error's namespace. A failed
// comparison then prints the kind as a number with its offset and byte, instead of raw memory.
void PrintTo(const Base64Error& error, std::ostream* out) {
  *out << "{kind " << static_cast<int>(error.kind) << ", offset " << error.offset << ", byte "
       << static_cast<unsigned>(error.byte) << "}";
}
}  // namespace quorlan_mcp::common

namespace {

using namespace quorlan_mcp::common;
using Kind = Base64Error::Kind;

TEST(Base64, KnownVectors) {
  struct Vector {
    std::string bytes, standard, url;
  };
  // The vectors cover each remainder of the length mod 3 (0, 1 and 2). The last two rows use bytes
  // that map to alphabet indices 62 and 63, where the forms differ: 0xfb 0xff 0xbf gives "+/+/"
  // standard but "-_-_" URL. The URL form also drops padding, so "f" is "Zg==" standard but "Zg"
  // URL.
  const Vector vectors[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(base64_encode(v.bytes), v.standard);
    EXPECT_EQ(base64_decode(v.standard), v.bytes);
    // The size query must account for padding and a short last group: "Zm8=" must give 2, not 3.
    EXPECT_EQ(base64_decoded_size(v.standard), v.bytes.size());
    EXPECT_EQ(base64_encode(v.bytes, Base64Form::url), v.url);
    EXPECT_EQ(base64_decode(v.url, Base64Form::url), v.bytes);
    EXPECT_EQ(base64_decoded_size(v.url, Base64Form::url), v.bytes.size());
    // Appended after what the text already holds, sized exactly beforehand.
    std::string appended = "x:";
    base64_append(appended, v.bytes);
    EXPECT_EQ(appended, "x:" + v.standard);
    // Encoded size depends on the form: 2 bytes take 4 symbols standard ("+/8=") but 3 URL
    // ("-_8").
    EXPECT_EQ(base64_encoded_size(v.bytes.size()), v.standard.size());
    EXPECT_EQ(base64_encoded_size(v.bytes.size(), Base64Form::url), v.url.size());
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  // A fixed seed makes the random bytes, and so any failure, repeat from run to run.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 64; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    for (const Base64Form form : {Base64Form::standard, Base64Form::url}) {
      const std::string text = base64_encode(bytes, form);
      if (form == Base64Form::standard) {
        // Only the standard form pads to a multiple of four; URL text may end short, e.g. 1 byte
        // gives 2 symbols.
        EXPECT_EQ(text.size() % 4, 0u);
      }
      EXPECT_EQ(base64_decode(text, form), bytes) << text;
    }
  }
}

TEST(Base64, StrictDecodingNamesTheFault) {
  struct Case {
    std::string text;
    Base64Form form;
    Base64Error error;
  };
  // Builders of the expected error: offset is the index of the offending symbol in the text,
  // except for a length fault, where it is the text's whole length (5 for "aGVsb").
  const auto symbol = [](std::size_t offset, char c) {
    return Base64Error{.kind = Kind::invalid_symbol, .offset = offset, .byte = static_cast<unsigned char>(c)};
  };
  const auto last = [](std::size_t offset, char c) {
    return Base64Error{.kind = Kind::invalid_last_symbol, .offset = offset, .byte = static_cast<unsigned char>(c)};
  };
  const auto length = [](std::size_t n) { return Base64Error{.kind = Kind::invalid_length, .offset = n, .byte = 0}; };
  // A padding fault carries no place: both offset and byte are expected as zero.
  const Base64Error padding{.kind = Kind::invalid_padding, .offset = 0, .byte = 0};
  const Base64Form standard = Base64Form::standard, url = Base64Form::url;
  const Case cases[] = {
      // Standard form.
      {"aGVs\nbG8=", standard, symbol(4, '\n')},
      {"*GVsbG8\n", standard, symbol(0, '*')},
      {"aGVs\n", standard, symbol(4, '\n')},  // a stray last byte is named before the length
      {"*GVs\n", standard, symbol(4, '\n')},  // and before any other fault
      {"-_8=", standard, symbol(0, '-')},
      {"aG==bG8=", standard, symbol(2, '=')},
      {"aGVsbG8==", standard, symbol(7, '=')},
      {"aGVsb===", standard, symbol(5, '=')},
      {"aGVsbG=x", standard, symbol(6, '=')},
      {"TWFu====", standard, symbol(4, '=')},
      {"aGVsbG8", standard, padding},
      {"aGVsbA=", standard, padding},
      {"aGVsb", standard, length(5)},
      {"T", standard, length(1)},
      {"aGVsbG9=", standard, last(6, '9')},
      {"aB==", standard, last(1, 'B')},
      // URL-safe form: no padding at all, no standard-only symbols.
      {"Zg==", url, symbol(2, '=')},
      {"Zm8=", url, symbol(3, '=')},
      {"+/8", url, symbol(0, '+')},
      {"Zm9vY", url, length(5)},
      {"Zh", url, last(1, 'h')},
      {"Zm9", url, last(2, '9')},
  };
  // Each faulty text must be refused with the same error by the size query, the whole decoder and
  // the piecewise decoder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto size = base64_decoded_size(c.text, c.form);
    // On an unexpected success, the reported size shows what was decoded.
    ASSERT_FALSE(size) << *size;
    EXPECT_EQ(size.error(), c.error);
    const auto bytes = base64_decode(c.text, c.form);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), c.error);
    bool handed = false;
    // The piecewise decoder gets piece size 3 and a sink that records any call. handed must stay
    // false, so every fault is found before any piece is handed out.
    const auto pieces = base64_decode_pieces(c.text, c.form, 3, [&](std::string_view) { return handed = true; });
    ASSERT_FALSE(pieces);
    EXPECT_EQ(pieces.error(), c.error);
    EXPECT_FALSE(handed);
  }
}

// Decoded in pieces, a text gives the bytes the whole decoder gives, each piece within
// its bound, whatever the text's length and the piece size; a sink's false stops it.
TEST(Base64, DecodesInPiecesAsWhole) {
  std::mt19937 random(11);
  for (std::size_t length = 0; length < 40; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    for (const Base64Form form : {Base64Form::standard, Base64Form::url}) {
      const std::string text = base64_encode(bytes, form);
      // Sizes 3 and 6 split the output into several pieces. 48 is larger than any output here (at
      // most 39 bytes).
      for (const std::size_t piece : {std::size_t{3}, std::size_t{6}, std::size_t{48}}) {
        SCOPED_TRACE(text + " by " + std::to_string(piece));
        std::string joined;
        const auto size = base64_decode_pieces(text, form, piece, [&](std::string_view part) {
          EXPECT_LE(part.size(), piece);
          joined += part;
          return true;
        });
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, length);
        EXPECT_EQ(joined, bytes);
      }
    }
  }
  // Twelve symbols decode to 9 bytes, three pieces of 3. A sink returning false after the first
  // piece stops the decode, yet the call still reports success.
  int calls = 0;
  ASSERT_TRUE(base64_decode_pieces("Zm9vYmFyYmF6", Base64Form::standard, 3, [&](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
