// `halcyte mcp` end to end against a real browser: the browser harness runs
// the automation server with its sessions in a headless Chromium, pages come
// from a loopback server here, and the MCP SDK's client drives the command.
// puppeteer-core then reaches the same browser through the DevTools proxy.
// Nothing leaves the machine.
//
// HALCYTE_EXECUTABLE names the halcyte binary, HALCYTE_BROWSER_HARNESS the
// harness; a missing Chromium, SDK or puppeteer-core fails the test.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const INSTALL = "run scripts/install-deps";

async function load(name, what) {
  try {
    return await import(name);
  } catch (error) {
    throw new Error(`${what} is not installed in testing/mcp-client; ${INSTALL} (${error.message})`);
  }
}

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {}
  }
  throw new Error(`Chromium is missing; ${INSTALL}`);
}

// Resolves with the first line matching `pattern` (its match), rejects at the deadline.
function lineWatcher(stream) {
  let buffer = "";
  const lines = [];
  const waiters = [];
  stream.setEncoding("utf8");
  stream.on("data", (chunk) => {
    buffer += chunk;
    for (let at = buffer.indexOf("\n"); at >= 0; at = buffer.indexOf("\n")) {
      lines.push(buffer.slice(0, at));
      buffer = buffer.slice(at + 1);
    }
    for (const waiter of [...waiters]) waiter();
  });
  return {
    lines,
    waitFor(pattern, ms, what) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const line = lines.find((l) => pattern.test(l));
          if (!line) return false;
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(check), 1);
          resolve(line.match(pattern));
          return true;
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          reject(new Error(`no ${what} within ${ms} ms; harness said: ${lines.join(" | ")}`));
        }, ms);
        waiters.push(check);
        check();
      });
    },
  };
}

const pages = {
  "/": `<!doctype html><html><head><title>Harness Page</title></head><body>
    <nav><a href="/second">Second page</a> <a href="other?x=1">${"L".repeat(300)}</a></nav>
    <input id="name"><button id="go" onclick="document.getElementById('out').textContent = 'Hello ' + document.getElementById('name').value">Go</button>
    <p id="out"></p></body></html>`,
  "/second": `<!doctype html><html><head><title>Second</title></head><body><main>The second page</main></body></html>`,
};

function startPages() {
  const server = http.createServer((request, response) => {
    const page = pages[request.url];
    response.statusCode = page ? 200 : 404;
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.end(page ?? "not found");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function startHarness(chromium) {
  const executable = process.env.HALCYTE_BROWSER_HARNESS;
  assert.ok(executable && fs.existsSync(executable), `HALCYTE_BROWSER_HARNESS (${executable}) must name the harness`);
  const child = spawn(executable, [chromium], { stdio: ["pipe", "pipe", "pipe"] });
  let errors = "";
  child.stderr.on("data", (chunk) => (errors += chunk));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return {
    child,
    output: lineWatcher(child.stdout),
    errors: () => errors,
    // The end of its input ends it (and its browser); a harness that hangs is killed.
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 15000);
      await exited;
      clearTimeout(timer);
    },
  };
}

function pngSize(base64) {
  const bytes = Buffer.from(base64, "base64");
  assert.equal(bytes.subarray(0, 8).toString("hex"), "89504e470d0a1a0a", "a PNG signature");
  assert.equal(bytes.subarray(12, 16).toString("ascii"), "IHDR");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), bytes };
}

