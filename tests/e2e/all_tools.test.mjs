// Every tool once, through the official MCP client over stdio, against one server
// process and one fake tracker process. Each case names the tracker requests the
// tool must send (the fake answers raw targets only, so a wrong target fails the
// call), the bodies it must post, and the exact text it must return.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readdir, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { connectClient, stdioEnv } from "./helpers.mjs";
import { schemaValidator } from "./schemas.mjs";
import { startTracker, withTimeout } from "./tracker.mjs";

const CALL_TIMEOUT_MS = 15000;

// Fixture builders. `sent` is what the request body must be: a JSON value (member
// order counts) or a function that checks the logged request.
const get = (target, body, extra = {}) => ({ method: "GET", target, body, ...extra });
const post = (target, sent, body = {}) => ({ method: "POST", target, sent, body });
const del = (target) => ({ method: "DELETE", target, body: "" });

const ISSUE_FIELDS = "idReadable,summary,customFields(name,value(login,fullName,presentation,name))";
const SEARCH_FIELDS = `${ISSUE_FIELDS},assignee(fullName,login)`;
const PROJECTS = "/api/admin/projects?fields=id,shortName,name,description,archived,leader(id,login,fullName,email,banned)";
const ATTACHMENTS = "/api/issues/E2E-1/attachments?fields=id,name,url,size,mimeType,created,author(login,fullName)";
const ACTIVITY_FIELDS =
  "id,timestamp,author(login,fullName),category(id),field(name,customField(name))," +
  "added(name,id,localizedName,shortName,text),removed(name,id,localizedName,shortName,text)";
const ARTICLE_FIELDS =
  "id,idReadable,summary,content,updated,created,hasChildren,parentArticle(id,idReadable,summary)," +
  "project(id,shortName,name),tags(id,name),visibility,reporter(login,fullName)";
const ARTICLE_LIST_FIELDS = "id,idReadable,summary,updated,parentArticle(id,idReadable,summary),project(id,shortName,name)";
const USER_FIELDS = "id,login,fullName,email,banned";
const BOARDS = "/api/agiles?fields=id,name";

// The five requests of an issue bundle, in the order they are sent.
function bundle(id, { issue, comments = [], workItems = [], sprints = [], links = [] }) {
  const base = `/api/issues/${id}`;
  return [
    get(`${base}?fields=idReadable,summary,description,customFields(name,value(login,fullName,presentation,name,minutes))`, issue),
    get(`${base}/comments?fields=id,created,updated,text,author(login,fullName)`, comments),
    get(`${base}/timeTracking/workItems?fields=date,duration(minutes,presentation),author(login,fullName),text`, workItems),
    get(`${base}/sprints?fields=id,name,isCurrent,start,finish,archived`, sprints),
    get(`${base}/links?fields=linkType(name,localizedName,sourceToTarget,targetToSource,directed),issues(idReadable,summary,resolved)`, links),
  ];
}

const ANN = { id: "1-1", login: "ann", fullName: "Ann Example", email: "ann@example.test", banned: false };
const ANN_AUTHOR = { login: "ann", fullName: "Ann Example" };
const NO_AUTHOR = { login: "", fullName: "" };
const E2E_PROJECT = { id: "0-1", shortName: "E2E", name: "End to end", description: "Tests", archived: false, leader: ANN };
const PROJECT_LIST = [E2E_PROJECT, { id: "0-2", shortName: "OLD", name: "Old", archived: true }];
const PROJECT_LIST_PRINTED = [E2E_PROJECT, { id: "0-2", shortName: "OLD", name: "Old", description: "", archived: true, leader: null }];
const ARTICLE_PROJECT = { id: "0-1", shortName: "E2E", name: "End to end" };
const ATTACHMENT_LIST = [
  { id: "a-1", name: "log.txt", url: "/api/files/a-1?sign=x1", size: 5, mimeType: "text/plain", created: 1700000000000, author: ANN_AUTHOR },
  { id: "a-2", name: "grüße.txt", url: "/api/files/a-2?sign=x2", size: 8, mimeType: "text/plain", created: 1700000000100 },
];
const DOWNLOAD = "Grüße\n";
const UPLOAD = "hello\n";
const BOARD_LIST = [
  { id: "b-1", name: "Team Board", $type: "Agile" },
  { id: "b-2", name: "Other" },
];
const unsetSprint = (id, name) => ({ id, name, isCurrent: false, start: null, finish: null, archived: false });
const header = (request, name) =>
  Object.entries(request.headers).find(([key]) => key.toLowerCase() === name.toLowerCase())?.[1];

