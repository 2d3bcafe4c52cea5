#pragma once
// Answers whose bulk waits on disk: a tool's text whose middle is a spool file's
// bytes in base64 (a download), and the framed answer made from it, which transports
// write piece by piece. Its length is known before its first byte, and the bytes are
// those of the same answer held in memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/spool.hpp"

namespace quorlan_mcp::mcp {

// A tool's text: `head`, the file's bytes in base64 (standard, padded), `tail`.
struct SpooledText {
  std::string head;
  std::shared_ptr<const common::SpoolFile> file;
  std::string tail;

  std::uint64_t size() const;
};

// The whole text, in memory: for a way back that takes answers only as values. Reads
// the file: run it on the blocking pool.
common::Result<std::string> materialize(const SpooledText& text);

// One framed answer: `before`, the file's bytes in base64, `after`. Not shared
// between threads at once: one writer pulls its pieces in turn.
class SpooledAnswer {
 public:
  // The most a piece holds.
  static constexpr std::size_t kPieceBytes = 256 * 1024;

  SpooledAnswer(std::string before, std::shared_ptr<const common::SpoolFile> file, std::string after);

  // Its whole length, known before the first piece.
  std::uint64_t size() const;
  bool done() const { return stage_ == Stage::Done; }
  // The next piece, at most kPieceBytes; empty once done. Reads the file: run it on
  // the blocking pool. A failed read leaves the answer unfinished.
  common::Result<std::string> next();
  // Leaves out the first `bytes` of `before` (sent already); before the first piece.
  void skip_front(std::size_t bytes);

 private:
  enum class Stage { Before, File, After, Done };
  std::string before_;
  std::shared_ptr<const common::SpoolFile> file_;
  std::string after_;
  std::uint64_t read_ = 0;  // file bytes encoded so far
  Stage stage_ = Stage::Before;
};

}  // namespace quorlan_mcp::mcp
