// The operator's page in the system's Chromium, against the exchange simulator and a running roomlink-host:
// what a person at the front desk sees, checked as they would see it.
//   node operator_page_test.mjs   (environment: ROOMLINK_HOST, ROOMLINK_EXCHANGE, ROOMLINK_SCENARIO, ROOMLINK_OUT,
//                                  CHROMIUM)
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, existsSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { randomBytes } from "node:crypto";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";
import { parseMetrics } from "./prometheus_text.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const HOTEL_ZONE = "Europe/Zagreb";     // the daemon's and the exchange's local time
const BROWSER_ZONE = "America/New_York"; // the browser's, so that a time moved into it shows
const env = (name) => {
  if (!process.env[name]) throw new Error(name + " is not set");
  return process.env[name];
};
const hostProgram = env("ROOMLINK_HOST"), exchangeProgram = env("ROOMLINK_EXCHANGE");
const out = env("ROOMLINK_OUT");
mkdirSync(out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "roomlink-web-"));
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

function start(program, args, name, extraEnv = {}) {
  const child = spawn(program, args, { env: { ...process.env, TZ: HOTEL_ZONE, NO_COLOR: "1", ...extraEnv }, stdio: ["ignore", "pipe", "pipe"] });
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

function writeSecret(path, text) {
  writeFileSync(path, text, { mode: 0o600 });
}

function hostConfig(dir, lines) {
  mkdirSync(dir, { recursive: true });
  const path = join(dir, "roomlink-host.conf");
  writeSecret(path, lines.join("\n") + "\n");
  return path;
}

function statusOf(config) {
  try {
    return JSON.parse(execFileSync(hostProgram, ["--config", config, "status", "--json"], { env: { ...process.env, TZ: HOTEL_ZONE } }).toString());
  } catch (e) {
    return e.stdout ? JSON.parse(e.stdout.toString() || "{}") : {};
  }
}

// The daemon's API address, once it listens.
async function apiAddress(config, daemon) {
  return until("the daemon's HTTP address", () => {
    if (daemon.exitCode !== null) throw new Error("the daemon ended:\n" + daemon.output());
    const s = statusOf(config);
    return s.daemon && s.daemon.http ? s.daemon.http : null;
  });
}

function hotelNow() {
  // "YYYY-MM-DD HH:MM" in the hotel's zone.
  const parts = Object.fromEntries(new Intl.DateTimeFormat("en-GB", { timeZone: HOTEL_ZONE, year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).formatToParts(new Date()).map((p) => [p.type, p.value]));
  return `${parts.year}-${parts.month}-${parts.day} ${parts.hour}:${parts.minute}`;
}

function minutesApart(a, b) {
  const t = (s) => Date.UTC(+s.slice(0, 4), +s.slice(5, 7) - 1, +s.slice(8, 10), +s.slice(11, 13), +s.slice(14, 16)) / 60000;
  return Math.abs(t(a) - t(b));
}

function journalLines(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

async function main() {
  const user = "hotel-" + randomBytes(4).toString("hex"), password = randomBytes(12).toString("hex");
  writeSecret(join(work, "exchange.conf"), `user=${user}\npassword=${password}\n`);
  const journal = join(work, "journal.jsonl");
  // Acknowledgements leave 1.5 s late, so that a queued event is seen in flight before it is confirmed; a check-out
  // is refused.
  const exchange = start(exchangeProgram, ["--listen", "127.0.0.1:0", "--port-file", join(work, "port"), "--config", join(work, "exchange.conf"),
    "--scenario", env("ROOMLINK_SCENARIO"), "--journal", journal, "--answer-late", "1500", "--nak-with", "4:VIPGuestCheckOut"], "exchange");
  const port = await until("the exchange's port", () => existsSync(join(work, "port")) && readFileSync(join(work, "port"), "utf8").trim());

  const config = hostConfig(join(work, "hotel"), [`user=${user}`, `password=${password}`, `db=${join(work, "hotel", "hotel.db")}`, "http=127.0.0.1:0"]);
  execFileSync(hostProgram, ["--config", config, "init"], { env: { ...process.env, TZ: HOTEL_ZONE } });
  const daemon = start(hostProgram, ["--config", config, "run", "--exchange", `tcp:127.0.0.1:${port}`, "--quiet"], "daemon");
  const base = "http://" + (await apiAddress(config, daemon));
  console.log("page at " + base + "/");

  const profile = mkdtempSync(join(work, "profile-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: env("CHROMIUM"), headless: true, args, viewport: { width: 1280, height: 800 }, timezoneId: BROWSER_ZONE, locale: "hr-HR",
  });
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  const response = await page.goto(base + "/");
  await page.evaluate(() => { window.roomlinkNoReload = true; });

  await check("the page carries a Content-Security-Policy without inline scripts, and the link shows up after the log-in", async () => {
    const policy = response.headers()["content-security-policy"] || "";
    expect(/script-src 'self'/.test(policy) && !/unsafe-inline|unsafe-eval/.test(policy), "policy: " + policy);
    expect((await page.locator("script:not([src])").count()) === 0, "an inline script");
    await page.locator("#link.up").waitFor({ timeout: 20000 });
    const text = await page.locator("#link-text").textContent();
    expect(/^Link up since \d\d:\d\d:\d\d$/.test(text), "the link reads: " + text);
    await until("the last log-in", async () => /\d\d:\d\d:\d\d/.test(await page.locator("#fact-login").textContent()), 5000);
  });

  await check("times are the hotel's local time, not the browser's", async () => {
    const shown = await page.locator("#fact-now").textContent();
    expect(minutesApart(shown, hotelNow()) <= 1, `hotel time ${shown}, the hotel's clock says ${hotelNow()}`);
  });

  let eventId = 0;
  await check("a check-in queued through the API appears in the queue and turns confirmed", async () => {
    const posted = await fetch(base + "/v1/events", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ kind: "check-in", room: "204", guest_number: "1733", first: "Đurđa", last: "Žagar", title: "gđa" }),
    });
    const answer = await posted.text();
    expect(posted.status === 201, "the API answered " + posted.status + " " + answer);
    eventId = JSON.parse(answer).id;
    const row = page.locator(`#queue tbody tr[data-event="${eventId}"]`);
    await row.locator("td.state").filter({ hasText: /^(pending|in-flight)$/ }).waitFor({ timeout: 5000 });
    expect((await row.locator("td").nth(2).textContent()) === "check-in", "the kind");
    await row.locator("td.state").filter({ hasText: /^confirmed$/ }).waitFor({ timeout: 15000 });
    expect((await row.locator("td.verdict").textContent()) === "confirmed", "the verdict");
  });

  await check("a charge sent by the simulator appears with the right total within 2 s, without a reload", async () => {
    expect((await page.locator("#charges tbody tr").count()) === 0, "charges before the simulator sent any");
    const sent = () => journalLines(journal).filter((l) => l.dir === "out" && l.command === "VIPPhoneChargePosting").length;
    await until("the simulator's two charges", () => sent() >= 2, 20000);
    const seen = Date.now();
    await page.waitForFunction(() => document.getElementById("charges-total").textContent === "17.90", null, { timeout: 2000 });
    console.log(`     the total showed ${Date.now() - seen} ms after the journal had the second charge (read every 50 ms)`);
    const amounts = await page.locator("#charges tbody td.amount").allTextContents();
    expect(JSON.stringify(amounts.sort()) === JSON.stringify(["14.70", "3.20"]), "amounts " + amounts);
    const durations = await page.locator("#charges tbody td:nth-child(4)").allTextContents();
    expect(durations.includes("1 h 2 min"), "durations " + durations);
    expect(await page.evaluate(() => window.roomlinkNoReload === true), "the page was reloaded");
  });

  await check("a NOT ANSWERED wake-up raises an alert on the server that stays until acknowledged there, also after a reload; room status reads in words", async () => {
    const alert = page.locator("#alerts");
    await alert.waitFor({ state: "visible", timeout: 15000 });
    expect(/room 204 did not answer its wake-up call of .* \(set at the exchange; not followed up\)/.test(await alert.textContent()),
      "the alert: " + (await alert.textContent()));
    const row = page.locator("#wakeups tbody tr.not-answered");
    expect((await row.locator("td.outcome").textContent()) === "NOT ANSWERED", "the outcome");
    const colour = (l) => l.evaluate((e) => getComputedStyle(e).backgroundColor);
    const plain = await colour(page.locator("#charges tbody td").first());
    expect((await colour(row.locator("td").first())) !== plain, "the row has no colour of its own");
    await page.locator("#rooms tbody td", { hasText: "cleaned (2)" }).waitFor({ timeout: 5000 });
    await page.screenshot({ path: join(out, "operator-1280x800.png") });
    await page.setViewportSize({ width: 390, height: 844 });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    expect(wide <= 390, "the page is " + wide + " px wide on a 390 px screen");
    await page.screenshot({ path: join(out, "operator-390.png"), fullPage: true });
    await page.setViewportSize({ width: 1280, height: 800 });
    // Another browser (the next shift's) sees the same alert: it is the server's, not this page's.
    const open = await (await fetch(base + "/v1/alerts")).json();
    expect(open.alerts.length === 1 && open.alerts[0].subject === "204", "the server's open alerts: " + JSON.stringify(open));
    const button = page.getByRole("button", { name: "Acknowledge the unanswered wake-up call of room 204" });
    await button.click();
    await page.locator("#ack-note").filter({ hasText: "Say who acknowledges it." }).waitFor({ timeout: 2000 });
    await page.getByLabel("Acknowledged by").fill("Ana (night desk)");
    await page.getByLabel("Note on alert " + open.alerts[0].id).fill("rang the room from the desk");
    await button.click();
    await alert.waitFor({ state: "hidden", timeout: 3000 });
    const all = await (await fetch(base + "/v1/alerts?state=all")).json();
    const acked = all.alerts.find((a) => a.id === open.alerts[0].id);
    expect(acked.state === "acknowledged" && acked.acknowledged_by === "Ana (night desk)" && acked.note === "rang the room from the desk",
      "the acknowledgement on the server: " + JSON.stringify(acked));
    await page.reload();
    await page.locator("#link.up").waitFor({ timeout: 10000 });
    await page.locator("#wakeups tbody tr.not-answered").waitFor({ timeout: 10000 });
    await sleep(1500);  // a refresh of the alerts has come and gone
    expect(await alert.isHidden(), "the acknowledged alert is back after a reload");
    expect((await page.getByLabel("Acknowledged by").inputValue()) === "Ana (night desk)", "the name is not remembered");
    // A call ordered through the API shows with its tries (one so far) among the ordered calls.
    const tomorrow = new Date(Date.now() + 86400000).toLocaleDateString("sv-SE", { timeZone: HOTEL_ZONE });
    const ordered = await fetch(base + "/v1/events", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ kind: "wakeup-set", room: "204", at: tomorrow + " 06:30", follow_ups: 1 }) });
    expect(ordered.status === 201, "the order: " + ordered.status + " " + (await ordered.text()));
    const call = page.locator("#calls tbody tr", { hasText: "204" });
    await call.waitFor({ timeout: 5000 });
    expect(/06:30 (pending|in-flight|done)/.test(await call.locator("td.tries").textContent()), "the tries: " + (await call.textContent()));
    await page.evaluate(() => { window.roomlinkNoReload = true; });
  });

  await check("an event the exchange rejects stands out in the queue with the exchange's verdict", async () => {
    const posted = await fetch(base + "/v1/events", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ kind: "check-out", room: "204" }) });
    const answer = await posted.text();
    expect(posted.status === 201, "the API answered " + posted.status + " " + answer);
    const row = page.locator(`#queue tbody tr.rejected[data-event="${JSON.parse(answer).id}"]`);
    await row.waitFor({ timeout: 15000 });
    expect((await row.locator("td.state").textContent()) === "rejected", "the state");
    expect(/^rejected: 4 Refused on purpose/.test(await row.locator("td.verdict").textContent()), "the verdict");
    const colour = (l) => l.evaluate((e) => getComputedStyle(e).backgroundColor);
    expect((await colour(row.locator("td").first())) !== (await colour(page.locator("#charges tbody td").first())), "no colour of its own");
  });

  await check("the log reads in UTF-8 with its Croatian letters, newest first, filtered by room", async () => {
    await page.locator("#log tbody td.line", { hasText: "Đurđa Žagar" }).first().waitFor({ timeout: 5000 });
    const times = await page.locator("#log tbody td.time").allTextContents();
    expect(times.length > 3 && times.join() === [...times].sort().reverse().join(), "not newest first: " + times.join());
    await page.getByLabel("Only room").fill("204");
    const lines = await page.locator("#log tbody td.line").allTextContents();
    expect(lines.length > 0 && lines.every((l) => /(^|\D)204(\D|$)/.test(l)), "filtered: " + lines.slice(0, 3));
    await page.getByLabel("Only room").fill("");
  });

  await check("the tables have headers and names a screen reader reads", async () => {
    for (const name of ["Call charges", "Wake-up calls", "Ordered calls with their follow-ups", "Room status", "Events waiting, failed and lately confirmed",
      "The operator's log, newest first"]) {
      const table = page.getByRole("table", { name });
      expect((await table.count()) === 1, "no table named " + name);
      expect((await table.locator("thead th[scope=col]").count()) >= 2, name + " has no column headers");
    }
  });

  await check("/metrics parses as Prometheus text and counts what happened", async () => {
    const m = await fetch(base + "/metrics");
    expect(m.ok && /^text\/plain; version=0\.0\.4/.test(m.headers.get("content-type")), "content type " + m.headers.get("content-type"));
    const { samples, error } = parseMetrics(await m.text());
    expect(!error, error);
    const value = (key) => samples.get(key);
    expect(value('roomlink_messages_out_total{command="VIPGuestCheckIn"}') >= 1, "check-ins out");
    expect(value('roomlink_messages_in_total{command="VIPPhoneChargePosting"}') === 2, "charges in");
    expect(value('roomlink_postings_stored_total{kind="charge"}') === 2, "charges stored");
    expect(value('roomlink_events_finished_total{state="done"}') >= 1, "events done");
    expect(value('roomlink_logins_total{result="accepted"}') >= 1, "log-ins");
    expect(value("roomlink_link_up") === 1, "link up");
    expect(value('roomlink_acknowledgements_total{result="negative",code="4"}') === 1, "the refused check-out's answer");
    expect(value('roomlink_events_finished_total{state="rejected"}') === 1, "the rejected event");
    expect(value("roomlink_event_acknowledgement_latency_seconds_count") >= 1, "latency observed");
    expect(value('roomlink_event_acknowledgement_latency_seconds_bucket{le="1"}') === 0, "an answer 1.5 s late counted at or under 1 s");
  });

  await check("a failed event waits for nobody: it does not count as open, and retry and dismiss answer it from the page", async () => {
    const rejected = page.locator("#queue-failed tr.rejected").first();
    await rejected.waitFor({ timeout: 5000 });
    const id = await rejected.getAttribute("data-event");
    await until("the queue's count", async () => (await page.locator("#queue-count").textContent()) === "(1 failed)", 10000);
    expect(!(await page.locator("#queue-empty").isHidden()), "'Nothing waits.' is not shown with nothing pending");
    // The exchange refuses every check-out: a retry goes out again and comes back rejected, its attempts counted anew.
    const before = journalLines(journal).filter((l) => l.command === "VIPGuestCheckOut").length;
    const first = await (await fetch(base + "/v1/events/" + id)).json();
    await page.getByRole("button", { name: new RegExp("^Retry event " + id + " ") }).click();
    await until("the retried check-out at the exchange", () => journalLines(journal).filter((l) => l.command === "VIPGuestCheckOut").length > before, 15000);
    await until("the retried check-out refused again", async () => {
      const e = await (await fetch(base + "/v1/events/" + id)).json();
      return e.state === "rejected" && e.completed_at !== first.completed_at && e.attempts === 1;
    }, 15000);
    await page.locator(`#queue-failed tr.rejected[data-event="${id}"]`).waitFor({ timeout: 5000 });
    await page.getByRole("button", { name: new RegExp("^Dismiss event " + id + " ") }).click();
    await page.locator(`#queue tbody tr[data-event="${id}"]`).waitFor({ state: "detached", timeout: 5000 });
    await until("the count after the dismissal", async () => (await page.locator("#queue-count").textContent()) === "", 5000);
    const event = await (await fetch(base + "/v1/events/" + id)).json();
    expect(event.state === "rejected" && event.dismissed === true && /rejected: 4 Refused on purpose/.test(event.confirmation),
      "the event after the dismissal: " + JSON.stringify(event));
  });

  // Accessibility as axe-core reads it, on a desk screen and on a phone, with every kind of row on the page.
  const axeSource = readFileSync(join(here, "node_modules", "axe-core", "axe.min.js"), "utf8");
  for (const [label, viewport] of [["desktop", { width: 1280, height: 800 }], ["phone", { width: 390, height: 844 }]]) {
    await check(`axe finds nothing serious or critical on the ${label} (${viewport.width}x${viewport.height})`, async () => {
      await page.setViewportSize(viewport);
      // Through the debugger, as the page's policy lets in no script but its own.
      await page.evaluate(axeSource);
      const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
      const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
      expect(bad.length === 0, bad.map((v) => `${v.impact} ${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`).join("\n"));
    });
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  await check("the Nu HTML checker finds no error in the page as served and as it stands filled", async () => {
    const served = join(work, "served.html"), filled = join(work, "filled.html");
    writeFileSync(served, await (await fetch(base + "/")).text());
    writeFileSync(filled, "<!doctype html>\n" + (await page.evaluate(() => document.documentElement.outerHTML)));
    // It writes its report to stderr, and exits 1 when it finds an error.
    const run = spawnSync("java", ["-jar", join(here, "node_modules", "vnu-jar", "build", "dist", "vnu.jar"), "--errors-only", "--format", "json",
      served, filled], { encoding: "utf8", timeout: 120000 });
    let report = {};
    try { report = JSON.parse((run.stderr || "").trim() || (run.stdout || "").trim()); } catch (e) { /* not a report */ }
    expect(report.version, "the checker did not run: " + (run.error || run.stderr || run.stdout));
    const messages = report.messages || [];
    const errors = messages.filter((m) => m.type === "error");
    expect(errors.length === 0, errors.map((m) => `${m.url.split("/").pop()}:${m.lastLine}: ${m.message}`).join("\n"));
  });

  // Lighthouse in its own Debian Chromium (CHROME_PATH), against the same page with the day's rows in it.
  const lighthouseGoals = { desktop: 0.9, mobile: 0.8 };
  for (const form of ["desktop", "mobile"]) {
    await check(`Lighthouse: performance at least ${lighthouseGoals[form]} on ${form}, layout shift at most 0.1`, async () => {
      const report = join(work, `lighthouse-${form}.json`);
      const flags = ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"];
      if (process.getuid && process.getuid() === 0) flags.push("--no-sandbox");
      const args = [join(here, "node_modules", "lighthouse", "cli", "index.js"), base + "/", "--only-categories=performance", "--output=json",
        "--output-path=" + report, "--quiet", "--chrome-flags=" + flags.join(" ")];
      if (form === "desktop") args.push("--preset=desktop");
      execFileSync(process.execPath, args, { env: { ...process.env, CHROME_PATH: env("CHROMIUM") }, stdio: ["ignore", "ignore", "pipe"], timeout: 180000 });
      const result = JSON.parse(readFileSync(report, "utf8"));
      const score = result.categories.performance.score, shift = result.audits["cumulative-layout-shift"].numericValue;
      const metric = (id) => Math.round(result.audits[id].numericValue);
      console.log(`     ${form}: performance ${score}, layout shift ${shift.toFixed(3)}, FCP ${metric("first-contentful-paint")} ms, ` +
        `LCP ${metric("largest-contentful-paint")} ms, TBT ${metric("total-blocking-time")} ms`);
      writeFileSync(join(out, `lighthouse-${form}.json`), JSON.stringify(result));
      expect(score >= lighthouseGoals[form], `performance ${score} under ${lighthouseGoals[form]}`);
      expect(shift <= 0.1, `layout shift ${shift}`);
    });
  }

  await check("no console errors or policy violations on the page", async () => {
    expect(problems.length === 0, problems.join("\n"));
  });

  // Beyond loopback: a second daemon with a token. It listens on loopback all the same, where a token once set is
  // required just as beyond it, so the test's traffic never leaves this machine's loopback.
  const token = randomBytes(24).toString("hex");
  const bind = "127.0.0.1";
  const config2 = hostConfig(join(work, "remote"), [`user=${user}`, `password=${password}`, `db=${join(work, "remote", "hotel.db")}`,
    `http=${bind}:0`, `http_token=${token}`]);
  execFileSync(hostProgram, ["--config", config2, "init"], { env: { ...process.env, TZ: HOTEL_ZONE } });
  // Its exchange refuses the log-in, which the page shows with its time.
  const refusing = start(exchangeProgram, ["--listen", "127.0.0.1:0", "--port-file", join(work, "port2"), "--config", join(work, "exchange.conf"),
    "--nak-with", "3:VIPBind"], "exchange refusing the log-in");
  const port2 = await until("the second exchange's port", () => existsSync(join(work, "port2")) && readFileSync(join(work, "port2"), "utf8").trim());
  const daemon2 = start(hostProgram, ["--config", config2, "run", "--exchange", `tcp:127.0.0.1:${port2}`, "--quiet"], "daemon beyond loopback");
  const remote = "http://" + (await apiAddress(config2, daemon2));

  await check(`with a token set (beyond loopback the same rule holds) the page asks for the token, refuses a wrong one and keeps a read-only session; a refused log-in shows`, async () => {
    const p = await context.newPage();
    // Counts the page's beeps: a tone started is a beep.
    await p.addInitScript(() => {
      window.roomlinkBeeps = 0;
      const start = OscillatorNode.prototype.start;
      OscillatorNode.prototype.start = function (...a) { window.roomlinkBeeps += 1; return start.apply(this, a); };
    });
    await p.goto(remote + "/");
    await p.getByLabel("Token", { exact: true }).waitFor({ timeout: 5000 });
    expect(await p.locator("#main").isHidden(), "data shown before the token");
    await p.getByLabel("Token", { exact: true }).fill("not-the-token");
    await p.getByRole("button", { name: "Open" }).click();
    await p.locator("#login-error").filter({ hasText: "That token is not the daemon's." }).waitFor({ timeout: 5000 });
    expect(await p.locator("#main").isHidden(), "data shown after a wrong token");
    for (const path of ["/v1/status", "/web/status", "/web/start", "/metrics"])
      expect((await fetch(remote + path)).status === 401, path + " without a token");
    expect((await fetch(remote + "/v1/status", { headers: { Authorization: "Bearer not-the-token" } })).status === 403, "a wrong bearer");
    await p.getByLabel("Token", { exact: true }).fill(token);
    await p.getByRole("button", { name: "Open" }).click();
    await p.locator("#link.down").waitFor({ timeout: 5000 });
    await p.locator("#fact-refused-row").waitFor({ state: "visible", timeout: 10000 });
    const refused = await p.locator("#fact-refused").textContent();
    expect(/^since \d\d:\d\d:\d\d \(3 Refused on purpose\)$/.test(refused), "log-in refused reads: " + refused);
    const cookie = (await context.cookies(remote)).find((c) => c.name === "roomlink_session");
    expect(cookie && cookie.httpOnly && cookie.sameSite === "Strict", "the cookie: " + JSON.stringify(cookie));
    expect(!(await p.evaluate(() => document.cookie)).includes("roomlink_session"), "the page's script sees the session");
    const write = await p.evaluate(async () => (await fetch("/v1/events", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ kind: "check-out", room: "101" }) })).status);
    expect(write === 401 || write === 403, "a write with the session cookie answered " + write);
    const ack = await p.evaluate(async () => (await fetch("/v1/alerts/1/ack", { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ by: "someone" }) })).status);
    expect(ack === 401 || ack === 403, "an acknowledgement with the session cookie answered " + ack);

    // A link that is down is the loudest thing on the page: the title, the whole bar red, and a sound when asked for.
    expect((await p.title()) === "LINK DOWN – roomlink", "the title: " + (await p.title()));
    const bar = await p.locator("#top").evaluate((e) => ({ cls: e.className, colour: getComputedStyle(e).backgroundColor }));
    expect(bar.cls.includes("down") && bar.colour === "rgb(179, 38, 30)", "the bar: " + JSON.stringify(bar));
    const size = (selector) => p.locator(selector).first().evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
    expect((await size("#link")) > (await size("h2")), "the link's text is no larger than a section's title");
    expect(!(await p.locator("#sound").isChecked()), "the sound is on before anybody turned it on");
    expect((await p.evaluate(() => window.roomlinkBeeps)) === 0, "a beep with the sound off");
    await p.locator("#sound").check();
    await p.reload();
    await p.locator("#link.down").waitFor({ timeout: 5000 });
    await until("a beep for the link down", () => p.evaluate(() => window.roomlinkBeeps === 1), 5000);

    // The token given at the log-in stays with the tab for retry and dismiss; log-out ends the session on the server.
    expect((await p.evaluate(() => sessionStorage.getItem("roomlink.token"))) === token, "the tab does not hold the token");
    expect(await p.locator("#unlock").isHidden(), "the page asks again for the token it holds");
    // Another tab shares the session's cookie but not the token: it reads, and asks for the token before changes.
    const other = await context.newPage();
    await other.goto(remote + "/");
    await other.locator("#unlock").waitFor({ state: "visible", timeout: 5000 });
    expect((await other.locator("#changes-note").textContent()) === "Retry and dismiss need the API token.", "the note on changes");
    await other.getByLabel("Token for retry and dismiss").fill("not-the-token");
    await other.getByRole("button", { name: "Unlock" }).click();
    await other.locator("#unlock-error").filter({ hasText: "That token is not the daemon's." }).waitFor({ timeout: 5000 });
    await other.getByLabel("Token for retry and dismiss").fill(token);
    await other.getByRole("button", { name: "Unlock" }).click();
    await other.locator("#unlock").waitFor({ state: "hidden", timeout: 5000 });
    expect((await other.evaluate(() => sessionStorage.getItem("roomlink.token"))) === token, "the other tab does not hold the token");
    await other.close();

    const session = (await context.cookies(remote)).find((c) => c.name === "roomlink_session");
    await p.getByRole("button", { name: "Log out" }).click();
    await p.getByLabel("Token", { exact: true }).waitFor({ timeout: 5000 });
    expect(await p.locator("#main").isHidden(), "data shown after the log-out");
    expect(!(await context.cookies(remote)).some((c) => c.name === "roomlink_session"), "the cookie outlived the log-out");
    expect((await p.evaluate(() => sessionStorage.getItem("roomlink.token"))) === null, "the token outlived the log-out");
    const old = await fetch(remote + "/web/status", { headers: { Cookie: "roomlink_session=" + session.value } });
    expect(old.status === 401, "the ended session's cookie still reads: " + old.status);
    await p.close();
  });

  await context.close();
  await check("the daemons and the exchange stop cleanly on SIGTERM", async () => {
    for (const child of [daemon2, refusing, daemon, exchange]) child.kill("SIGTERM");
    await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.on("exit", r)))));
    for (const c of children) expect(c.exitCode === 0, `${c.label} exited with ${c.exitCode}:\n${c.output().slice(-2000)}`);
  });
  console.log(`screenshots: ${join(out, "operator-1280x800.png")} ${join(out, "operator-390.png")}`);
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