const CASES = [
  {
    tool: "search_issues",
    args: { query: "project: E2E", top: 1, skip: 2 },
    fixtures: [
      get(`/api/issues?fields=${SEARCH_FIELDS}&query=project%3A%20E2E&$top=1&$skip=2`, [
        {
          idReadable: "E2E-1",
          summary: "First",
          assignee: { login: "ann", fullName: "Ann Example" },
          customFields: [{ name: "Priority", value: { name: "Major", $type: "EnumBundleElement" } }],
        },
      ]),
      get("/api/issues/E2E-1/sprints?fields=id,name", [{ id: "s-1", name: "Sprint 1" }]),
    ],
    expected: [
      {
        idReadable: "E2E-1",
        summary: "First",
        description: "",
        customFields: [{ name: "Priority", value: { name: "Major", $type: "EnumBundleElement" } }],
        sprints: [unsetSprint("s-1", "Sprint 1")],
      },
    ],
  },
  {
    tool: "get_issue",
    args: { issue_id: "E2E-2" },
    fixtures: bundle("E2E-2", {
      issue: {
        idReadable: "E2E-2",
        summary: "Second",
        description: "Steps to reproduce",
        resolved: null,
        customFields: [{ name: "Spent time", value: { minutes: 90, presentation: "1h 30m" } }],
      },
      comments: [{ id: "c-1", created: 1700000000000, text: "Seen", author: ANN_AUTHOR }],
      workItems: [{ date: 1700000000000, duration: { minutes: 30, presentation: "30m" }, author: ANN_AUTHOR, text: "triage" }],
      sprints: [{ id: "s-1", name: "Sprint 1", isCurrent: true, start: 1699000000000, finish: 1700500000000, archived: false }],
      links: [
        {
          linkType: { name: "Relates", localizedName: null, sourceToTarget: "relates to", targetToSource: "", directed: false },
          issues: [{ idReadable: "E2E-1", summary: "First", resolved: 1700000000001 }],
        },
      ],
    }),
    expected: {
      issue: {
        idReadable: "E2E-2",
        summary: "Second",
        description: "Steps to reproduce",
        customFields: [{ name: "Spent time", value: { minutes: 90, presentation: "1h 30m" } }],
      },
      comments: [{ id: "c-1", created: 1700000000000, updated: null, text: "Seen", author: ANN_AUTHOR }],
      workItems: [{ date: 1700000000000, duration: { minutes: 30, presentation: "30m" }, author: ANN_AUTHOR, text: "triage" }],
      sprints: [{ id: "s-1", name: "Sprint 1", isCurrent: true, start: 1699000000000, finish: 1700500000000, archived: false }],
      links: [
        {
          linkType: { name: "Relates", sourceToTarget: "relates to", targetToSource: "", directed: false },
          issues: [{ idReadable: "E2E-1", summary: "First", description: "", resolved: 1700000000001, customFields: [] }],
        },
      ],
      warnings: [],
    },
  },
  {
    tool: "create_issue",
    args: { project_short_name: "E2E", summary: " New issue ", description: "Body", issue_type: " Bug ", assignee: "ann" },
    fixtures: [
      get(PROJECTS, PROJECT_LIST),
      post(
        `/api/issues?fields=${ISSUE_FIELDS}`,
        {
          project: { id: "0-1" },
          summary: " New issue ",
          description: "Body",
          customFields: [
            { name: "Type", $type: "SingleEnumIssueCustomField", value: { name: "Bug" } },
            { name: "Assignee", $type: "SingleUserIssueCustomField", value: { login: "ann" } },
          ],
        },
        { idReadable: "E2E-10", summary: " New issue ", customFields: [{ name: "Type", value: { name: "Bug" } }] },
      ),
    ],
    expected: { idReadable: "E2E-10", summary: " New issue ", description: "", customFields: [{ name: "Type", value: { name: "Bug" } }] },
  },
  {
    tool: "update_issue",
    args: { issue_id: "E2E-3", summary: "Renamed", description: "" },
    fixtures: [
      post(`/api/issues/E2E-3?fields=${ISSUE_FIELDS}`, { summary: "Renamed", description: "" }, { idReadable: "E2E-3", summary: "Renamed" }),
    ],
    expected: { idReadable: "E2E-3", summary: "Renamed", description: "", customFields: [] },
  },
  {
    tool: "delete_issue",
    args: { issue_id: "E2E-4" },
    fixtures: [del("/api/issues/E2E-4")],
    expected: { ok: true, deleted_issue_id: "E2E-4" },
  },
  {
    tool: "apply_command",
    args: { issue_id: "E2E-5", command: "State Fixed" },
    fixtures: [post("/api/commands", { query: "State Fixed", issues: [{ idReadable: "E2E-5" }] })],
    expected: { ok: true, issue_id: "E2E-5", command: "State Fixed" },
  },
  {
    tool: "get_issue_activities",
    args: { issue_id: "E2E-1", limit: 2 },
    fixtures: [
      get(`/api/issues/E2E-1/activities?fields=${ACTIVITY_FIELDS}&$top=100&$skip=0`, [
        {
          id: "a-1",
          timestamp: 1700000000000,
          author: ANN_AUTHOR,
          category: { id: "CustomFieldCategory" },
          field: { name: "State", customField: { name: "State" } },
          added: [{ $type: "StateBundleElement", name: "Fixed" }],
          removed: [{ name: "Open" }],
          $type: "CustomFieldActivityItem",
        },
        { id: "a-2", timestamp: 1700000000500, category: { id: "CommentsCategory" }, added: "text", removed: null },
        { id: "a-3" },
      ]),
    ],
    expected: [
      {
        id: "a-1",
        timestamp: 1700000000000,
        author: ANN_AUTHOR,
        category: { id: "CustomFieldCategory" },
        field: { name: "State", customField: { name: "State" } },
        added: [{ $type: "StateBundleElement", name: "Fixed" }],
        removed: [{ name: "Open" }],
      },
      {
        id: "a-2",
        timestamp: 1700000000500,
        author: NO_AUTHOR,
        category: { id: "CommentsCategory" },
        field: null,
        added: "text",
        removed: null,
      },
    ],
  },
  {
    tool: "list_issue_custom_fields",
    args: { issue_id: "E2E-1" },
    fixtures: [
      get("/api/issues/E2E-1?fields=customFields(name,value($type,name,presentation,fullName,login,minutes,text))", {
        customFields: [
          { name: "Assignee", value: { $type: "User", login: "ann", fullName: "Ann Example" } },
          { name: "Due", value: null },
          { name: "Tags", value: [{ name: "a" }, { name: "b" }] },
        ],
        $type: "Issue",
      }),
    ],
    expected: [
      { name: "Assignee", value: { $type: "User", login: "ann", fullName: "Ann Example" } },
      { name: "Due", value: null },
      { name: "Tags", value: [{ name: "a" }, { name: "b" }] },
    ],
  },
  {
    tool: "list_issue_attachments",
    args: { issue_id: "E2E-1" },
    fixtures: [get(ATTACHMENTS, ATTACHMENT_LIST)],
    expected: [ATTACHMENT_LIST[0], { ...ATTACHMENT_LIST[1], author: NO_AUTHOR }],
  },
  {
    tool: "add_issue_attachment",
    args: { issue_id: "E2E-1", content: Buffer.from(UPLOAD).toString("base64"), filename: "notes/hello.txt" },
    fixtures: [
      post(
        ATTACHMENTS,
        (request) => {
          assert.match(header(request, "Content-Type"), /^multipart\/form-data; boundary=/);
          assert.ok(
            request.body.includes(`Content-Disposition: form-data; name="file"; filename="hello.txt"\r\n\r\n${UPLOAD}\r\n--`),
            request.body,
          );
        },
        [{ id: "a-3", name: "hello.txt", url: "/api/files/a-3", size: 6, mimeType: "text/plain", created: 1700000000200, author: ANN_AUTHOR }],
      ),
    ],
    expected: [{ id: "a-3", name: "hello.txt", url: "/api/files/a-3", size: 6, mimeType: "text/plain", created: 1700000000200, author: ANN_AUTHOR }],
    // The upload's temporary directory is gone once the call has answered.
    async check({ tmpDir }) {
      assert.deepEqual(await readdir(tmpDir), []);
    },
  },
  {
    tool: "get_issue_attachment",
    args: { issue_id: "E2E-1", attachment_id: "a-2" },
    fixtures: [
      get(ATTACHMENTS, ATTACHMENT_LIST),
      {
        ...get("/api/files/a-2?sign=x2", DOWNLOAD, { contentType: "text/plain; charset=utf-8" }),
        sent: (request) => assert.equal(header(request, "Accept"), "*/*"),
      },
    ],
    expected: {
      id: "a-2",
      name: "grüße.txt",
      url: "/api/files/a-2?sign=x2",
      size: 8,
      mimeType: "text/plain",
      content_base64: Buffer.from(DOWNLOAD).toString("base64"),
    },
  },
  {
    tool: "delete_issue_attachment",
    args: { issue_id: "E2E-1", attachment_id: "a-1" },
    fixtures: [del("/api/issues/E2E-1/attachments/a-1")],
    expected: { ok: true, issue_id: "E2E-1", attachment_id: "a-1" },
  },
  {
    tool: "list_link_types",
    args: {},
    fixtures: [
      get("/api/issueLinkTypes?fields=name,localizedName,sourceToTarget,targetToSource,directed", [
        { name: "Depend", localizedName: "Depends", sourceToTarget: "depends on", targetToSource: "is required for", directed: true },
        { name: "Relates", localizedName: null, directed: null },
      ]),
    ],
    expected: [
      { name: "Depend", localizedName: "Depends", sourceToTarget: "depends on", targetToSource: "is required for", directed: true },
      { name: "Relates", directed: false },
    ],
  },
  {
    tool: "list_comments",
    args: { issue_id: "E2E-6" },
    fixtures: bundle("E2E-6", {
      issue: { idReadable: "E2E-6", summary: "Sixth" },
      comments: [
        { id: "c-2", created: 1, updated: 2, text: "First comment", author: ANN_AUTHOR },
        { id: "c-3", text: null },
      ],
    }),
    expected: [
      { id: "c-2", created: 1, updated: 2, text: "First comment", author: ANN_AUTHOR },
      { id: "c-3", created: null, updated: null, text: "", author: NO_AUTHOR },
    ],
  },
  {
    tool: "add_comment",
    args: { issue_id: "E2E-1", text: "Looks good" },
    fixtures: [post("/api/issues/E2E-1/comments?fields=id,text", { text: "Looks good" }, { id: "c-9", text: "Looks good" })],
    expected: { ok: true, issue_id: "E2E-1" },
  },
  {
    tool: "list_work_items",
    args: { issue_id: "E2E-1" },
    fixtures: [
      get("/api/issues/E2E-1/timeTracking/workItems?fields=id,date,duration(minutes,presentation),author(login,fullName),text", [
        { id: "w-1", date: 1700000000000, duration: { minutes: 90, presentation: "1h 30m" }, author: ANN_AUTHOR, text: "review" },
        { date: 1700000000001, text: "no id" },
      ]),
    ],
    expected: [
      { id: "w-1", date: 1700000000000, duration: { minutes: 90, presentation: "1h 30m" }, author: ANN_AUTHOR, text: "review" },
      { id: "", date: 1700000000001, duration: { minutes: 0, presentation: "" }, author: NO_AUTHOR, text: "no id" },
    ],
  },
  {
    tool: "add_work_item",
    args: { issue_id: "E2E-1", minutes: 90, description: "review" },
    fixtures: [
      post("/api/issues/E2E-1/timeTracking/workItems?fields=date,duration(minutes),author(login),text", {
        duration: { presentation: "90m" },
        text: "review",
      }),
    ],
    expected: { ok: true, issue_id: "E2E-1", minutes: 90 },
  },
  {
    tool: "delete_work_item",
    args: { issue_id: "E2E-1", work_item_id: "w-1" },
    fixtures: [del("/api/issues/E2E-1/timeTracking/workItems/w-1")],
    expected: { ok: true, deleted_work_item_id: "w-1" },
  },
  {
    tool: "list_projects",
    args: {},
    fixtures: [get(PROJECTS, PROJECT_LIST)],
    expected: PROJECT_LIST_PRINTED,
  },
  {
    tool: "get_project",
    args: { short_name: "E2E" },
    fixtures: [get(PROJECTS, PROJECT_LIST)],
    expected: E2E_PROJECT,
  },
  {
    tool: "list_project_states",
    args: { short_name: "E2E" },
    fixtures: [
      get(PROJECTS, PROJECT_LIST),
      get("/api/admin/projects/0-1/customFields?fields=field(name),bundle(values(name,description,isResolved))", [
        { field: { name: "Priority" }, bundle: { values: [{ name: "Major" }] } },
        {
          field: { name: "State" },
          bundle: {
            values: [
              { name: "Open", description: "New", isResolved: false },
              { name: "Fixed", description: null, isResolved: true },
              { name: "Won't fix" },
            ],
          },
        },
      ]),
    ],
    expected: [
      { name: "Open", description: "New", isResolved: false },
      { name: "Fixed", description: "", isResolved: true },
      { name: "Won't fix", description: "", isResolved: false },
    ],
  },
  {
    tool: "list_project_vcs_processors",
    args: { short_name: "E2E" },
    fixtures: [
      get(PROJECTS, PROJECT_LIST),
      get("/api/admin/projects/0-1?fields=plugins(vcsIntegrationSettings(processors($type,enabled,path,server(url))))", {
        plugins: {
          vcsIntegrationSettings: {
            processors: [
              { $type: "GitHubProcessor", enabled: true, path: "org/repo", server: { url: "https://vcs.example.test" } },
              { $type: "GitLabProcessor", enabled: "true" },
            ],
          },
        },
      }),
    ],
    expected: [
      { $type: "GitHubProcessor", enabled: true, path: "org/repo", serverUrl: "https://vcs.example.test" },
      { $type: "GitLabProcessor", enabled: false, path: "", serverUrl: "" },
    ],
  },
  {
    tool: "list_articles",
    args: { project_short_name: "E2E", query: "tag: x", top: 5 },
    fixtures: [
      get(`/api/articles?fields=${ARTICLE_LIST_FIELDS}&query=project%3A%20%7BE2E%7D%20tag%3A%20x&$top=5`, [
        { id: "137-1", idReadable: "E2E-A-1", summary: "Guide", updated: 1700000000000, project: ARTICLE_PROJECT },
      ]),
    ],
    expected: [
      {
        id: "137-1",
        idReadable: "E2E-A-1",
        summary: "Guide",
        content: "",
        updated: 1700000000000,
        created: 0,
        hasChildren: false,
        parentArticle: null,
        project: ARTICLE_PROJECT,
        tags: [],
        visibility: null,
        reporter: null,
      },
    ],
  },
  {
    tool: "get_article",
    args: { id: "E2E-A-1" },
    fixtures: [
      get(`/api/articles/E2E-A-1?fields=${ARTICLE_FIELDS}`, {
        reporter: ANN_AUTHOR,
        id: "137-1",
        idReadable: "E2E-A-1",
        summary: "Guide",
        content: "# Guide\nText",
        updated: 1700000000000,
        created: 1690000000000,
        hasChildren: true,
        project: ARTICLE_PROJECT,
        tags: [{ id: "t-1", name: "docs" }],
        visibility: { $type: "UnlimitedVisibility" },
      }),
    ],
    expected: {
      id: "137-1",
      idReadable: "E2E-A-1",
      summary: "Guide",
      content: "# Guide\nText",
      updated: 1700000000000,
      created: 1690000000000,
      hasChildren: true,
      parentArticle: null,
      project: ARTICLE_PROJECT,
      tags: [{ id: "t-1", name: "docs" }],
      visibility: { $type: "UnlimitedVisibility" },
      reporter: ANN_AUTHOR,
    },
  },
  {
    tool: "create_article",
    args: { project_short_name: "E2E", summary: "Child", content: "Text", parent_id: "E2E-A-1" },
    fixtures: [
      get(PROJECTS, PROJECT_LIST),
      post(
        `/api/articles?fields=${ARTICLE_FIELDS}`,
        { project: { id: "0-1" }, summary: "Child", content: "Text", parentArticle: { id: "E2E-A-1" } },
        {
          id: "137-2",
          idReadable: "E2E-A-2",
          summary: "Child",
          content: "Text",
          parentArticle: { id: "137-1", idReadable: "E2E-A-1", summary: "Guide" },
        },
      ),
    ],
    expected: {
      id: "137-2",
      idReadable: "E2E-A-2",
      summary: "Child",
      content: "Text",
      updated: 0,
      created: 0,
      hasChildren: false,
      parentArticle: { id: "137-1", idReadable: "E2E-A-1", summary: "Guide" },
      project: null,
      tags: [],
      visibility: null,
      reporter: null,
    },
  },
  {
    tool: "update_article",
    args: { id: "E2E-A-2", content: "New text" },
    fixtures: [
      post(`/api/articles/E2E-A-2?fields=${ARTICLE_FIELDS}`, { content: "New text" }, { id: "137-2", idReadable: "E2E-A-2", content: "New text" }),
    ],
    expected: {
      id: "137-2",
      idReadable: "E2E-A-2",
      summary: "",
      content: "New text",
      updated: 0,
      created: 0,
      hasChildren: false,
      parentArticle: null,
      project: null,
      tags: [],
      visibility: null,
      reporter: null,
    },
  },
  {
    tool: "delete_article",
    args: { id: "E2E-A-3" },
    fixtures: [del("/api/articles/E2E-A-3")],
    expected: { ok: true, deleted_article_id: "E2E-A-3" },
  },
  {
    tool: "list_boards",
    args: {},
    fixtures: [get(BOARDS, BOARD_LIST)],
    expected: [
      { id: "b-1", name: "Team Board" },
      { id: "b-2", name: "Other" },
    ],
  },
  {
    tool: "list_sprints",
    args: { board_name: "Other" },
    fixtures: [
      get(BOARDS, BOARD_LIST),
      get("/api/agiles/b-2/sprints?fields=id,name,isCurrent,start,finish&$top=100&$skip=0", [
        { id: "s-7", name: "Sprint 7", isCurrent: true, start: 1, finish: 2 },
        { id: "s-8", name: "Sprint 8" },
      ]),
    ],
    expected: [{ id: "s-7", name: "Sprint 7", isCurrent: true, start: 1, finish: 2, archived: false }, unsetSprint("s-8", "Sprint 8")],
  },
  {
    tool: "set_issue_sprint",
    args: { issue_id: "E2E-1", board_name: "Team Board", sprint_name: "Sprint 7" },
    fixtures: [post("/api/commands", { query: "Board {Team Board} {Sprint 7}", issues: [{ idReadable: "E2E-1" }] })],
    expected: { ok: true, issue_id: "E2E-1", board: "Team Board", sprint: "Sprint 7" },
  },
  {
    tool: "get_current_user",
    args: {},
    fixtures: [get(`/api/users/me?fields=${USER_FIELDS}`, { $type: "Me", ...ANN })],
    expected: ANN,
  },
  {
    tool: "list_users",
    args: { query: "ann e", top: 5 },
    fixtures: [get(`/api/users?fields=${USER_FIELDS}&$top=5&query=ann%20e`, [ANN, { id: "1-2", login: "eve", banned: true }])],
    expected: [ANN, { id: "1-2", login: "eve", fullName: "", email: "", banned: true }],
  },
  {
    tool: "get_user",
    args: { login: "bob@corp" },
    fixtures: [get(`/api/users/bob%40corp?fields=${USER_FIELDS}`, { id: "1-3", login: "bob@corp", fullName: null })],
    expected: { id: "1-3", login: "bob@corp", fullName: "", email: "", banned: false },
  },
];

