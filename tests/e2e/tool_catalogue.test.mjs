// The tool catalogue as the official MCP client sees it: tools/list, the tool
// records, and their input schemas checked by an independent draft 2020-12 validator.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { connectClient, stdioEnv } from "./helpers.mjs";
import { DRAFT_2020_12, schemaValidator } from "./schemas.mjs";
import { withTimeout } from "./tracker.mjs";

// In byte order of the names: a prefix sorts first, "_" before lower-case letters.
const TOOL_NAMES = [
  "add_comment",
  "add_issue_attachment",
  "add_work_item",
  "apply_command",
  "create_article",
  "create_issue",
  "delete_article",
  "delete_issue",
  "delete_issue_attachment",
  "delete_work_item",
  "get_article",
  "get_current_user",
  "get_issue",
  "get_issue_activities",
  "get_issue_attachment",
  "get_project",
  "get_user",
  "list_articles",
  "list_boards",
  "list_comments",
  "list_issue_attachments",
  "list_issue_custom_fields",
  "list_link_types",
  "list_project_states",
  "list_project_vcs_processors",
  "list_projects",
  "list_sprints",
  "list_users",
  "list_work_items",
  "search_issues",
  "set_issue_sprint",
  "update_article",
  "update_issue",
];

const ISSUE_ID_DESCRIPTION = "Issue ID, either the readable ID (e.g. `PROJ-123`) or the database ID.";

// Whole records, compared with their member order.
const EXACT = [
  {
    what: "the list_boards tool record",
    pick: (tools) => tools.find((t) => t.name === "list_boards"),
    expected: {
      name: "list_boards",
      description: "List agile boards (id and name).",
      inputSchema: { type: "object", title: "NoArgs", $schema: DRAFT_2020_12 },
    },
  },
  {
    what: "the get_user input schema",
    pick: (tools) => tools.find((t) => t.name === "get_user").inputSchema,
    expected: {
      type: "object",
      properties: { login: { type: "string", description: "User login to look up." } },
      required: ["login"],
      title: "GetUserArgs",
      $schema: DRAFT_2020_12,
    },
  },
  {
    what: "the get_issue_activities input schema",
    pick: (tools) => tools.find((t) => t.name === "get_issue_activities").inputSchema,
    expected: {
      type: "object",
      properties: {
        issue_id: { type: "string", description: ISSUE_ID_DESCRIPTION },
        limit: {
          type: ["integer", "null"],
          format: "uint32",
          minimum: 0,
          description: "Maximum number of activity entries to return.",
          default: null,
        },
      },
      required: ["issue_id"],
      title: "ActivitiesArgs",
      $schema: DRAFT_2020_12,
    },
  },
  {
    what: "the minutes field of add_work_item",
    pick: (tools) => tools.find((t) => t.name === "add_work_item").inputSchema.properties.minutes,
    expected: {
      type: "integer",
      format: "uint32",
      minimum: 0,
      description: "Duration of the work in minutes (must be positive).",
    },
  },
];

// Tools that share an argument type publish the same schema.
const SHARED = [
  ["list_issue_custom_fields", "list_issue_attachments"],
  ["get_issue_attachment", "delete_issue_attachment"],
  ["get_project", "list_project_states", "list_project_vcs_processors"],
  ["get_article", "delete_article"],
  ["list_link_types", "list_projects", "list_boards", "get_current_user"],
];

// Arguments checked against a tool's published schema.
const SAMPLES = [
  { tool: "get_issue", args: { issue_id: "PROJ-1" }, valid: true },
  { tool: "get_issue", args: { issue_id: "" }, valid: true },
  { tool: "get_issue", args: {}, valid: false },
  { tool: "get_issue", args: { issue_id: 7 }, valid: false },
  { tool: "get_issue", args: { issue_id: null }, valid: false },
  { tool: "search_issues", args: {}, valid: true },
  { tool: "search_issues", args: { top: null }, valid: true },
  { tool: "search_issues", args: { query: "#Unresolved", top: 0, skip: 4294967295 }, valid: true },
  { tool: "search_issues", args: { top: -1 }, valid: false },
  { tool: "search_issues", args: { top: 4294967296 }, valid: false },
  { tool: "search_issues", args: { top: 1.5 }, valid: false },
  { tool: "search_issues", args: { top: "5" }, valid: false },
  { tool: "search_issues", args: { unknown: true }, valid: true },
  { tool: "add_work_item", args: { issue_id: "P-1", minutes: 90, description: "review" }, valid: true },
  { tool: "add_work_item", args: { issue_id: "P-1", description: "review" }, valid: false },
  { tool: "add_work_item", args: { issue_id: "P-1", minutes: null, description: "review" }, valid: false },
  { tool: "add_issue_attachment", args: { issue_id: "P-1", content: "aGk=", filename: null }, valid: true },
  { tool: "list_boards", args: {}, valid: true },
  { tool: "list_boards", args: { extra: [1, 2] }, valid: true },
];

