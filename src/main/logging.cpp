/*
 * Installs the process-wide log subscriber from NO_COLOR and QN_MCP_LOG, and emits the log events
 * for stdio start-up and for shutdown.
 */
#include "main/logging.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "common/log_setup.hpp"
#include "common/utf8.hpp"
#include "common/env.hpp"

namespace quorlan_mcp::app {

using common::is_valid_utf8;
namespace {

constexpr const char* kTarget = "quorlan_mcp";
constexpr const char* kFilterVariable = "QN_MCP_LOG";

}  // namespace

bool colour_wanted() {
  const char* value = std::getenv("NO_COLOR");
  if (value == nullptr || *value == '\0') return true;
  // A non-empty NO_COLOR turns colour off only when it is valid UTF-8. A value that is not UTF-8
  // leaves colour on.
  return !is_valid_utf8(value);
}

bool init_logging() {
  log::Subscriber subscriber;
  subscriber.colour = colour_wanted();
  auto directives = common::env_var(kFilterVariable);
  // An unset or non-UTF-8 QN_MCP_LOG reaches the filter as no setting at all.
  subscriber.filter =
      log::LogFilter::from_setting(directives ? std::optional<std::string>(*directives) : std::nullopt);
  return log::install_global(std::move(subscriber));
}

void log_stdio_start(std::string_view instance) {
  QN_INFO(kTarget, "starting quorlan-mcp on stdio", {"instance", std::string(instance)});
}

void log_shutdown_received() { QN_INFO(kTarget, "received shutdown signal, exiting"); }

}  // namespace quorlan_mcp::app
