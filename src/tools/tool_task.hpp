#pragma once
// What every tool handler returns: a coroutine that waits on the tracker without
// holding a thread and yields the tool's output text (pretty JSON) or the error answer.
#include <functional>
#include <string>
#include <utility>

#include "common/task.hpp"
#include "mcp/error.hpp"

namespace quorlan_mcp::tools {

// A tool's output text: printed already, or, for a large result, the way to print it,
// which the caller runs off the event loop (the printing costs what the result weighs).
class ToolText {
 public:
  ToolText() = default;
  ToolText(std::string text) : text_(std::move(text)) {}  // implicit: handlers return their text
  static ToolText printed_later(std::move_only_function<std::string()> print) {
    ToolText out{std::string()};
    out.print_ = std::move(print);
    return out;
  }

  // Whether the text is still to be printed.
  bool later() const { return static_cast<bool>(print_); }
  // The text, printed here first when it was left for later.
  std::string take() {
    if (print_) return std::exchange(print_, nullptr)();
    return std::move(text_);
  }

 private:
  std::string text_;
  std::move_only_function<std::string()> print_;
};

using ToolTask = common::Task<mcp::McpResult<ToolText>>;

}  // namespace quorlan_mcp::tools
