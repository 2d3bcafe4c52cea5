/*
 * Builds one log line from a time, level, target, message and fields. With colour on, the time,
 * target and punctuation are dimmed, the level takes its colour and field names are italic.
 * format_time gives the UTC timestamp, and append_styled adds each style and its reset only when
 * colour is on, so the text between them is the same either way.
 */
#include "common/log_format.hpp"

#include <cstdio>
#include <ctime>

#include "common/text.hpp"

namespace quorlan_mcp::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
  if (colour) out += style;
  out += text;
  if (colour) out += kReset;
}

}  // namespace

std::string format_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  // duration_cast truncates toward zero, so -1.5 s before the epoch gives -1 s and -500000 µs;
  // this turns it into -2 s and 500000 µs.
  if (micros < 0) {
    micros += 1'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // gmtime_r fails when the year does not fit in std::tm, and a placeholder is written instead.
  if (gmtime_r(&t, &tm) == nullptr) return "<unknown time>";
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<long long>(micros));
  if (n <= 0) return "<unknown time>";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  append_styled(out, kDim, format_time(time), colour);
  out += ' ';
  append_styled(out, level_colour(level), level_label(level), colour);
  out += ' ';
  // The target is written as given; only the message and field values pass through
  // escape_controls.
  append_styled(out, kDim, target, colour);
  append_styled(out, kDim, ":", colour);
  out += ' ';
  out += common::escape_controls(message);
  for (const auto& field : fields) {
    out += ' ';
    append_styled(out, kItalic, field.name, colour);
    append_styled(out, kDim, "=", colour);
    out += common::escape_controls(field.value);
  }
  out += '\n';
  return out;
}

}  // namespace quorlan_mcp::log
