// A page of another site in the system's Chromium, posting forms and no-cors requests to a tokenless roomlink-host
// on loopback: whatever it sends (a JSON body dressed as text/plain, a urlencoded form, a body that hides whole
// requests), nothing may be queued.
//   node cross_site_test.mjs   (environment: ROOMLINK_HOST, ROOMLINK_EXCHANGE, CHROMIUM)
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, writeFileSync, readFileSync, existsSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

const env = (name) => {
  if (!process.env[name]) throw new Error(name + " is not set");
  return process.env[name];
};
const hostProgram = env("ROOMLINK_HOST"), exchangeProgram = env("ROOMLINK_EXCHANGE");
const work = mkdtempSync(join(tmpdir(), "roomlink-cross-site-"));
const children = [];
let failures = 0, passes = 0;

async function check(name, body) {
  try {
    await body();
    ++passes;
    console.log("ok   " + name);
  } catch (e) {
    ++failures;
    console.log("FAIL " + name + "\n     " + String(e && e.stack || e).split("\n").slice(0, 6).join("\n     "));
  }
}
function expect(condition, what) {
  if (!condition) throw new Error(what);
}
function start(program, args, name) {
  const child = spawn(program, args, { env: { ...process.env, NO_COLOR: "1" }, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  child.output = () => output;
  child.label = name;
  children.push(child);
  return child;
}
async function until(what, test, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out: " + what);
    await sleep(50);
  }
}
// Line ends as character references, so that the parser keeps CR LF as they are.
const escapeHtml = (s) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/\r/g, "&#13;").replace(/\n/g, "&#10;");

// Requests that would each queue an event if the daemon read them from inside another request's body.
function hiddenPosts(host) {
  const body = JSON.stringify({ kind: "wakeup-cancel", room: "101" });
  const one = `POST /v1/events HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
  return one.repeat(4);
}

async function main() {
  writeFileSync(join(work, "exchange.conf"), "user=hotel\npassword=s3cret-Pa55\n", { mode: 0o600 });
  const exchange = start(exchangeProgram, ["--listen", "127.0.0.1:0", "--port-file", join(work, "port"), "--config", join(work, "exchange.conf")], "exchange");
  const port = await until("the exchange's port", () => existsSync(join(work, "port")) && readFileSync(join(work, "port"), "utf8").trim());
  mkdirSync(join(work, "hotel"));
  const config = join(work, "hotel", "roomlink-host.conf");
  writeFileSync(config, ["user=hotel", "password=s3cret-Pa55", `db=${join(work, "hotel", "hotel.db")}`, "http=127.0.0.1:0"].join("\n") + "\n", { mode: 0o600 });
  execFileSync(hostProgram, ["--config", config, "init"]);
  const daemon = start(hostProgram, ["--config", config, "run", "--exchange", `tcp:127.0.0.1:${port}`, "--quiet"], "daemon");
  const address = await until("the daemon's HTTP address", () => {
    if (daemon.exitCode !== null) throw new Error("the daemon ended:\n" + daemon.output());
    try {
      const s = JSON.parse(execFileSync(hostProgram, ["--config", config, "status", "--json"]).toString());
      return s.daemon && s.daemon.http ? s.daemon.http : null;
    } catch (e) {
      return null;
    }
  });
  const target = "http://" + address;
  const queued = async () => (await (await fetch(target + "/v1/events?limit=1000")).json()).events.length;

  // The other site: another loopback address, so that the browser sees another origin on the same machine.
  const json = JSON.stringify({ kind: "wakeup-cancel", room: "101", pad: "" });
  const pages = {
    // text/plain turns name=value into the bytes name=value: a name that opens JSON and a value that closes it.
    "/text-plain": `<form method="post" enctype="text/plain" action="${target}/v1/events">
      <input name="${escapeHtml(json.slice(0, -2))}" value="${escapeHtml('"}')}"><button>go</button></form>`,
    "/urlencoded": `<form method="post" action="${target}/v1/events">
      <input name="kind" value="wakeup-cancel"><input name="room" value="101"><button>go</button></form>`,
    // A body past the route's cap that begins with four whole requests: a server that refuses it on its length
    // and reads on would take them for requests of their own.
    "/smuggling": `<form method="post" enctype="text/plain" action="${target}/v1/events">
      <input type="hidden" name="${escapeHtml(hiddenPosts(address))}" value="${"x".repeat(70000)}"><button>go</button></form>`,
    "/smuggling-small": `<form method="post" enctype="text/plain" action="${target}/v1/events">
      <textarea name="a">${escapeHtml("\r\n" + hiddenPosts(address))}</textarea><button>go</button></form>`,
    "/no-cors": `<script>
      const bodies = [${JSON.stringify(JSON.stringify({ kind: "wakeup-cancel", room: "101" }))}, ${JSON.stringify(hiddenPosts(address))}];
      window.sent = Promise.all(bodies.map((b) => fetch("${target}/v1/events", { method: "POST", mode: "no-cors", body: b,
        headers: { "Content-Type": "text/plain" } }).then(() => "sent", (e) => "refused: " + e)));
    </script>`,
  };
  const site = createServer((req, res) => {
    const page = pages[req.url];
    res.writeHead(page ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    res.end(page ? `<!doctype html><title>another site</title>${page}` : "");
  });
  await new Promise((r) => site.listen(0, "127.0.0.2", r));
  const origin = `http://127.0.0.2:${site.address().port}`;

  const profile = mkdtempSync(join(work, "profile-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, { executablePath: env("CHROMIUM"), headless: true, args });
  const page = context.pages()[0] || (await context.newPage());

  for (const form of ["/text-plain", "/urlencoded", "/smuggling", "/smuggling-small"]) {
    await check(`a ${form.slice(1)} form of another site queues nothing`, async () => {
      await page.goto(origin + form);
      const [answer] = await Promise.all([page.waitForNavigation({ timeout: 20000 }).catch(() => null), page.click("button")]);
      // Refused for its origin (or its size); the browser may also show an error page for a connection cut short.
      if (answer) expect([403, 413].includes(answer.status()), form + " answered " + answer.status());
      expect((await queued()) === 0, form + " queued an event");
    });
  }
  await check("no-cors requests of another site queue nothing", async () => {
    await page.goto(origin + "/no-cors");
    await page.evaluate(() => window.sent);
    await sleep(300);
    expect((await queued()) === 0, "a no-cors request queued an event");
  });
  await check("the daemon's own origin may still write", async () => {
    const r = await fetch(target + "/v1/events", { method: "POST", headers: { "Content-Type": "application/json", Origin: target },
      body: JSON.stringify({ kind: "wakeup-cancel", room: "101" }) });
    expect(r.status === 201, "answered " + r.status);
    expect((await queued()) === 1, "not queued once");
  });

  await context.close();
  site.close();
  await check("the daemon and the exchange stop cleanly on SIGTERM", async () => {
    for (const child of [daemon, exchange]) child.kill("SIGTERM");
    await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.on("exit", r)))));
    for (const c of children) expect(c.exitCode === 0, `${c.label} exited with ${c.exitCode}:\n${c.output().slice(-2000)}`);
  });
  console.log(`${passes} passed, ${failures} failed`);
  if (failures) for (const c of children) console.log(`--- ${c.label}\n${c.output().slice(-3000)}`);
}

try {
  await main();
} catch (e) {
  ++failures;
  console.log("FAIL " + (e && e.stack || e));
  for (const c of children) console.log(`--- ${c.label}\n${c.output().slice(-3000)}`);
} finally {
  for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
process.exit(failures ? 1 : 0);
