#pragma once
// Installing the process-wide log subscriber, and a capture hook for tests.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_filter.hpp"

namespace quorlan_mcp::log {

// Receives one whole formatted line (ending with a line feed).
using Sink = std::function<void(std::string_view line)>;

struct Subscriber {
  LogFilter filter = LogFilter::default_filter();
  bool colour = false;
  Sink sink;  // empty: standard error
};

// Writes each line to standard error with one write, under a lock, so lines of
// concurrent events never interleave.
Sink stderr_sink();

// Installs the one process-wide subscriber. False when one was installed before.
bool install_global(Subscriber subscriber);

// Test hook: while alive, events that pass `directives` are formatted without
// colour and collected here instead of reaching the installed subscriber.
class CapturedLines {
 public:
  explicit CapturedLines(std::string_view directives = "trace");
  ~CapturedLines();
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains `text`.
  bool contains(std::string_view text) const;

 private:
  struct Store {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  std::shared_ptr<const Subscriber> previous_;
};

}  // namespace quorlan_mcp::log
