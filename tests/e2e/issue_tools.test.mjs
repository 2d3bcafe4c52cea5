// search_issues and get_issue through the real binary, driven by the official MCP
// client over stdio, against the fake tracker running as its own process.
import { test } from "node:test";
import assert from "node:assert/strict";

import { McpError } from "@modelcontextprotocol/sdk/types.js";

import { connectClient, stdioEnv } from "./helpers.mjs";
import { startTracker } from "./tracker.mjs";

// A server connected to a fake tracker with `fixtures`; `body` runs with both.
async function withServer(fixtures, body, extraEnv = {}) {
  const tracker = await startTracker(fixtures);
  const { client, transport } = await connectClient(
    await stdioEnv({ QUORLAN_BASE_URL: `${tracker.baseUrl}/`, ...extraEnv }),
  );
  let stderr = "";
  transport.stderr?.setEncoding("utf8");
  transport.stderr?.on("data", (chunk) => {
    stderr += chunk;
  });
  try {
    await body({ client, tracker, stderr: () => stderr });
  } finally {
    await client.close();
    await tracker.stop();
  }
}

function textOf(result) {
  assert.equal(result.isError ?? false, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

const SEARCH =
  "/api/issues?fields=idReadable,summary,customFields(name,value(login,fullName,presentation,name))," +
  "assignee(fullName,login)&query=project%3A%20E2E%20%23Unresolved&$top=2";
const sprintsOf = (id) => `/api/issues/${id}/sprints?fields=id,name`;

test("search_issues completes each issue with its sprints and goes on past a failed one", async () => {
  const fixtures = [
    {
      method: "GET",
      target: SEARCH,
      body: [
        { idReadable: "E2E-1", summary: "First", assignee: { login: "ann" }, customFields: [] },
        { idReadable: "E2E-2", summary: "Zweite Ä", customFields: [{ name: "Priority", value: { name: "Major" } }] },
      ],
    },
    { method: "GET", target: sprintsOf("E2E-1"), body: [{ id: "1-1", name: "Sprint 1", isCurrent: true }] },
    { method: "GET", target: sprintsOf("E2E-2"), status: 404, body: { error: "no sprints" } },
  ];
  await withServer(
    fixtures,
    async ({ client, tracker, stderr }) => {
      const result = await client.callTool({
        name: "search_issues",
        arguments: { query: "project: E2E #Unresolved", top: 2 },
      });
      assert.equal(
        textOf(result),
        `[
  {
    "idReadable": "E2E-1",
    "summary": "First",
    "description": "",
    "customFields": [],
    "sprints": [
      {
        "id": "1-1",
        "name": "Sprint 1",
        "isCurrent": true,
        "start": null,
        "finish": null,
        "archived": false
      }
    ]
  },
  {
    "idReadable": "E2E-2",
    "summary": "Zweite Ä",
    "description": "",
    "customFields": [
      {
        "name": "Priority",
        "value": {
          "name": "Major"
        }
      }
    ]
  }
]`,
      );

      const requests = await tracker.requests();
      assert.deepEqual(
        requests.map((r) => `${r.method} ${r.target}`),
        [`GET ${SEARCH}`, `GET ${sprintsOf("E2E-1")}`, `GET ${sprintsOf("E2E-2")}`],
      );
      for (const request of requests) {
        assert.equal(request.headers.Authorization ?? request.headers.authorization, "Bearer test-token");
      }
      // Standard error is a separate pipe: give its line a moment to arrive.
      const warning = new RegExp(
        ` WARN quorlan_client::api: could not fetch sprints for issue; continuing issue=E2E-2 ` +
          `error=HTTP 404 from ${tracker.baseUrl}/api/issues/E2E-2/sprints\\?fields=id,name: \\{"error":"no sprints"\\}`,
      );
      for (let waited = 0; !warning.test(stderr()) && waited < 5000; waited += 20) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.match(stderr(), warning);
    },
    { QN_MCP_LOG: "quorlan_client::api=warn" },
  );
});

const bundle = (id) => {
  const base = `/api/issues/${id}`;
  return {
    issue: `${base}?fields=idReadable,summary,description,customFields(name,value(login,fullName,presentation,name,minutes))`,
    comments: `${base}/comments?fields=id,created,updated,text,author(login,fullName)`,
    workItems: `${base}/timeTracking/workItems?fields=date,duration(minutes,presentation),author(login,fullName),text`,
    sprints: `${base}/sprints?fields=id,name,isCurrent,start,finish,archived`,
    links: `${base}/links?fields=linkType(name,localizedName,sourceToTarget,targetToSource,directed),issues(idReadable,summary,resolved)`,
  };
};

test("get_issue returns the issue document with a warning for each part that failed", async () => {
  const t = bundle("E2E-1");
  const fixtures = [
    { method: "GET", target: t.issue, body: { idReadable: "E2E-1", summary: "First", description: null } },
    { method: "GET", target: t.comments, status: 500, body: "down", contentType: "text/plain" },
    {
      method: "GET",
      target: t.workItems,
      body: [{ date: 1700000000000, duration: { minutes: 90, presentation: "1h 30m" }, author: { login: "ann" }, text: "w" }],
    },
    { method: "GET", target: t.sprints, body: [] },
    { method: "GET", target: t.links, body: [{ linkType: { name: "Relates", directed: false }, issues: [] }] },
  ];
  await withServer(fixtures, async ({ client, tracker }) => {
    const result = await client.callTool({ name: "get_issue", arguments: { issue_id: "E2E-1" } });
    assert.equal(
      textOf(result),
      `{
  "issue": {
    "idReadable": "E2E-1",
    "summary": "First",
    "description": "",
    "customFields": []
  },
  "comments": [],
  "workItems": [
    {
      "date": 1700000000000,
      "duration": {
        "minutes": 90,
        "presentation": "1h 30m"
      },
      "author": {
        "login": "ann",
        "fullName": ""
      },
      "text": "w"
    }
  ],
  "sprints": [],
  "links": [
    {
      "linkType": {
        "name": "Relates",
        "directed": false
      },
      "issues": []
    }
  ],
  "warnings": [
    "comments: HTTP 500 from ${tracker.baseUrl}${t.comments}: down"
  ]
}`,
    );
    // The failed comments request was tried three times; the other parts once.
    const targets = (await tracker.requests()).map((r) => r.target);
    assert.deepEqual(targets, [t.issue, t.comments, t.comments, t.comments, t.workItems, t.sprints, t.links]);
  });
});

test("get_issue on an unknown issue answers the tracker's error as -32603", async () => {
  await withServer([], async ({ client, tracker }) => {
    await assert.rejects(
      () => client.callTool({ name: "get_issue", arguments: { issue_id: "NO 1" } }),
      (error) => {
        assert.ok(error instanceof McpError, String(error));
        assert.equal(error.code, -32603);
        assert.equal(
          error.message,
          `MCP error -32603: HTTP 404 from ${tracker.baseUrl}${bundle("NO%201").issue}: ` +
            `{"error":"Not Found","error_description":"no fixture"}`,
        );
        return true;
      },
    );
    assert.equal((await tracker.requests()).length, 1);
  });
});
