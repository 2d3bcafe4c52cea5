// Refresh-token rotation survives the process being killed: the service runs as its
// own process, is killed with SIGKILL in the middle of a burst of rotations and
// started again on the same store. No refresh token may end up revoked without the
// successor that replaced it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.hpp"
#include "db/pool_core.hpp"
#include "db/store.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "unit/db/db_fixture.hpp"
#include "web/oauth_ostrum/ostrum_http.hpp"

extern char** environ;

namespace quorlan_mcp::web {
namespace {

using db::testing::must;
using quorlan_test::run_sync;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kClient = "crash-client";
constexpr int kCycles = 3;
constexpr int kChainsPerCycle = 16;
constexpr int kRotationsBeforeKill = 120;

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

// The service in HTTP mode as a child process; killed when the value goes.
class Service {
 public:
  Service(std::uint16_t port, const std::string& database_url) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> env = {
        "QUORLAN_BASE_URL=http://127.0.0.1:9/",
        "QN_MCP_PUBLIC_BASE_URL=" + base,
        "QN_MCP_BIND_ADDR=127.0.0.1:" + std::to_string(port),
        "QN_MCP_DATABASE_URL=" + database_url,
        "QN_MCP_MASTER_KEY=" + std::string(kKey),
        "QN_MCP_SESSION_KEY=" + std::string(kKey),
        "QN_MCP_OSTRUM_ISSUER=http://127.0.0.1:9",
        "QN_MCP_OSTRUM_CLIENT_ID=crash",
        "NO_COLOR=1",
    };
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = QN_MCP_BIN;
    std::string transport_option = "--transport";
    std::string transport = "http";
    char* argv[] = {program.data(), transport_option.data(), transport.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("could not start " + program);
  }
  ~Service() {
    if (pid_ > 0) stop(SIGKILL);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Sends the signal and waits for the process; its wait status.
  int stop(int signal) {
    if (pid_ <= 0) return 0;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

class RotationCrash : public ::testing::Test {
 protected:
  RotationCrash() : base_("http://127.0.0.1:" + std::to_string(port_)) {
    http_ = must(oauth_ostrum::OstrumHttp::create(
        {.connect_timeout = 2s, .total_timeout = 5s, .max_in_flight = 64, .queue_timeout = 5s}));
  }

  std::string database_url() const { return "sqlite://" + (dir_.path() / "store.db").string(); }

  // Polls /healthz until it answers 200.
  bool healthy() const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      const auto answer = run_sync(http_->get_with_bearer(base_ + "/healthz", "-"));
      if (answer && answer->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Rotates the chain's refresh token until a request fails or `stop` is set; counts
  // the rotations.
  void rotate(std::string refresh, const std::atomic<bool>& stop, std::atomic<int>& rotations) const {
    while (!stop.load()) {
      const std::string body = "grant_type=refresh_token&client_id=" + std::string(kClient) + "&refresh_token=" + refresh;
      const auto answer = run_sync(http_->post_form(base_ + "/token", body, std::nullopt));
      if (!answer || answer->status != 200) return;
      auto parsed = json::parse(answer->body);
      if (!parsed) return;
      refresh = (*parsed)["refresh_token"].get<std::string>();
      ++rotations;
    }
  }

  quorlan_test::TempDir dir_;
  std::uint16_t port_ = free_port();
  std::string base_;
  std::shared_ptr<oauth_ostrum::OstrumHttp> http_;
};

TEST_F(RotationCrash, KilledMidBurstLeavesNoRevokedTokenWithoutSuccessor) {
  // The store with a client, a user and one refresh token per chain.
  std::vector<std::string> chains;
  {
    auto pool = must(db::connect(database_url()));
    must(db::insert_oauth_client(pool, kClient, R"(["http://127.0.0.1/cb"])", std::nullopt));
    const std::int64_t user = must(db::upsert_user(pool, "crash-user", std::nullopt, std::nullopt, false)).id;
    for (int i = 0; i < kCycles * kChainsPerCycle; ++i) {
      chains.push_back(must(db::random_token()));
      must(db::insert_refresh_token(pool, db::hash_token(chains.back()), kClient, user, db::now_unix() + 3600,
                                    std::nullopt));
    }
  }

  int total = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Service service(port_, database_url());
    ASSERT_TRUE(healthy());
    std::atomic<bool> stop{false};
    std::atomic<int> rotations{0};
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kChainsPerCycle; ++i)
        clients.emplace_back([&, i] { rotate(chains[cycle * kChainsPerCycle + i], stop, rotations); });
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (rotations.load() < kRotationsBeforeKill && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      service.stop(SIGKILL);
      stop = true;
    }
    EXPECT_GE(rotations.load(), kRotationsBeforeKill);
    total += rotations.load();
  }

  // Started again on the same store, the service serves and stops cleanly.
  {
    Service service(port_, database_url());
    ASSERT_TRUE(healthy());
    const int status = service.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  auto pool = must(db::connect(database_url()));
  const auto count = [&](const std::string& sql) { return db::testing::raw_int(pool, sql); };
  EXPECT_EQ(count("SELECT COUNT(*) FROM refresh_tokens r WHERE r.revoked = 1 AND NOT EXISTS "
                  "(SELECT 1 FROM refresh_tokens s WHERE s.rotated_from = r.token_hash)"),
            0);
  // Each rotation stored one access token and one successor, and no token was
  // rotated twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM access_tokens"),
            count("SELECT COUNT(*) FROM refresh_tokens WHERE rotated_from IS NOT NULL"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT rotated_from FROM refresh_tokens WHERE rotated_from IS NOT NULL "
                  "GROUP BY rotated_from HAVING COUNT(*) > 1)"),
            0);
  EXPECT_GE(count("SELECT COUNT(*) FROM access_tokens"), total);
}

}  // namespace
}  // namespace quorlan_mcp::web
