// The process-wide subscriber: a filter in front of a line formatter and a sink.
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "common/fd_write.hpp"
#include "common/log.hpp"
#include "common/log_format.hpp"
#include "common/log_setup.hpp"

namespace quorlan_mcp::log {
namespace {

// current is swapped whole and read by every event; installed records only install_global's first
// success, so CapturedLines can replace current without touching it.
struct Registry {
  std::atomic<std::shared_ptr<const Subscriber>> current;
  std::atomic<bool> installed{false};
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

Sink stderr_sink() {
  // The mutex is held through a shared_ptr, so every copy of the returned function locks the same
  // one.
  auto mutex = std::make_shared<std::mutex>();
  return [mutex](std::string_view line) {
    std::lock_guard lock(*mutex);
    (void)common::write_all(STDERR_FILENO, line);  // nowhere to report a failure
  };
}

bool install_global(Subscriber subscriber) {
  bool expected = false;
  // Only the first call flips the flag; later calls return false and leave the subscriber as it
  // is.
  if (!registry().installed.compare_exchange_strong(expected, true)) return false;
  if (!subscriber.sink) subscriber.sink = stderr_sink();
  registry().current.store(std::make_shared<const Subscriber>(std::move(subscriber)));
  return true;
}

bool enabled(Level level, std::string_view target) {
  // The loaded shared_ptr keeps the subscriber alive even if CapturedLines swaps it out meanwhile;
  // before any install it is null and nothing passes.
  const auto subscriber = registry().current.load(std::memory_order_acquire);
  return subscriber && subscriber->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const auto subscriber = registry().current.load(std::memory_order_acquire);
  if (!subscriber || !subscriber->sink) return;
  // The filter is not checked again here; callers ask enabled() first.
  subscriber->sink(format_line(std::chrono::system_clock::now(), level, target, message, fields, subscriber->colour));
}

CapturedLines::CapturedLines(std::string_view directives) {
  Subscriber capture;
  capture.filter = LogFilter::parse(directives).value_or(LogFilter::default_filter());
  capture.colour = false;
  capture.sink = [store = store_](std::string_view line) {
    std::lock_guard lock(store->mutex);
    store->lines.emplace_back(line);
  };
  // exchange hands back the subscriber that was current, possibly none, for the destructor to
  // restore, so nested captures must end in reverse order.
  previous_ = registry().current.exchange(std::make_shared<const Subscriber>(std::move(capture)));
}

CapturedLines::~CapturedLines() { registry().current.store(previous_); }

std::vector<std::string> CapturedLines::lines() const {
  std::lock_guard lock(store_->mutex);
  return store_->lines;
}

bool CapturedLines::contains(std::string_view text) const {
  std::lock_guard lock(store_->mutex);
  for (const auto& line : store_->lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace quorlan_mcp::log
