#pragma once
// A project list served by the fake tracker, and the printed form of its projects.
#include <string>
#include <string_view>

#include "fakes/tool_harness.hpp"

namespace quorlan_test {

inline constexpr std::string_view kProjectsTarget =
    "/api/admin/projects?fields=id,shortName,name,description,archived,leader(id,login,fullName,email,banned)";

// Two projects share the short name PROJ; the id of "S P" needs encoding.
inline void serve_projects(ToolHarness& h) {
  h.tracker.on("GET", std::string(kProjectsTarget), FakeAnswer::json(R"([
    {"id":"0-1","shortName":"PROJ","name":"Project","description":null,"archived":true,
     "leader":{"id":"1-1","login":"jdoe","fullName":"Jane Doe","email":null,"$type":"User"}},
    {"id":"0-2","shortName":"PROJ","name":"Duplicate","leader":null},
    {"id":"0/3 x","shortName":"S P"}
  ])"));
}

inline const std::string kProjOutput = R"({
  "id": "0-1",
  "shortName": "PROJ",
  "name": "Project",
  "description": "",
  "archived": true,
  "leader": {
    "id": "1-1",
    "login": "jdoe",
    "fullName": "Jane Doe",
    "email": "",
    "banned": false
  }
})";

inline const std::string kDupOutput = R"({
  "id": "0-2",
  "shortName": "PROJ",
  "name": "Duplicate",
  "description": "",
  "archived": false,
  "leader": null
})";

inline const std::string kSpacedOutput = R"({
  "id": "0/3 x",
  "shortName": "S P",
  "name": "",
  "description": "",
  "archived": false,
  "leader": null
})";

// Every line of `text` indented by `spaces`.
inline std::string indent(const std::string& text, std::size_t spaces) {
  const std::string pad(spaces, ' ');
  std::string out = pad;
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

}  // namespace quorlan_test
