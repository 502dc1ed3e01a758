// Browser test of the Velunor page: Debian's Chromium, driven by playwright-core, against the
// web front end (started as the launch script starts it) and the fake model service.
//
// Environment: TAVOXA_PYTHON_DIR (folder holding the built tavoxa package, required),
// VELUNOR_ARTIFACT_DIR (where the screenshots go; default build/web/artifacts).
// Exit status 0 on success, 1 on failure, 77 when it cannot run here (with the reason).

import {spawn} from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import {fileURLToPath} from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const chromiumPath = "/usr/bin/chromium";
const python = "/usr/bin/python3";
const apiKey = "sk-ant-browser-test-7f3a9c";

function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(77);
}

const pythonDir = process.env.TAVOXA_PYTHON_DIR;
if (!pythonDir || !fs.existsSync(path.join(pythonDir, "tavoxa"))) skip("TAVOXA_PYTHON_DIR holds no built tavoxa package");
if (!fs.existsSync(chromiumPath)) skip(`${chromiumPath} is missing (apt-get install chromium)`);
let chromium;
try {
  ({chromium} = await import("playwright-core"));
} catch (e) {
  skip(`playwright-core is not installed (npm ci in tests/web): ${e.message}`);
}

const artifacts = process.env.VELUNOR_ARTIFACT_DIR || path.join(root, "build", "web", "artifacts");
fs.mkdirSync(artifacts, {recursive: true});
const work = fs.mkdtempSync(path.join(os.tmpdir(), "velunor-browser-"));
const children = [];

function start(command, args, options) {
  const child = spawn(command, args, {stdio: ["ignore", "pipe", "pipe"], ...options});
  children.push(child);
  let output = "";
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { output += d; });
  child.output = () => output;
  return child;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

async function waitFor(check, what, seconds = 20) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) { /* not yet */ }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const usage = {input_tokens: 1234, output_tokens: 56, cache_read_input_tokens: 7, cache_creation_input_tokens: 0};
function message(...content) {
  return {body: {id: "msg_test", type: "message", role: "assistant", content, stop_reason: "end_turn", usage}};
}
// Model text that tries every way into the page's markup.
const hostile = [
  "Here is **the plan**:",
  "",
  "- open the `Terminal`",
  "- read [the docs](javascript:window.__pwned='link')",
  "",
  "<img src=x onerror=\"window.__pwned='img'\"> <script>window.__pwned='script'</script>",
  "",
  "```",
  "<b>not bold</b>",
  "```",
].join("\n");
const text = (t) => ({type: "text", text: t});
const toolUse = (id, name, input) => ({type: "tool_use", id, name, input});

