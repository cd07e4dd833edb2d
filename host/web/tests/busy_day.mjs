// A measurement, not a test: the operator's page on a busy day. The store is filled with a day's call charges
// (COUNT, 30,000 by default) before the daemon starts, then the page is opened in the system's Chromium and timed
// until every charge is in it (the table's own count, or its rows where the page has no count) and the day's right
// total shows; the main thread's busy time comes from the browser's own task metrics.
// LIVE=1 opens the page on an empty day and stores the charges while it is open, 500 every half second.
//   node busy_day.mjs   (environment: ROOMLINK_HOST, ROOMLINK_EXCHANGE, CHROMIUM; COUNT, LIMIT_S (300), LIVE)
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

const HOTEL_ZONE = "Europe/Zagreb";
const count = Number(process.env.COUNT || 30000), limitS = Number(process.env.LIMIT_S || 300);
const live = process.env.LIVE === "1", batch = 500;
const env = (name) => {
  if (!process.env[name]) throw new Error(name + " is not set");
  return process.env[name];
};
const host = env("ROOMLINK_HOST");
const work = mkdtempSync(join(tmpdir(), "roomlink-busy-"));
const children = [];
const run = (program, args) => {
  const child = spawn(program, args, { env: { ...process.env, TZ: HOTEL_ZONE, NO_COLOR: "1" }, stdio: "ignore" });
  children.push(child);
  return child;
};

try {
  writeFileSync(join(work, "exchange.conf"), "user=hotel\npassword=s3cret-Pa55\n", { mode: 0o600 });
  run(env("ROOMLINK_EXCHANGE"), ["--listen", "127.0.0.1:0", "--port-file", join(work, "port"), "--config", join(work, "exchange.conf")]);
  for (let i = 0; i < 200 && !existsSync(join(work, "port")); ++i) await sleep(50);
  const port = readFileSync(join(work, "port"), "utf8").trim();
  const db = join(work, "hotel.db");
  const config = join(work, "roomlink-host.conf");
  writeFileSync(config, `user=hotel\npassword=s3cret-Pa55\ndb=${db}\nhttp=127.0.0.1:0\n`, { mode: 0o600 });
  const tz = { env: { ...process.env, TZ: HOTEL_ZONE } };
  execFileSync(host, ["--config", config, "init"], tz);
  // The day's charges, recorded through the day up to now, with amounts of 0.01 to 49.99; the feed's triggers fill
  // the postings as the exchange's would. LIVE=1: none before the page opens, then all in batches while it is open.
  const fill = (from, n) => execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, `WITH RECURSIVE n(i) AS (SELECT ${from} UNION ALL SELECT i + 1 FROM n WHERE i < ${from + n - 1})
    INSERT INTO charges(room, digits, posted_at, duration_s, cost, recorded_at)
    SELECT 100 + i % 400, '0912' || i, datetime('now', 'localtime', 'start of day', '+' || (i * 1.0 / ${count} * (julianday('now', 'localtime') - julianday('now', 'localtime', 'start of day')) * 86400) || ' seconds'),
           30 + i % 600, (1 + (i * 7919) % 4999) / 100.0,
           ${live ? "datetime('now', 'localtime')" : `datetime('now', 'localtime', 'start of day', '+' || (i * 1.0 / ${count} * (julianday('now', 'localtime') - julianday('now', 'localtime', 'start of day')) * 86400) || ' seconds')`}
    FROM n;`], tz);
  if (!live) fill(1, count);
  // The same amounts as the fill's, summed in cents.
  let cents = 0;
  for (let i = 1; i <= count; ++i) cents += 1 + (i * 7919) % 4999;
  const total = (cents / 100).toFixed(2);
  run(host, ["--config", config, "run", "--exchange", `tcp:127.0.0.1:${port}`, "--quiet"]);
  let address = "";
  for (let i = 0; i < 400 && !address; ++i) {
    await sleep(50);
    try {
      address = JSON.parse(execFileSync(host, ["--config", config, "status", "--json"], tz).toString()).daemon.http || "";
    } catch (e) {
      try { address = JSON.parse(e.stdout.toString()).daemon.http || ""; } catch (e2) { /* not yet */ }
    }
  }
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await chromium.launch({ executablePath: env("CHROMIUM"), headless: true, args });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const started = Date.now();
  await page.goto("http://" + address + "/");
  // Done when the page holds every charge and shows the day's total: the pager's count where the page has one,
  // else its rows.
  const shown = () => page.evaluate(([n, sum]) => {
    const range = document.querySelector('.pager[data-for="charges"] .range');
    const held = range ? Number((/of (\d+)/.exec(range.textContent) || [0, 0])[1]) : document.querySelectorAll("#charges tbody tr").length;
    const rows = document.querySelectorAll("#charges tbody tr").length;
    const day = document.getElementById("day-count");
    return { held, rows, total: document.getElementById("charges-total").textContent, count: day ? day.textContent : "", done: held === n &&
      document.getElementById("charges-total").textContent === sum };
  }, [count, total]);
  let fedAt = started;
  if (live) {
    // Two batches a second, as a busy exchange's charges come, once the page shows the day's first (empty) state.
    await page.waitForFunction(() => /none yet/.test(document.querySelector('.pager[data-for="charges"] .range')?.textContent || "none yet"));
    for (let from = 1; from <= count; from += batch) {
      fill(from, Math.min(batch, count - from + 1));
      await sleep(500);
    }
    fedAt = Date.now();
  }
  let state = await shown(), first = null;
  while (!state.done && Date.now() - started < limitS * 1000) {
    await sleep(250);
    state = await shown();
    if (first === null && state.total === total) first = Date.now() - started;
  }
  const elapsed = Date.now() - started;
  const metrics = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  console.log(JSON.stringify({ charges: count, live, feeding_ms: fedAt - started, after_last_batch_ms: Date.now() - fedAt, expected_total: total, done: state.done, elapsed_ms: elapsed, right_total_first_ms: first,
    held: state.held, rows_in_table: state.rows, total_shown: state.total, count_shown: state.count,
    main_thread_busy_ms: Math.round(metrics.TaskDuration * 1000), script_ms: Math.round(metrics.ScriptDuration * 1000),
    layout_ms: Math.round(metrics.LayoutDuration * 1000), dom_nodes: metrics.Nodes, js_heap_mb: Math.round(metrics.JSHeapUsedSize / 1e5) / 10 }));
  await browser.close();
} finally {
  for (const c of children) c.kill("SIGTERM");
  await sleep(500);
  for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
}
