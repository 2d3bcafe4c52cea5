// The fake tracker as a process, for the end-to-end tests.
//
//   fake-tracker FIXTURES.json [REQUEST-LOG.jsonl]
//
// FIXTURES.json is an array of {"method", "target", "status", "body"} objects, with an
// optional "contentType" (default "application/json") and "headers" object. "body" is
// sent as is when it is a string, else as compact JSON. Several fixtures for the same
// method and target are answered in turn, the last one repeating. Unmatched requests
// get 404.
//
// The first line on standard output is the base URL ("http://127.0.0.1:PORT"). The
// process serves until standard input reaches its end or SIGTERM or SIGINT arrives.
// With a second argument, every request is appended to that file as one JSON line:
// {"method", "target", "headers": {name: value}, "body"}.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_tracker.hpp"

namespace {

using Json = nlohmann::ordered_json;
using quorlan_test::FakeAnswer;
using quorlan_test::RecordedRequest;

struct Fixtures {
  std::map<std::pair<std::string, std::string>, std::vector<FakeAnswer>> routes;
};

// Reads the fixtures file; an error text on failure.
std::string load_fixtures(const char* path, Fixtures& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string("cannot open ") + path;
  std::stringstream text;
  text << file.rdbuf();
  const Json fixtures = Json::parse(text.str(), nullptr, false);
  if (fixtures.is_discarded() || !fixtures.is_array()) return "fixtures must be a JSON array";
  for (const auto& entry : fixtures) {
    if (!entry.is_object() || !entry.contains("method") || !entry.contains("target") || !entry["method"].is_string() ||
        !entry["target"].is_string())
      return "each fixture needs a string method and target: " + entry.dump();
    FakeAnswer answer;
    if (entry.contains("status")) {
      if (!entry["status"].is_number_unsigned()) return "status must be a number: " + entry.dump();
      answer.status = entry["status"].get<std::uint16_t>();
    }
    if (entry.contains("body")) {
      const Json& body = entry["body"];
      answer.body = body.is_string() ? body.get<std::string>() : body.dump();
    }
    if (entry.contains("contentType") && entry["contentType"].is_string())
      answer.content_type = entry["contentType"].get<std::string>();
    if (entry.contains("headers") && entry["headers"].is_object()) {
      for (const auto& [name, value] : entry["headers"].items())
        if (value.is_string()) answer.headers.emplace_back(name, value.get<std::string>());
    }
    out.routes[{entry["method"].get<std::string>(), entry["target"].get<std::string>()}].push_back(std::move(answer));
  }
  return {};
}

std::string log_line(const RecordedRequest& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  Json line = Json::object();
  line["method"] = request.method;
  line["target"] = request.target;
  line["headers"] = std::move(headers);
  line["body"] = request.body;
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: fake-tracker FIXTURES.json [REQUEST-LOG.jsonl]\n";
    return 2;
  }
  Fixtures fixtures;
  if (const std::string error = load_fixtures(argv[1], fixtures); !error.empty()) {
    std::cerr << "fake-tracker: " << error << "\n";
    return 2;
  }

  // The signals are taken through a descriptor; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("fake-tracker: signalfd");
    return 1;
  }

  std::ofstream request_log;
  std::mutex log_mutex;
  if (argc == 3) {
    request_log.open(argv[2], std::ios::binary | std::ios::app);
    if (!request_log) {
      std::cerr << "fake-tracker: cannot open " << argv[2] << "\n";
      return 2;
    }
  }

  quorlan_test::FakeTracker tracker;
  for (auto& [route, answers] : fixtures.routes) tracker.on_sequence(route.first, route.second, std::move(answers));
  if (request_log.is_open()) {
    tracker.on_request([&](const RecordedRequest& request) {
      std::lock_guard lock(log_mutex);
      request_log << log_line(request) << '\n' << std::flush;
    });
  }

  std::cout << tracker.base_url() << std::endl;

  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[1].revents != 0) break;
    if (watched[0].revents != 0) {
      char buffer[4096];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;  // end of input (or a broken descriptor)
    }
  }
  tracker.on_request({});
  ::close(signal_fd);
  return 0;
}
