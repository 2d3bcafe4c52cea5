#pragma once
// Structured logging: level, target (module path), message and named fields, one
// whole line per event on standard error. The filter is consulted before anything
// is formatted, so a filtered-out event costs a lookup and nothing else.
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorlan_mcp::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

struct Field {
  std::string_view name;
  std::string value;  // written in its plain form, without quotes
};

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one event (call only when enabled() said yes).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace quorlan_mcp::log

// QN_LOG(Level::Info, "quorlan_mcp", "message", {"name", value}, ...): the fields
// are only built when the event passes the filter.
#define QN_LOG(level, target, message, ...)                                   \
  do {                                                                         \
    if (::quorlan_mcp::log::enabled((level), (target)))                        \
      ::quorlan_mcp::log::emit((level), (target), (message), {__VA_ARGS__});   \
  } while (0)
#define QN_TRACE(target, message, ...) QN_LOG(::quorlan_mcp::log::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
#define QN_DEBUG(target, message, ...) QN_LOG(::quorlan_mcp::log::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define QN_INFO(target, message, ...) QN_LOG(::quorlan_mcp::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define QN_WARN(target, message, ...) QN_LOG(::quorlan_mcp::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define QN_ERROR(target, message, ...) QN_LOG(::quorlan_mcp::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