let failed = false;
let context;
const consoleErrors = [];
try {
  // The install directory as the installer leaves it: the payload with tavoxa beside app.py.
  const installDir = path.join(work, "Velunor");
  fs.cpSync(path.join(root, "webapp"), installDir, {recursive: true, filter: (p) => !p.includes("__pycache__")});
  fs.cpSync(path.join(pythonDir, "tavoxa"), path.join(installDir, "tavoxa"),
            {recursive: true, filter: (p) => !p.includes("__pycache__")});

  const fake = start(python, [path.join(root, "tests", "fake_service", "fake_service.py")]);
  const fakePort = await waitFor(() => Number(fake.output().split("\n")[0]) || 0, "the fake service");
  const fakeUrl = `http://127.0.0.1:${fakePort}`;
  const control = async (name, body) => {
    const response = await fetch(`${fakeUrl}/_control/${name}`, body === undefined ? {} :
        {method: "POST", body: JSON.stringify(body), headers: {"Content-Type": "application/json"}});
    return response.json();
  };

  const appPort = await freePort();
  const startApp = () => start(python, ["-m", "flask", "run", `--port=${appPort}`], {
    cwd: installDir,
    env: {...process.env, FLASK_APP: "app.py", FLASK_ENV: "development", ANTHROPIC_BASE_URL: fakeUrl,
          ANTHROPIC_API_KEY: "", PYTHONDONTWRITEBYTECODE: "1"},
  });
  let app = startApp();
  const appUrl = `http://127.0.0.1:${appPort}/`;
  await waitFor(async () => (await fetch(appUrl)).ok, "the web front end", 30);

  context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(work, "profile-")), {
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run"],
    viewport: {width: 1200, height: 900},
  });
  const page = context.pages()[0] || await context.newPage();
  let restarting = false;  // a server going away cuts the event stream: expected then
  page.on("console", (m) => { if (m.type() === "error" && !restarting) consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  const offsite = [];
  page.on("request", (r) => { if (!r.url().startsWith(appUrl) && !r.url().startsWith("data:")) offsite.push(r.url()); });

  await page.goto(appUrl);
  // First start: the page says that a key is needed and where it goes.
  await page.locator("#key-needed", {hasText: "needs an API key"}).waitFor();
  await page.screenshot({path: path.join(artifacts, "velunor-first-start.png"), fullPage: true});
  await page.fill("#api-key", apiKey);
  await page.click("#save-settings");
  await page.locator("#api-key-state", {hasText: "(set)"}).waitFor();
  if (await page.isVisible("#key-needed")) throw new Error("the key notice stays after the key was set");

  // A request whose answer runs a bash command and takes a screenshot; the final answer is
  // held back, so everything checked before it arrived appeared live.
  await control("script", [
    message(text("I will run a command and look at the screen."),
            toolUse("t1", "bash", {command: "echo hello from bash"}),
            toolUse("t2", "computer", {action: "screenshot"})),
    {...message(text("All done: the command printed its greeting.")), delay: 4},
  ]);
  await page.fill("#prompt", "Greet me from the shell and show the screen");
  await page.click("#send");
  await page.locator(".entry.user", {hasText: "Greet me from the shell"}).waitFor();
  await page.locator(".entry.assistant", {hasText: "I will run a command"}).waitFor();
  await page.locator(".tool-summary", {hasText: "$ echo hello from bash"}).waitFor();
  await page.locator(".tool-output", {hasText: "hello from bash"}).waitFor();
  const image = page.locator("img.screenshot");
  await image.waitFor({timeout: 20000});
  await waitFor(() => image.evaluate((img) => img.complete && img.naturalWidth > 0), "the screenshot to load");
  // The log follows the newest step, also after a screenshot loaded below the fold.
  const logAtBottom = () => page.evaluate(() => {
    const log = document.getElementById("log");
    return log.scrollHeight - log.scrollTop - log.clientHeight < 40;
  });
  await waitFor(logAtBottom, "the log to follow the newest step", 5);
  if (await page.isVisible("#jump-latest")) throw new Error("'Jump to latest' shows while following");
  if ((await page.textContent("#status")) !== "Working…") throw new Error("the steps did not appear while the run was going on");
  if (!(await page.isDisabled("#send")) || (await page.isDisabled("#stop"))) throw new Error("Send/Stop not set for a running request");
  await page.screenshot({path: path.join(artifacts, "velunor-page.png"), fullPage: true});
  await page.locator(".entry.assistant", {hasText: "All done"}).waitFor({timeout: 20000});
  await page.locator("#status", {hasText: "Idle"}).waitFor();
  await waitFor(logAtBottom, "the log to show the final answer", 5);
  // Scrolled up, the person is offered the way back.
  await page.hover("#log");
  await page.mouse.wheel(0, -5000);
  await page.locator("#jump-latest").waitFor();
  await page.click("#jump-latest");
  await waitFor(logAtBottom, "'Jump to latest' to reach the end", 5);
  // Usage per step and the session's totals.
  await page.locator(".entry.usage", {hasText: "Step 2: in 1,234 · out 56 · cache read 7"}).waitFor();
  const totals = await page.textContent("#session-usage");
  if (!totals.includes("2 steps") || !totals.includes("in 2,468") || !totals.includes("$0.")) {
    throw new Error(`the session totals read: ${totals}`);
  }
  // Screenshots come by URL and open at full size.
  const shot = await page.getAttribute("a.screenshot-link", "href");
  if (!shot.startsWith("/api/screenshots/")) throw new Error(`the screenshot is not served by URL: ${shot}`);

  // Hostile Markdown: rendered as lists and code, and nothing of it runs or becomes markup.
  await control("script", [message(text(hostile))]);
  const sentBefore = (await control("requests")).length;
  await page.fill("#prompt", "Show me");
  await page.press("#prompt", "Shift+Enter");  // a new line, nothing sent
  await page.keyboard.type("the plan");
  if ((await page.inputValue("#prompt")) !== "Show me\nthe plan") throw new Error("Shift+Enter did not add a line");
  await page.waitForTimeout(200);
  if ((await control("requests")).length !== sentBefore) throw new Error("Shift+Enter sent the request");
  await page.keyboard.press("Enter");
  const answer = page.locator(".entry.assistant", {hasText: "Here is the plan"});
  await answer.waitFor();
  await page.waitForTimeout(300);
  const rendered = await answer.evaluate((node) => ({
    pwned: window.__pwned || null,
    items: node.querySelectorAll("li").length,
    strong: node.querySelector("strong")?.textContent,
    code: [...node.querySelectorAll("code")].map((c) => c.textContent),
    links: node.querySelectorAll("a, img, script").length,
    address: node.querySelector(".md-address")?.textContent,
    text: node.textContent,
  }));
  if (rendered.pwned) throw new Error(`hostile text ran: ${rendered.pwned}`);
  if (rendered.links) throw new Error("hostile text became markup");
  if (rendered.items !== 2 || rendered.strong !== "the plan" || !rendered.code.includes("<b>not bold</b>") ||
      !rendered.code.includes("Terminal") || !rendered.address.includes("javascript:") ||
      !rendered.text.includes("<img src=x")) {
    throw new Error(`Markdown rendered wrongly: ${JSON.stringify(rendered)}`);
  }
  await answer.scrollIntoViewIfNeeded();
  await page.screenshot({path: path.join(artifacts, "velunor-markdown.png")});

  // Stop: a long command, then one that must not run.
  await control("script", [message(toolUse("t3", "bash", {command: "sleep 2; echo slow"}),
                                   toolUse("t4", "bash", {command: "echo must-not-run"}))]);
  const before = (await control("requests")).length;
  await page.fill("#prompt", "Do something slow");
  await page.press("#prompt", "Enter");
  await page.locator(".tool-summary", {hasText: "sleep 2"}).waitFor();
  const stopAt = Date.now();
  await page.keyboard.press("Escape");  // Esc stops
  await page.locator("#status", {hasText: "Stopping"}).waitFor();
  if (!(await page.isDisabled("#stop"))) throw new Error("Stop stays enabled once pressed");
  await page.locator(".entry.notice", {hasText: "Stopped."}).waitFor({timeout: 20000});
  // A figure for the stop benchmark table, not a timed assertion.
  console.log(`figure: "Stopped." shown ${Date.now() - stopAt} ms after Stop was pressed`);
  // The running command ends at once with its own note; the call after it never ran.
  await page.locator(".tool-error", {hasText: "Stopped by the user while"}).waitFor();
  await page.locator(".tool-error", {hasText: "Stopped by the user before"}).waitFor();
  await page.locator("#status", {hasText: "Idle"}).waitFor();
  if ((await page.locator(".tool-output", {hasText: "must-not-run"}).count()) !== 0) throw new Error("a stopped tool ran");
  if ((await control("requests")).length !== before + 1) throw new Error("a request was sent after Stop");
  if ((await page.locator(".entry.notice", {hasText: "Stopping"}).count()) !== 1) throw new Error("Stop gave more than one notice");
  await page.screenshot({path: path.join(artifacts, "velunor-page-stopped.png"), fullPage: true});

  // New conversation: an empty log, and the old steps stay out of it after a reload.
  await page.click("#new-conversation");
  await waitFor(async () => (await page.locator("#log > li").count()) === 0, "an empty conversation");
  await page.reload();
  await page.waitForTimeout(300);
  if ((await page.locator("#log > li").count()) !== 0) throw new Error("the new conversation is not empty after a reload");
  await control("script", [message(text("A second session."))]);
  await page.fill("#prompt", "Say something short");
  await page.keyboard.press("Enter");
  await page.locator(".entry.assistant", {hasText: "A second session."}).waitFor();
  await page.locator("#status", {hasText: "Idle"}).waitFor();
  await waitFor(async () => (await page.locator("#sessions .session").count()) === 2, "two sessions in the list");
  await page.screenshot({path: path.join(artifacts, "velunor-sessions.png"), fullPage: true});

  // A server restart: the page says it is disconnected, reconnects, and the first session
  // opens again with its steps and screenshot.
  restarting = true;
  app.kill("SIGTERM");
  await new Promise((r) => app.once("exit", r));
  await page.locator("#status", {hasText: "Disconnected"}).waitFor({timeout: 10000});
  if (!(await page.isDisabled("#send"))) throw new Error("Send is enabled while the server is down");
  app = startApp();
  await page.locator("#status", {hasText: "Idle"}).waitFor({timeout: 30000});
  restarting = false;
  await page.locator("#sessions .session-open", {hasText: "Greet me from the shell"}).click();
  await page.locator(".tool-output", {hasText: "hello from bash"}).waitFor();
  await page.locator(".entry.user", {hasText: "Do something slow"}).waitFor();
  const reopened = page.locator("img.screenshot");
  await waitFor(() => reopened.evaluate((img) => img.complete && img.naturalWidth > 0), "the reopened screenshot");
  await page.locator("#chat-title", {hasText: "Greet me from the shell"}).waitFor();
  await page.screenshot({path: path.join(artifacts, "velunor-reopened.png"), fullPage: true});

  // 400 px wide: nothing sticks out sideways, and the controls are reachable by keyboard.
  await page.setViewportSize({width: 400, height: 800});
  await page.waitForTimeout(200);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth);
  if (overflow > 400) throw new Error(`the page is ${overflow} px wide at 400 px`);
  await page.screenshot({path: path.join(artifacts, "velunor-400px.png"), fullPage: true});
  const unlabeled = await page.evaluate(() => [...document.querySelectorAll("input, select, textarea, button")]
      .filter((c) => !(c.labels && c.labels.length) && !c.getAttribute("aria-label") && !c.textContent.trim())
      .map((c) => c.id || c.outerHTML.slice(0, 60)));
  if (unlabeled.length) throw new Error(`controls without a label: ${unlabeled.join(", ")}`);

  if ((await page.content()).includes(apiKey)) throw new Error("the page shows the API key");
  if (app.output().includes(apiKey)) throw new Error("the server log shows the API key");
  if (offsite.length) throw new Error(`the page loaded something from elsewhere: ${offsite.join(", ")}`);
  if (consoleErrors.length) throw new Error(`console errors: ${consoleErrors.join("; ")}`);
  console.log(`ok: screenshots in ${artifacts}`);
} catch (e) {
  failed = true;
  console.error(`FAILED: ${e.stack || e}`);
  if (consoleErrors.length) console.error(`console errors: ${consoleErrors.join("; ")}`);
  const open = context && context.pages()[0];
  if (open) await open.screenshot({path: path.join(artifacts, "velunor-page-failure.png"), fullPage: true}).catch(() => {});
  for (const child of children) console.error(`--- output of ${child.spawnargs.join(" ")}:\n${child.output()}`);
} finally {
  if (context) await context.close().catch(() => {});
  for (const child of children) child.kill("SIGTERM");
  fs.rmSync(work, {recursive: true, force: true});
}
process.exit(failed ? 1 : 0);