test("drives a headless Chromium through halcyte mcp and the DevTools proxy", { timeout: 240000 }, async () => {
  const chromium = findChromium();
  const { Client } = await load("@modelcontextprotocol/sdk/client/index.js", "the MCP SDK");
  const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js", "the MCP SDK");
  const puppeteer = (await load("puppeteer-core", "puppeteer-core")).default;
  const executable = process.env.HALCYTE_EXECUTABLE;
  assert.ok(executable && fs.existsSync(executable), `HALCYTE_EXECUTABLE (${executable}) must name the halcyte binary`);

  const site = await startPages();
  const base = `http://127.0.0.1:${site.address().port}`;
  const harness = startHarness(chromium);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "hx-home-"));
  let client;
  let browser;
  try {
    const [, apiPort] = await harness.output.waitFor(/^harness: api (\d+)$/, 120000, "API port");
    const api = `http://127.0.0.1:${apiPort}`;
    const transport = new StdioClientTransport({
      command: executable,
      args: ["mcp", "--api-url", api],
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), DISPLAY: "" },
      stderr: "pipe",
    });
    let mcpErrors = "";
    transport.stderr.on("data", (chunk) => (mcpErrors += chunk));
    client = new Client({ name: "halcyte-browser-test", version: "1.0.0" });
    await client.connect(transport);
    const options = { timeout: 90000 };
    const call = async (name, args) => {
      const result = await client.callTool({ name, arguments: args }, undefined, options);
      return { text: result.content[0].text, isError: result.isError === true, result };
    };
    const ok = async (name, args) => {
      const answer = await call(name, args);
      assert.equal(answer.isError, false, `${name}: ${answer.text}`);
      return answer.text;
    };

    // Open, navigate.
    const opened = await ok("halcyte_open_session", { url: `${base}/second` });
    const [, session] = opened.match(/^Session ([0-9A-F-]+) opened with profile "Work"\. /);
    assert.equal(await ok("halcyte_navigate", { sessionId: session, url: `${base}/` }),
                 `Navigated to ${base}/ \u2014 title: "Harness Page"`);

    // Screenshots: inline, at an overridden size, and to a file under the home folder.
    const inline = (await call("halcyte_screenshot", { sessionId: session })).result.content[0];
    assert.equal(inline.type, "image");
    assert.equal(inline.mimeType, "image/png");
    pngSize(inline.data);
    const sized = (await call("halcyte_screenshot", { sessionId: session, viewport: { width: 640, height: 480 } }))
      .result.content[0];
    assert.deepEqual((({ width, height }) => ({ width, height }))(pngSize(sized.data)), { width: 640, height: 480 });
    const saved = await ok("halcyte_screenshot", { sessionId: session, outputPath: "~/shots/page.png" });
    const file = path.join(home, "shots", "page.png");
    assert.equal(saved, `Saved ${fs.statSync(file).size} bytes to ${file}`);
    assert.equal(pngSize(fs.readFileSync(file).toString("base64")).width, 640);

    // Type (a letter with its mark, an emoji with its modifier), click, and read it back.
    const name = "Zoe\u0308 \u{1F44D}";
    assert.equal(await ok("halcyte_type", { sessionId: session, selector: "#name", text: name }), "Typed into #name");
    assert.equal(await ok("halcyte_click", { sessionId: session, selector: "#go" }), "Clicked: #go");
    assert.equal(await ok("halcyte_evaluate", { sessionId: session, expression: "document.getElementById('out').textContent" }),
                 `Hello ${name}`);
    const missing = await call("halcyte_click", { sessionId: session, selector: "#nope" });
    assert.deepEqual([missing.isError, missing.text], [true, "Error: Element not found: #nope"]);

    // wait_for: an element added later, and a time-out.
    await ok("halcyte_evaluate", {
      sessionId: session,
      expression: "setTimeout(() => document.body.append(Object.assign(document.createElement('div'), {id: 'late'})), 300); 'later'",
    });
    assert.equal(await ok("halcyte_wait_for", { sessionId: session, selector: "#late" }), "Found: #late");
    const late = await call("halcyte_wait_for", { sessionId: session, selector: "#never", timeout: 300 });
    assert.equal(late.isError, true);
    assert.match(late.text, /^Error: CDP: Error: Timeout/);

    // Reading.
    assert.equal(await ok("halcyte_get_content", { sessionId: session, selector: "#out" }), `Hello ${name}`);
    assert.deepEqual(JSON.parse(await ok("halcyte_get_links", { sessionId: session, selector: "nav" })), [
      { text: "Second page", href: `${base}/second` },
      { text: "L".repeat(200), href: `${base}/other?x=1` },
    ]);
    assert.equal(await ok("halcyte_get_page", { url: `${base}/second`, selector: "main" }), "The second page");
    const [, temporary] = harness.output.lines.map((l) => l.match(/^harness: created (.+)$/)).filter(Boolean).at(-1);
    assert.notEqual(temporary, session);
    await harness.output.waitFor(new RegExp(`^harness: destroyed ${temporary}$`), 30000, "clean-up DELETE");

    // puppeteer-core through the proxy to the browser endpoint of the session.
    const listed = JSON.parse(await ok("halcyte_list_sessions", {}));
    const endpoint = listed.find((s) => s.id === session).webSocketDebuggerUrl;
    assert.ok(endpoint.startsWith(`ws://127.0.0.1:${apiPort}/cdp/${session}/devtools/browser/`), endpoint);
    browser = await puppeteer.connect({ browserWSEndpoint: endpoint, protocolTimeout: 60000 });
    const titles = await Promise.all((await browser.pages()).map((page) => page.title()));
    assert.ok(titles.includes("Harness Page"), titles.join(", "));
    await browser.disconnect();
    browser = undefined;

    // Close.
    assert.deepEqual(JSON.parse(await ok("halcyte_close_session", { sessionId: session })), { status: "closed" });
    await harness.output.waitFor(new RegExp(`^harness: destroyed ${session}$`), 30000, "session close");
    await client.close();
    client = undefined;
    assert.equal(mcpErrors, "");
  } finally {
    if (browser) await browser.disconnect().catch(() => {});
    if (client) await client.close().catch(() => {});
    await harness.stop();
    site.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
