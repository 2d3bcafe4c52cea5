#pragma once
// The room in the payload budget that a tool call leaves for its answer (a download's,
// and what large tracker answers stand for once decoded): the answer holds it until
// it is written.
#include <memory>

#include "common/memory_budget.hpp"

namespace quorlan_mcp::mcp {

struct AnswerRoom {
  common::MemoryBudget::Reservation room;
};

// The room alone, living as long as `answer` does.
inline std::shared_ptr<common::MemoryBudget::Reservation> room_of(const std::shared_ptr<AnswerRoom>& answer) {
  if (!answer) return nullptr;
  return {answer, &answer->room};
}

}  // namespace quorlan_mcp::mcp
