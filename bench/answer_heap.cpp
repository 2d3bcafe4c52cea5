// Heap bytes a tool call holds for a large tracker answer, as a multiple of the
// answer's body: the peak of each step from the body to the framed answer (decoding,
// printing the result, the CallToolResult, the answer's framed text), for a few answer
// shapes. It counts live bytes through operator new and delete.
//
//   cmake --build build --target bench-answer-heap && build/bench-answer-heap
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "mcp/jsonrpc.hpp"
#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"
#include "server/tool_route.hpp"
#include "tools/tool_result.hpp"

namespace {

std::size_t g_live = 0;
std::size_t g_peak = 0;

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live += malloc_usable_size(p);
  if (g_live > g_peak) g_peak = g_live;
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

namespace json = quorlan_mcp::json;
constexpr std::size_t kMiB = 1024 * 1024;

// The peak of live bytes over `step`, above what lived before it, and what lives after.
struct Step {
  std::size_t peak = 0;
  std::size_t after = 0;
};

template <class F>
Step measure(std::size_t base, F step) {
  g_peak = g_live;
  step();
  return {g_peak - base, g_live - base};
}

// One call's way from the body to the framed answer, each step as the service runs it.
template <class T>
void run(const char* name, std::string body) {
  const std::size_t base = g_live - body.capacity();
  const double b = static_cast<double>(body.size());
  std::optional<T> value;
  const Step decoded = measure(base, [&] {
    auto read = quorlan_client::decode_response<T>("http://127.0.0.1/x", body);
    if (!read) std::abort();
    value.emplace(std::move(*read));
    std::string().swap(body);
  });
  std::optional<quorlan_mcp::tools::ToolText> text;
  const Step printed = measure(base, [&] {
    auto result = quorlan_mcp::tools::print_result(std::move(*value));
    value.reset();
    std::string out = result->take();
    text.emplace(std::move(out));
  });
  json::Value message;
  const Step wrapped = measure(base, [&] {
    message = quorlan_mcp::mcp::result_message(json::Value(1), quorlan_mcp::server::call_tool_result(text->take()));
    text.reset();
  });
  std::string framed;
  const Step written = measure(base, [&] {
    constexpr std::string_view before = "event: message\ndata: ", after = "\n\n";
    framed.reserve(before.size() + json::compact_size(message) + after.size());
    framed += before;
    json::append_compact(framed, message);
    framed += after;
    message = json::Value();
  });
  std::printf("| %s | %.1f MiB | %.2f | %.2f | %.2f | %.2f | %.2f |\n", name, b / kMiB, decoded.peak / b,
              printed.peak / b, wrapped.peak / b, written.peak / b, written.after / b);
}

std::string user_with_name(std::size_t bytes, char filler) {
  return R"({"id":"1-1","login":"big","fullName":")" + std::string(bytes, filler) +
         R"(","email":"big@example.com","banned":false})";
}

std::string quoted_name(std::size_t bytes) {
  std::string name;
  for (std::size_t i = 0; i < bytes / 2; ++i) name += "\\\"";
  return R"({"id":"1-1","login":"big","fullName":")" + name + R"(","email":"","banned":false})";
}

std::string issue_list(std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"idReadable":"P-)" + std::to_string(i) +
           R"(","summary":"a short summary","description":"a description of some length, as they come",)"
           R"("customFields":[{"name":"State","value":{"name":"Open"}},{"name":"Priority","value":{"name":"Normal"}},)"
           R"({"name":"Assignee","value":null}]})";
  }
  return out + "]";
}

std::string comment_list(std::size_t bytes) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":"4-)" + std::to_string(i) + R"(","created":1700000000000,"updated":null,"text":")" +
           std::string(1000, 'c') + R"(","author":{"login":"a","fullName":"A B"}})";
  }
  return out + "]";
}

}  // namespace

int main() {
  std::printf("| answer | body | decoding | printing | result | framing | framed |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  run<quorlan_client::User>("user, 8 MiB fullName", user_with_name(8 * kMiB, 'n'));
  run<quorlan_client::User>("user, 1 MiB fullName", user_with_name(1 * kMiB, 'n'));
  run<quorlan_client::User>("user, fullName of quotes", quoted_name(8 * kMiB));
  run<std::vector<quorlan_client::Issue>>("issues, small", issue_list(8 * kMiB));
  run<std::vector<quorlan_client::IssueComment>>("comments of 1 KB", comment_list(8 * kMiB));
  return 0;
}
