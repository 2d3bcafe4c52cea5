#include "main/async_main.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>

#include "common/memory_reserve.hpp"
#include "main/error_report.hpp"
#include "main/http_service.hpp"
#include "main/logging.hpp"
#include "main/stdio_service.hpp"
#include "main/transport.hpp"
#include "quorlan-client/http_client_init.hpp"

namespace quorlan_mcp::app {
namespace {

constexpr int kFatalStatus = 101;
constexpr unsigned kStdioBlockingThreads = 2;
// Coroutine frames live on the heap and parsing is iterative or depth-bounded, so a
// thread needs far less than the usual 8 MiB; a smaller stack leaves the address
// space to the work under a limit on it. The sanitizers' frames are larger: theirs stay.
constexpr std::size_t kThreadStackBytes = std::size_t{1} << 20;

void use_small_thread_stacks() {
#if !defined(__SANITIZE_ADDRESS__)
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  if (::pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0)
    ::pthread_setattr_default_np(&attributes);
  ::pthread_attr_destroy(&attributes);
#endif
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

asio::awaitable<common::Status> async_main(Runtime& runtime, std::vector<std::string> args) {
  if (!init_logging()) throw FatalError{"Unable to install global subscriber"};
  auto transport = choose_transport(args);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  if (transport->kind == Transport::Http) co_return co_await run_http(runtime);
  co_return co_await run_stdio(runtime);
}

void run_process(int argc, char** argv) {
  // A closed output is an error value of the write, not a signal that ends us.
  std::signal(SIGPIPE, SIG_IGN);
  // A failed allocation from here on first takes from the reserve, so that the work
  // it hit can finish; without the reserve the process does not start.
  if (auto reserved = common::memory_reserve::install(); !reserved) {
    write_stderr(reserved.error().message() + "\n");
    std::_Exit(kFatalStatus);
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // libcurl's process-wide set-up, before the runtime starts any thread.
  if (auto ready = quorlan_client::init_http_client(); !ready) {
    write_stderr(ready.error().message() + "\n");
    std::_Exit(kFatalStatus);
  }
  use_small_thread_stacks();
  // The stdio road serves one client: one event loop and a small pool for file work.
  const auto transport = choose_transport(args);
  const bool http = transport && transport->kind == Transport::Http;
  auto runtime = http ? Runtime::create() : Runtime::create(1, kStdioBlockingThreads);
  if (!runtime) {
    write_stderr("Failed building the Runtime: " + runtime.error().message() + "\n");
    std::_Exit(kFatalStatus);
  }
  int status = 0;
  try {
    auto outcome = (*runtime)->block_on(async_main(**runtime, std::move(args)));
    if (!outcome) {
      write_stderr(format_error_report(outcome.error()));
      status = 1;
    }
  } catch (const FatalError& fatal) {
    write_stderr(fatal.message + "\n");
    status = kFatalStatus;
  } catch (const std::exception& e) {
    write_stderr(std::string(e.what()) + "\n");
    status = kFatalStatus;
  }
  // Requests still running and an outstanding read of the input are abandoned.
  std::_Exit(status);
}

}  // namespace quorlan_mcp::app
