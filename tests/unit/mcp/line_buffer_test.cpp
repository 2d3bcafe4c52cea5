// Lines assembled from the bytes as they are read: whole, whatever the pieces, and a
// line that spans blocks copied once.
#include "mcp/line_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace quorlan_mcp::mcp {
namespace {

struct Fed {
  std::vector<std::string> lines;
  std::size_t refused = 0;
};

// Feeds `input` in reads of at most `piece` bytes (0: as much as there is room for),
// taking the lines as they complete, then the rest at the end.
Fed feed(LineBuffer& buffer, std::string_view input, std::size_t piece) {
  Fed fed;
  const auto take = [&](LineBuffer::Next next, std::string& line) {
    if (next == LineBuffer::Next::Line) fed.lines.push_back(line);
    if (next == LineBuffer::Next::TooLong) ++fed.refused;
    return next != LineBuffer::Next::Nothing;
  };
  std::string line;
  while (!input.empty()) {
    const std::span<char> room = buffer.room();
    const std::size_t n = std::min({input.size(), room.size(), piece ? piece : input.size()});
    std::memcpy(room.data(), input.data(), n);
    buffer.commit(n);
    input.remove_prefix(n);
    while (take(buffer.next_line(line), line)) {
    }
  }
  take(buffer.rest(line), line);
  return fed;
}

// A line of `size` bytes that differ along it.
std::string line_of(std::size_t size) {
  std::string line(size, 'm');
  for (std::size_t i = 0; i < size; i += 997) line[i] = static_cast<char>('a' + i % 26);
  return line;
}

std::string blank_then(std::size_t blank, std::size_t size) {
  return "x\n" + std::string(blank, ' ') + "\n" + line_of(size) + "\n";
}

TEST(LineBuffer, LinesComeWholeHoweverTheyAreRead) {
  const std::string block(64 * 1024, 'b');
  const std::string big(6 * 1024 * 1024 + 7, 'x');
  const struct Case {
    const char* name;
    std::string input;
    std::size_t max_line;
    std::vector<std::string> lines;
    std::size_t refused;
  } cases[] = {
      {"short lines, carriage returns and a last line without its end", "a\r\n\nbc\nd", 100, {"a", "", "bc", "d"}, 0},
      // The carriage return ends the first block, its line feed starts the next.
      {"carriage return at the end of a block", block.substr(1) + "\r\nz\n", 1 << 20, {block.substr(1), "z"}, 0},
      {"a line of several blocks between short ones", "a\n" + big + "\r\nb\n", 8 << 20, {"a", big, "b"}, 0},
      {"a line over the limit, ended", "a\n" + big + "\nb\n", 1 << 20, {"a", "b"}, 1},
      {"a line over the limit at the end", "a\n" + big, 1 << 20, {"a"}, 1},
      {"exactly the limit, and one more", "abcd\r\nabcde\nf", 4, {"abcd", "f"}, 1},
      // A line that spans blocks after a shorter one: the string that took the short
      // one grows by less than twice its capacity.
      {"a blank line of 40,000 bytes, then one of 70,000", blank_then(40'000, 70'000), 8 << 20,
       {"x", std::string(40'000, ' '), line_of(70'000)}, 0},
      {"a blank line of 100,000 bytes, then one of 150,000", blank_then(100'000, 150'000), 8 << 20,
       {"x", std::string(100'000, ' '), line_of(150'000)}, 0},
      {"a blank line of 3,000,000 bytes, then one of 3,300,000", blank_then(3'000'000, 3'300'000), 8 << 20,
       {"x", std::string(3'000'000, ' '), line_of(3'300'000)}, 0},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1000}, std::size_t{65536 + 3}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
      LineBuffer buffer(c.max_line);
      const Fed fed = feed(buffer, c.input, piece);
      ASSERT_EQ(fed.lines.size(), c.lines.size());
      for (std::size_t i = 0; i < fed.lines.size(); ++i) EXPECT_TRUE(fed.lines[i] == c.lines[i]) << "line " << i;
      EXPECT_EQ(fed.refused, c.refused);
    }
  }
}

