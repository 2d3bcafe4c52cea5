/*
 * Splits a byte stream into lines as it arrives. room() hands out free space in the current block,
 * commit() counts the bytes placed there, and next_line() or rest() cut lines out of it. A line
 * that fills its block moves to held_ while reading continues in a larger block, and take() joins
 * the parts into one string. A failed join leaves string_view pieces into those blocks until
 * settle() runs at the start of the next room(), next_line(), rest() or drop_line(). While
 * skipping_ is set, the bytes of an over-long or dropped line are discarded up to its line feed.
 */
#include "mcp/line_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/overwrite.hpp"

namespace quorlan_mcp::mcp {
namespace {

// Each new block for the same line doubles in size: 64 KiB, then 128 KiB, and so on up to 4 MiB.
// Every later block for that line stays at 4 MiB.
constexpr std::size_t kFirstBlock = 64 * 1024;
constexpr std::size_t kLargestBlock = 4 * 1024 * 1024;
// A block emptied after a long line gives its memory back above this size.
constexpr std::size_t kKeptBlock = 1024 * 1024;

}  // namespace

// An empty view counts as blank, because find_first_not_of returns npos.
bool blank_line(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

LineBuffer::Block LineBuffer::make_block(std::size_t capacity) const {
  // The hook runs before the allocation, so a hook that throws leaves nothing allocated. The bytes
  // are not zeroed.
  if (before_buffer_) before_buffer_(capacity);
  return Block{std::make_unique_for_overwrite<char[]>(capacity), capacity, 0, 0};
}

std::span<char> LineBuffer::room() {
  settle();
  Block& block = current_;
  const std::size_t pending = block.size - block.start;
  if (pending == 0) {
    // With no line pending, a missing block is replaced with a fresh first-size one, and so is a
    // block that grew past kKeptBlock. This does not happen while held_ has parts of a line, so
    // the block sized for that line stays.
    if (!block.data || (held_.empty() && block.capacity > kKeptBlock)) {
      block = Block{};  // a large block goes before a small one is made
      block = make_block(kFirstBlock);
    }
    // Resetting to the front lets an emptied block be reused whole.
    block.start = block.size = 0;
  } else if (block.size == block.capacity) {
    // The bytes are moved only when the unread tail is at most half the block, so at least half is
    // free afterwards. Example: a 64 KiB block with start at 40 KiB and 24 KiB pending is moved,
    // leaving 40 KiB free.
    if (block.start > 0 && pending <= block.capacity / 2) {
      // A line's start moves to the front once: after that it fills the block.
      std::memmove(block.data.get(), block.data.get() + block.start, pending);
      copied_ += pending;
      block.start = 0;
      block.size = pending;
    } else {
      // Made first, so that a failure changes nothing.
      Block larger = make_block(std::min(block.capacity * 2, kLargestBlock));
      // The full block counts only its unread part toward held_bytes_. scanned_ restarts because
      // the new block has no bytes yet.
      held_.push_back(std::move(block));
      held_bytes_ += pending;
      block = std::move(larger);
      scanned_ = 0;
    }
  }
  return {block.data.get() + block.size, block.capacity - block.size};
}

char LineBuffer::byte_before(std::size_t end) const {
  // When end equals start, the line feed is the first byte of the current block, so a carriage
  // return would be the last held byte. Callers check length > 0 first, which in that case means
  // held_ is non-empty.
  if (end > current_.start) return current_.data[end - 1];
  const Block& last = held_.back();
  return last.data[last.size - 1];
}

void LineBuffer::take(std::string& line, std::size_t end, std::size_t length) {
  const char* tail = current_.data.get() + current_.start;
  // The hook is told only when joining needs a larger string than `line` already has.
  if (before_buffer_ && length > line.capacity()) before_buffer_(length);
  if (held_.empty()) {
    line.assign(tail, length);
  } else {
    common::overwrite_with(line, length, [&](char* out, std::size_t n) {
      std::size_t at = 0;
      for (const Block& block : held_) {
        // The min clips the last held part when the stripped carriage return was its final byte.
        // Example: held parts of 10 and 5 bytes, the second ending in CR, and a line feed first in
        // current. Length is 14, so 10 and then 4 bytes are copied, and the tail copies 0.
        const std::size_t k = std::min(block.size - block.start, n - at);
        std::memcpy(out + at, block.data.get() + block.start, k);
        at += k;
      }
      std::memcpy(out + at, tail, n - at);
    });
    // State changes only after every copy, so a bad_alloc from the copying leaves the buffer as it
    // was for take_or_keep().
    held_.clear();
    held_bytes_ = 0;
  }
  copied_ += length;
  current_.start = end + 1;
  scanned_ = 0;
}

void LineBuffer::keep_unjoined(std::size_t end, std::size_t length) {
  unjoined_end_ = end;
  pieces_.clear();
  try {
    std::size_t at = 0;
    for (const Block& block : held_) {
      const std::size_t k = std::min(block.size - block.start, length - at);
      // These views point into held_ and current_, which stay untouched until settle(). As in
      // take(), the parts are clipped so they add up to `length`.
      pieces_.emplace_back(block.data.get() + block.start, k);
      at += k;
    }
    pieces_.emplace_back(current_.data.get() + current_.start, length - at);
  } catch (const std::bad_alloc&) {
    pieces_.clear();  // no pieces: nothing of the line can be read
  }
}

void LineBuffer::settle() {
  if (!unjoined_end_) return;
  pieces_.clear();
  held_.clear();
  held_bytes_ = 0;
  // rest() records the block size as the end, where there is no line feed to step past. The min
  // keeps start inside the block.
  current_.start = std::min(*unjoined_end_ + 1, current_.size);
  scanned_ = 0;
  unjoined_end_.reset();
}

bool LineBuffer::drop_line() {
  settle();
  if (held_.empty() && current_.size == current_.start) return false;
  // Whether the part received so far is blank is kept, so a blank dropped line can pass unreported
  // later.
  dropped_blank_ = blank_until(current_.size);
  skipping_ = Skipping::Dropped;
  drop_all();
  return true;
}

bool LineBuffer::blank_until(std::size_t end) const {
  for (const Block& block : held_) {
    if (!blank_line({block.data.get() + block.start, block.size - block.start})) return false;
  }
  return blank_line({current_.data.get() + current_.start, end - current_.start});
}

// The current block keeps its memory for the next bytes; only the held parts are freed.
void LineBuffer::drop_all() {
  held_.clear();
  held_bytes_ = 0;
  current_.start = current_.size = 0;
  scanned_ = 0;
}

LineBuffer::Next LineBuffer::next_line(std::string& line) {
  settle();
  while (current_.data) {
    const char* base = current_.data.get();
    // scanned_ skips bytes already searched for this line in an earlier call.
    const std::size_t from = current_.start + scanned_;
    const auto* nl = static_cast<const char*>(std::memchr(base + from, '\n', current_.size - from));
    if (skipping_ != Skipping::No) {
      const std::size_t stop = nl ? static_cast<std::size_t>(nl - base) : current_.size;
      // Once a non-blank byte is seen, dropped_blank_ stays false, since the check is skipped
      // after that.
      if (skipping_ == Skipping::Dropped && dropped_blank_) dropped_blank_ = blank_line({base + from, stop - from});
      if (!nl) {
        drop_all();
        return Next::Nothing;
      }
      const Skipping ended = std::exchange(skipping_, Skipping::No);
      current_.start = stop + 1;
      scanned_ = 0;
      // A TooLong line was reported when skipping began, so its end passes silently, and so does a
      // blank dropped line.
      if (ended == Skipping::Dropped && !dropped_blank_) return Next::Dropped;
      continue;
    }
    if (!nl) {
      scanned_ = current_.size - current_.start;
      // One byte more may be the carriage return of the line's end.
      if (held_bytes_ + scanned_ <= max_line_ + 1) return Next::Nothing;
      // Example: with max_line_ of 10, the buffer keeps waiting at 11 bytes without a line feed
      // and gives up at 12.
      skipping_ = Skipping::TooLong;
      drop_all();
      return Next::TooLong;
    }
    const auto end = static_cast<std::size_t>(nl - base);
    std::size_t length = held_bytes_ + (end - current_.start);
    if (length > 0 && byte_before(end) == '\r') --length;
    if (length > max_line_) {
      // The line feed is already here, so the over-long line is discarded at once and no skipping
      // is needed.
      held_.clear();
      held_bytes_ = 0;
      current_.start = end + 1;
      scanned_ = 0;
      return Next::TooLong;
    }
    const Next next = take_or_keep(line, end, length);
    // Nothing here means a blank line was passed over after memory ran out, so the search goes on
    // to the next line.
    if (next != Next::Nothing) return next;
  }
  return Next::Nothing;
}

LineBuffer::Next LineBuffer::rest(std::string& line) {
  settle();
  if (!current_.data) return Next::Nothing;
  if (skipping_ != Skipping::No) {
    // The input ends the line being dropped.
    const bool blank = dropped_blank_ && blank_until(current_.size);
    const bool report = skipping_ == Skipping::Dropped && !blank;
    skipping_ = Skipping::No;
    drop_all();
    return report ? Next::Dropped : Next::Nothing;
  }
  // No carriage return is stripped here, because this last line has no line feed.
  const std::size_t length = held_bytes_ + (current_.size - current_.start);
  Next next = Next::Nothing;
  if (length > max_line_) {
    next = Next::TooLong;
  } else if (length > 0) {
    next = take_or_keep(line, current_.size, length);
    if (next == Next::NoMemory) return next;  // its pieces stay until the next call
  }
  drop_all();
  return next;
}

LineBuffer::Next LineBuffer::take_or_keep(std::string& line, std::size_t end, std::size_t length) {
  try {
    take(line, end, length);
    return Next::Line;
  } catch (const std::bad_alloc&) {
    // A blank line is passed over even when it cannot be joined. take() changed nothing, so the
    // state is advanced here.
    if (blank_until(end)) {
      held_.clear();
      held_bytes_ = 0;
      current_.start = end + 1;
      scanned_ = 0;
      return Next::Nothing;
    }
    keep_unjoined(end, length);
    return Next::NoMemory;
  }
}

}  // namespace quorlan_mcp::mcp
