/*
 * Builds the text of an answer whose middle is a spool file in base64, either whole in memory or
 * in pieces for a writer to pull. Both paths encode through one helper that reads whole three-byte
 * groups, so the pieces join into the same text materialize makes, and next() steps through the
 * before, file, after and done stages.
 */
#include "mcp/spooled_answer.hpp"

#include <span>
#include <utility>

#include "common/base64.hpp"

namespace quorlan_mcp::mcp {
namespace {

// Encodes file bytes from `offset` into `out`, at most `room` characters of text (a
// multiple of four): pieces of three bytes concatenate to the text of the whole.
common::Result<std::uint64_t> append_base64(const common::SpoolFile& file, std::uint64_t offset, std::size_t room,
                                            std::string& out) {
  // Only whole three-byte groups are read: room 262144 gives want 196608 bytes, which encode to
  // exactly 262144 characters with no padding until the file's last bytes.
  const std::size_t want = room / 4 * 3;
  std::string bytes(want, '\0');
  auto got = file.read_at(offset, std::span<char>(bytes.data(), bytes.size()));
  if (!got) return std::unexpected(std::move(got.error()));
  // A short read is accepted only when it reaches the file's end; short of the end, the text would
  // silently lose bytes.
  if (*got < want && offset + *got < file.size()) return common::fail("a spool file ended before its size");
  common::base64_append(out, std::string_view(bytes.data(), *got));
  return offset + *got;
}

}  // namespace

std::uint64_t SpooledText::size() const {
  return head.size() + common::base64_encoded_size(static_cast<std::size_t>(file->size())) + tail.size();
}

common::Result<std::string> materialize(const SpooledText& text) {
  std::string out;
  out.reserve(static_cast<std::size_t>(text.size()));
  out += text.head;
  std::uint64_t offset = 0;
  while (offset < text.file->size()) {
    auto next = append_base64(*text.file, offset, SpooledAnswer::kPieceBytes, out);
    if (!next) return std::unexpected(std::move(next.error()));
    offset = *next;
  }
  out += text.tail;
  return out;
}

SpooledAnswer::SpooledAnswer(std::string before, std::shared_ptr<const common::SpoolFile> file, std::string after)
    : before_(std::move(before)), file_(std::move(file)), after_(std::move(after)) {}

std::uint64_t SpooledAnswer::size() const {
  return before_.size() + common::base64_encoded_size(static_cast<std::size_t>(file_->size())) + after_.size();
}

void SpooledAnswer::skip_front(std::size_t bytes) { before_.erase(0, std::min(bytes, before_.size())); }

common::Result<std::string> SpooledAnswer::next() {
  std::string piece;
  piece.reserve(kPieceBytes);
  if (stage_ == Stage::Before) {
    // A large opening goes alone; a small one with the first text.
    if (before_.size() >= kPieceBytes / 2) {
      stage_ = Stage::File;
      return std::exchange(before_, std::string());
    }
    piece = std::exchange(before_, std::string());
    stage_ = Stage::File;
  }
  if (stage_ == Stage::File) {
    if (read_ < file_->size()) {
      // The file's text fills whatever room the opening left in this piece.
      auto next = append_base64(*file_, read_, kPieceBytes - piece.size(), piece);
      if (!next) return std::unexpected(std::move(next.error()));
      read_ = *next;
    }
    // An empty file moves straight on to the closing part.
    if (read_ >= file_->size()) stage_ = Stage::After;
  }
  // The closing part joins this piece only if it fits; otherwise it waits for the next call, where
  // it goes alone with the piece empty.
  if (stage_ == Stage::After && piece.size() + after_.size() <= kPieceBytes) {
    piece += after_;
    std::string().swap(after_);
    stage_ = Stage::Done;
  } else if (stage_ == Stage::After && piece.empty()) {
    piece = std::exchange(after_, std::string());
    stage_ = Stage::Done;
  }
  return piece;
}

}  // namespace quorlan_mcp::mcp
