// Drives `halcyte mcp` through the MCP SDK's stdio client, which validates
// every reply against the protocol's schemas. The automation API is a small
// loopback server here that answers the trace route.
//
// HALCYTE_EXECUTABLE names the halcyte binary. A missing SDK fails the test.

import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

async function loadSDK() {
  try {
    const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
    const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
    return { Client, StdioClientTransport };
  } catch (error) {
    throw new Error(`the MCP SDK is not installed in testing/mcp-client; run scripts/install-deps (${error.message})`);
  }
}

const session = "6F1C2B8E-0000-4000-8000-00000000A001";
const events = [
  { id: "e1", timestamp: 10.5, method: "GET", url: "https://example.com/", hostname: "example.com", statusCode: 200, duration: 12 },
  { id: "e2", timestamp: 11, method: "POST", url: "https://api.example.com/x", hostname: "api.example.com", statusCode: 201, duration: 7 },
];

function startAPI() {
  const server = http.createServer((request, response) => {
    response.setHeader("Content-Type", "application/json");
    if (request.method === "GET" && request.url.startsWith(`/sessions/${session}/trace`)) {
      response.end(JSON.stringify({ count: events.length, events }));
    } else {
      response.statusCode = 404;
      response.end(JSON.stringify({ error: "Not found" }));
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function connect(api, extraArgs) {
  const { Client, StdioClientTransport } = await loadSDK();
  const executable = process.env.HALCYTE_EXECUTABLE;
  assert.ok(executable && fs.existsSync(executable), `HALCYTE_EXECUTABLE (${executable}) must name the halcyte binary`);
  const config = fs.mkdtempSync(path.join(os.tmpdir(), "hx-mcp-"));
  const transport = new StdioClientTransport({
    command: executable,
    args: ["mcp", "--api-url", `http://127.0.0.1:${api.address().port}`, ...extraArgs],
    env: { ...process.env, XDG_CONFIG_HOME: config, DISPLAY: "" },
    stderr: "pipe",
  });
  let errors = "";
  transport.stderr.on("data", (chunk) => (errors += chunk));
  const client = new Client({ name: "halcyte-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, errors: () => errors, cleanup: () => fs.rmSync(config, { recursive: true, force: true }) };
}

test("initialises, lists, calls, pings and closes through the SDK", async () => {
  const api = await startAPI();
  try {
    const { client, errors, cleanup } = await connect(api, []);
    assert.deepEqual(client.getServerVersion(), { name: "halcyte", version: "1.0.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });

    const { tools } = await client.listTools();
    assert.equal(tools.length, 18);
    assert.equal(tools[0].name, "halcyte_list_profiles");
    assert.ok(!tools.some((tool) => tool.name === "vm_exec"));

    const trace = await client.callTool({ name: "halcyte_trace_hostnames", arguments: { sessionId: session } });
    assert.equal(trace.isError, undefined);
    assert.equal(trace.content[0].text, "2 unique hostnames:\n1 requests \u2014 api.example.com\n1 requests \u2014 example.com");

    const unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
    assert.equal(unknown.isError, true);
    assert.equal(unknown.content[0].text, "Error: Unknown tool: no_such_tool");

    assert.deepEqual(await client.ping(), {});
    await client.close();
    cleanup();
    assert.equal(errors(), "");
  } finally {
    api.close();
  }
});

test("lists the debug tools with --debug", async () => {
  const api = await startAPI();
  try {
    const { client, errors, cleanup } = await connect(api, ["--debug"]);
    const { tools } = await client.listTools();
    assert.equal(tools.length, 27);
    assert.deepEqual(
      tools.slice(14, 23).map((tool) => tool.name),
      ["vm_exec", "vm_read_file", "vm_write_file", "vm_processes", "vm_network", "app_health", "app_state", "app_sessions", "app_profiles"],
    );
    await client.close();
    cleanup();
    assert.equal(errors(), "");
  } finally {
    api.close();
  }
});

test("without the application, the tools say why at once", async () => {
  // A port that was just free: nothing listens there, so every connection is refused.
  const api = await startAPI();
  const { port } = api.address();
  await new Promise((resolve) => api.close(resolve));
  const { client, errors, cleanup } = await connect({ address: () => ({ port }) }, []);
  const hint = "\nStart Halcyte and turn on Automation in its Settings.";
  const cases = [
    ["halcyte_list_profiles", {}, "Error: Connect failed" + hint],
    ["halcyte_list_sessions", {}, "Error: Connect failed" + hint],
    ["halcyte_navigate", { sessionId: session, url: "https://example.org/" }, "Error: Connect failed" + hint],
    ["halcyte_open_session", {}, "Error: No profiles configured. Open Halcyte and create a profile first."],
  ];
  for (const [name, args, text] of cases) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, true, name);
    assert.equal(result.content[0].text, text, name);
  }
  await client.close();
  cleanup();
  assert.equal(errors(), "");
});