// A doubling string copies a line of n bytes about 2n times as it grows; here each
// byte of a line is copied once, into the line, and a line's start at most once more
// (half a block at most).
TEST(LineBuffer, ALongLineIsCopiedOnce) {
  const std::string big(6 * 1024 * 1024, 'x');
  const std::string input = "first\n" + big + "\nlast\n";
  LineBuffer buffer(8 << 20);
  const Fed fed = feed(buffer, input, 65536);
  ASSERT_EQ(fed.lines.size(), 3u);
  EXPECT_TRUE(fed.lines[1] == big);
  EXPECT_LE(buffer.copied(), input.size() + 32 * 1024);
}

// When memory runs out, the line in progress is lost and nothing else: a block that
// cannot be made drops the line (the rest of it as it comes) and its end is reported, a
// line that cannot be joined is handed over in its pieces. A blank line is passed over
// either way, however far it goes; the lines around it come whole.
TEST(LineBuffer, AFailedAllocationLosesOnlyItsLine) {
  constexpr std::size_t kBlock = 1024 * 1024;   // blocks of this size or more fail
  constexpr std::size_t kJoin = 3 * 1024 * 1024;  // joined lines of this size or more fail
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 500 * 1024;
  const std::string big = line_of(kSize);
  std::string blank(kSize, ' ');
  for (std::size_t i = 0; i < kSize; i += 7) blank[i] = i % 2 ? '\t' : '\r';
  const std::string blank_then_text = std::string(kSize - 1, '\t') + "}";
  enum class Lost { Nothing, Dropped, Unjoined };
  const struct Case {
    const char* name;
    std::string line;
    std::size_t fails_from;
    Lost lost;
    bool ended = true;  // by a line feed, else by the end of the input
  } cases[] = {
      {"a block", big, kBlock, Lost::Dropped},
      {"the joined line", big, kJoin, Lost::Unjoined},
      {"a block of a blank line", blank, kBlock, Lost::Nothing},
      {"a blank line joined", blank, kJoin, Lost::Nothing},
      {"a block of a line blank at first", blank_then_text, kBlock, Lost::Dropped},
      {"a block of the last line", big, kBlock, Lost::Dropped, false},
      {"a block of a blank last line", blank, kBlock, Lost::Nothing, false},
      {"a blank last line joined", blank, kJoin, Lost::Nothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = "a\n" + c.line + (c.ended ? "\nb\n" : "");
    LineBuffer buffer(8 << 20, [&](std::size_t bytes) {
      if (bytes >= c.fails_from) throw std::bad_alloc();
    });
    std::vector<std::string> lines;
    std::size_t drops = 0;
    std::size_t dropped = 0;
    std::string unjoined;
    std::string line;
    const auto take = [&](LineBuffer::Next next) {
      if (next == LineBuffer::Next::Line) lines.push_back(line);
      if (next == LineBuffer::Next::Dropped) ++dropped;
      if (next == LineBuffer::Next::NoMemory)
        for (std::string_view piece : buffer.pieces()) unjoined += piece;
      return next != LineBuffer::Next::Nothing;
    };
    std::string_view rest = input;
    while (!rest.empty()) {
      std::span<char> room;
      try {
        room = buffer.room();
      } catch (const std::bad_alloc&) {
        ASSERT_TRUE(buffer.drop_line());
        ++drops;
        continue;
      }
      const std::size_t n = std::min(room.size(), rest.size());
      std::memcpy(room.data(), rest.data(), n);
      buffer.commit(n);
      rest.remove_prefix(n);
      while (take(buffer.next_line(line))) {
      }
    }
    take(buffer.rest(line));
    EXPECT_EQ(buffer.rest(line), LineBuffer::Next::Nothing);
    const std::vector<std::string> around = c.ended ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"};
    EXPECT_EQ(lines, around);
    EXPECT_EQ(drops, c.fails_from == kBlock ? 1u : 0u);
    EXPECT_EQ(dropped, c.lost == Lost::Dropped ? 1u : 0u);
    EXPECT_TRUE(unjoined == (c.lost == Lost::Unjoined ? big : std::string())) << unjoined.size();
  }
}

}  // namespace
}  // namespace quorlan_mcp::mcp