describe("tool catalogue", () => {
  let client;
  let rawAnswers;

  before(async () => {
    let transport;
    ({ client, transport } = await withTimeout(connectClient(await stdioEnv()), 10000, "server start"));
    // Keep every message the server sends, as received, before the client's own parsing.
    const deliver = transport.onmessage;
    rawAnswers = [];
    transport.onmessage = (message, extra) => {
      rawAnswers.push(message);
      deliver?.(message, extra);
    };
  });

  after(async () => {
    await client?.close();
  });

  const listTools = (params) => withTimeout(client.listTools(params), 10000, "tools/list");

  async function rawListResult() {
    const before = rawAnswers.length;
    await listTools();
    const answer = rawAnswers.slice(before).find((m) => m.result && "tools" in m.result);
    assert.ok(answer, "tools/list answer not seen on the wire");
    return answer.result;
  }

  test("tools/list answers the 33 tools in byte order, each with name, description and inputSchema only", async () => {
    const listed = await listTools();
    assert.deepEqual(
      listed.tools.map((t) => t.name),
      TOOL_NAMES,
    );
    assert.equal(listed.nextCursor, undefined);

    const raw = await rawListResult();
    assert.deepEqual(Object.keys(raw), ["tools"]);
    for (const tool of raw.tools) {
      assert.deepEqual(Object.keys(tool), ["name", "description", "inputSchema"], tool.name);
      assert.equal(typeof tool.description, "string");
      assert.notEqual(tool.description, "", tool.name);
    }

    // A cursor is accepted and changes nothing.
    const again = await listTools({ cursor: "page-2" });
    assert.deepEqual(again.tools, listed.tools);
    assert.equal(again.nextCursor, undefined);
  });

  test("every input schema is a draft 2020-12 object schema that compiles", async () => {
    const { tools } = await rawListResult();
    const ajv = schemaValidator();
    for (const { name, inputSchema: schema } of tools) {
      assert.equal(ajv.validateSchema(schema), true, `${name}: ${ajv.errorsText(ajv.errors)}`);
      assert.doesNotThrow(() => ajv.compile(schema), name);

      const order = ["type", "properties", "required", "title", "$schema"].filter((key) => key in schema);
      assert.deepEqual(Object.keys(schema), order, name);
      assert.equal(schema.type, "object", name);
      assert.equal(schema.$schema, DRAFT_2020_12, name);
      assert.match(schema.title, /^[A-Z][A-Za-z]*Args$/, name);
      for (const required of schema.required ?? []) {
        assert.ok(required in schema.properties, `${name}: required ${required} is not a property`);
      }
    }
  });

  test("records and schemas come out member for member", async () => {
    const { tools } = await rawListResult();
    for (const { what, pick, expected } of EXACT) {
      // Compared as text so that member order counts.
      assert.equal(JSON.stringify(pick(tools)), JSON.stringify(expected), what);
    }
    const byName = new Map(tools.map((t) => [t.name, t.inputSchema]));
    for (const group of SHARED) {
      for (const name of group.slice(1)) {
        assert.equal(JSON.stringify(byName.get(name)), JSON.stringify(byName.get(group[0])), `${group[0]} vs ${name}`);
      }
    }
  });

  test("sample arguments validate against the published schemas as the tools read them", async () => {
    const { tools } = await rawListResult();
    const ajv = schemaValidator();
    const validators = new Map(tools.map((t) => [t.name, ajv.compile(t.inputSchema)]));
    for (const { tool, args, valid } of SAMPLES) {
      const validate = validators.get(tool);
      assert.equal(validate(args), valid, `${tool} ${JSON.stringify(args)}: ${ajv.errorsText(validate.errors)}`);
    }
  });
});