// One fixture per method and target; cases that share one must agree on the answer.
function trackerFixtures(cases) {
  const byRoute = new Map();
  for (const { fixtures } of cases) {
    for (const { sent, ...fixture } of fixtures) {
      const route = `${fixture.method} ${fixture.target}`;
      const known = byRoute.get(route);
      if (known && JSON.stringify(known) !== JSON.stringify(fixture)) throw new Error(`conflicting answers for ${route}`);
      byRoute.set(route, fixture);
    }
  }
  return [...byRoute.values()];
}

describe("every tool over stdio against the fake tracker", () => {
  let tracker;
  let client;
  let tmpDir;

  before(async () => {
    tmpDir = await mkdtemp(path.join(os.tmpdir(), "qn-all-tools-"));
    tracker = await startTracker(trackerFixtures(CASES));
    const env = await stdioEnv({ QUORLAN_BASE_URL: `${tracker.baseUrl}/`, TMPDIR: tmpDir });
    ({ client } = await withTimeout(connectClient(env), 10000, "server start"));
  });

  after(async () => {
    await client?.close();
    await tracker?.stop();
    if (tmpDir) await rm(tmpDir, { recursive: true, force: true });
  });

  test("the cases cover every listed tool, with arguments that fit its schema", async () => {
    const { tools } = await withTimeout(client.listTools(), CALL_TIMEOUT_MS, "tools/list");
    assert.deepEqual(CASES.map((c) => c.tool).sort(), tools.map((t) => t.name).sort());
    const ajv = schemaValidator();
    for (const { name, inputSchema } of tools) {
      const validate = ajv.compile(inputSchema);
      const { args } = CASES.find((c) => c.tool === name);
      assert.equal(validate(args), true, `${name}: ${ajv.errorsText(validate.errors)}`);
    }
  });

  for (const { tool, args, fixtures, expected, check } of CASES) {
    test(tool, { timeout: CALL_TIMEOUT_MS }, async () => {
      const seen = (await tracker.requests()).length;
      const result = await withTimeout(client.callTool({ name: tool, arguments: args }), CALL_TIMEOUT_MS, tool);

      assert.equal(result.isError, false);
      assert.equal(result.content.length, 1);
      assert.equal(result.content[0].type, "text");
      const { text } = result.content[0];
      assert.doesNotThrow(() => JSON.parse(text), text);
      assert.equal(text, JSON.stringify(expected, null, 2));

      const requests = (await tracker.requests()).slice(seen);
      assert.deepEqual(
        requests.map((r) => `${r.method} ${r.target}`),
        fixtures.map((f) => `${f.method} ${f.target}`),
      );
      requests.forEach((request, i) => {
        assert.equal(header(request, "Authorization"), "Bearer test-token");
        const { sent } = fixtures[i];
        if (typeof sent === "function") sent(request);
        else if (sent !== undefined) assert.equal(JSON.stringify(JSON.parse(request.body)), JSON.stringify(sent));
      });
      await check?.({ tmpDir });
    });
  }
});
