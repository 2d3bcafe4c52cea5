#pragma once
// The room in the payload budget that a tool call leaves for its answer (a download's,
// and what large tracker answers stand for once decoded): the answer holds it until
// it is written.
#include <memory>
#include <optional>

#include "common/memory_budget.hpp"
#include "mcp/spooled_answer.hpp"

namespace quorlan_mcp::mcp {

struct AnswerRoom {
  common::MemoryBudget::Reservation room;
  // Set by a tool whose text waits in a spool file: the text the tool returned is then
  // `head` + `tail`, and the answer is written with the file's base64 between them.
  std::optional<SpooledText> spooled;
};

// The room alone, living as long as `answer` does.
inline std::shared_ptr<common::MemoryBudget::Reservation> room_of(const std::shared_ptr<AnswerRoom>& answer) {
  if (!answer) return nullptr;
  return {answer, &answer->room};
}

}  // namespace quorlan_mcp::mcp
