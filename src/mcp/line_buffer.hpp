#pragma once
// The lines of a byte stream, assembled as the bytes come. Bytes are read straight
// into blocks; a line that goes on past its block keeps that block and continues in
// one twice as large (up to a bound), so a growing line is never copied, and a line
// that spans blocks is joined once, into a string of its exact size. A line that
// memory runs out for is reported only when it holds more than blanks.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlan_mcp::mcp {

// Whether a line holds nothing but spaces, tabs and carriage returns.
bool blank_line(std::string_view line);

class LineBuffer {
 public:
  // NoMemory: a complete line could not be joined; its pieces() stay until the next
  // call. Dropped: a line that lost a block as it came (drop_line) has ended. Neither
  // is reported for a blank line, which is passed over.
  enum class Next { Line, TooLong, NoMemory, Dropped, Nothing };

  // Called with a size before each block or joined line is allocated; tests throw
  // std::bad_alloc from it to stand for an allocation that fails.
  using BeforeBuffer = std::function<void(std::size_t bytes)>;

  // Lines longer than `max_line` bytes (not counting a carriage return before the
  // line feed) are refused.
  explicit LineBuffer(std::size_t max_line, BeforeBuffer before_buffer = {})
      : max_line_(max_line), before_buffer_(std::move(before_buffer)) {}

  // Where the next bytes read go; never empty. commit() says how many came. Throws
  // std::bad_alloc when a block cannot be made; nothing is lost then.
  std::span<char> room();
  void commit(std::size_t bytes) { current_.size += bytes; }

  // Takes the next complete line, without its line feed and a carriage return before
  // it, into `line`. A line over the limit is TooLong once; its bytes still to come
  // are dropped as they come.
  Next next_line(std::string& line);
  // At the end of the input: the bytes after the last line feed, as a last line.
  Next rest(std::string& line);

  // The line in progress, if any, is dropped, and the rest of it as it comes; its end
  // is Dropped unless it was blank. False when no line was in progress.
  bool drop_line();
  // The line that NoMemory reported, in pieces, in order.
  std::span<const std::string_view> pieces() const { return pieces_; }

  // Bytes copied so far: into the lines taken, and a line's start moved to the front
  // of its block. Tests compare it with the bytes of the lines.
  std::size_t copied() const { return copied_; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t start = 0;  // the first byte not taken yet
    std::size_t size = 0;   // the bytes read into it
  };

  Block make_block(std::size_t capacity) const;
  // The byte before `end` of the current block, in it or in the blocks held.
  char byte_before(std::size_t end) const;
  // The held blocks and the current one up to `end`, `length` bytes of them, into
  // `line`; then the next line starts past `end`.
  void take(std::string& line, std::size_t end, std::size_t length);
  void drop_all();
  // Whether the line that ends at `end` of the current block is blank.
  bool blank_until(std::size_t end) const;
  // take(), or NoMemory with the line's pieces kept when it cannot be joined; Nothing
  // when that line, blank, was passed over.
  Next take_or_keep(std::string& line, std::size_t end, std::size_t length);
  void keep_unjoined(std::size_t end, std::size_t length);
  // Ends the line NoMemory reported.
  void settle();

  std::size_t max_line_;
  Block current_;
  std::vector<Block> held_;  // earlier parts of the line not finished yet
  std::size_t held_bytes_ = 0;
  std::size_t scanned_ = 0;  // bytes from the current start known to hold no line feed
  // Dropping the rest of a line: over the limit, or that lost a block.
  enum class Skipping { No, TooLong, Dropped } skipping_ = Skipping::No;
  bool dropped_blank_ = false;  // the dropped line held only blanks so far
  BeforeBuffer before_buffer_;
  std::vector<std::string_view> pieces_;  // of the line that could not be joined
  std::optional<std::size_t> unjoined_end_;  // its end in the current block
  std::size_t copied_ = 0;
};

}  // namespace quorlan_mcp::mcp
