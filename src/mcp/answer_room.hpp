#pragma once
// The room in the payload budget that a tool leaves for its answer (a download's): the
// answer holds it until it is written.
#include "common/memory_budget.hpp"

namespace quorlan_mcp::mcp {

struct AnswerRoom {
  common::MemoryBudget::Reservation room;
};

}  // namespace quorlan_mcp::mcp
