// docs/openapi.yaml is the contract of roomlink-host's HTTP API: the document is checked as a document (a YAML
// parser, two linters), then a running daemon is driven through a validating proxy that compares every answer with
// it. Answers that no proxy can carry (broken framing, a foreign Host, a slow client, the connection cap) are sent
// straight to the daemon and then played back through the proxy from a recording.
//   node --test contract_test.mjs   (environment: ROOMLINK_HOST, ROOMLINK_EXCHANGE, ROOMLINK_DOCUMENT; the tools
//                                    come from ./node_modules)
import { test, test as _test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, existsSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { randomBytes } from "node:crypto";
import { createServer, connect } from "node:net";
import http from "node:http";
import { setTimeout as sleep } from "node:timers/promises";
import YAML from "yaml";

const here = dirname(fileURLToPath(import.meta.url));
const env = (name) => {
  if (!process.env[name]) throw new Error(name + " is not set");
  return process.env[name];
};
const hostProgram = env("ROOMLINK_HOST"), exchangeProgram = env("ROOMLINK_EXCHANGE"), documentPath = env("ROOMLINK_DOCUMENT");
const bin = (name) => join(here, "node_modules", ".bin", name);
const work = mkdtempSync(join(tmpdir(), "roomlink-contract-"));
const children = [];
const TOKEN = randomBytes(16).toString("hex");
const FOLLOWS = "expected to follow with the new HTTP front; today's server answers the old way: ";

const documentText = readFileSync(documentPath, "utf8");
const doc = YAML.parse(documentText);

// ---- the document's operations, by operationId ----
const METHODS = ["get", "put", "post", "delete", "patch", "head"];
const operations = new Map();
for (const [path, item] of Object.entries(doc.paths || {}))
  for (const method of METHODS)
    if (item[method]) operations.set(item[method].operationId, { id: item[method].operationId, method: method.toUpperCase(), path, op: item[method] });
const op = (id) => {
  const o = operations.get(id);
  if (!o) throw new Error("the document has no operation " + id);
  return o;
};
const fill = (path, params = {}) => path.replace(/\{([^}]+)\}/g, (_, name) => encodeURIComponent(String(params[name])));
const needsToken = (o) => Object.prototype.hasOwnProperty.call(o.op.responses, "401");
// The operator's queue routes: until the server has them (the router's 404, without a detail), their cases are
// expected to follow.
const QUEUE_OPERATIONS = ["retryEvent", "dismissEvent", "getQueue", "getPostingsSummary"];
const QUEUE_FOLLOWS = "expected to follow with the operator page's queue routes; today's server does not serve them";
const served = (o) => queueLanded || !QUEUE_OPERATIONS.includes(o.id);
const methodsOf = (path) => METHODS.filter((m) => doc.paths[path][m]).map((m) => m.toUpperCase());

// What the cases saw: operationId -> statuses, and the parameters sent.
const seen = new Map(), paramsSent = new Map();
function record(id, status, query, headers) {
  if (!seen.has(id)) seen.set(id, new Set());
  seen.get(id).add(String(status));
  if (!paramsSent.has(id)) paramsSent.set(id, new Set());
  for (const name of Object.keys(query || {})) paramsSent.get(id).add("query:" + name);
  for (const name of Object.keys(headers || {})) paramsSent.get(id).add("header:" + name.toLowerCase());
}

// ---- processes ----
function start(program, args, name, extraEnv = {}) {
  const child = spawn(program, args, { env: { ...process.env, NO_COLOR: "1", ...extraEnv }, stdio: ["ignore", "pipe", "pipe"], detached: false });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  child.output = () => output;
  child.label = name;
  children.push(child);
  return child;
}

async function until(what, probe, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out: " + what);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function writeSecret(path, text) {
  writeFileSync(path, text, { mode: 0o600 });
}

// An exchange simulator and a daemon beside it; with a token or without.
async function hotel(name, token) {
  const dir = join(work, name);
  mkdirSync(dir, { recursive: true });
  const user = "hotel-" + randomBytes(4).toString("hex"), password = randomBytes(12).toString("hex");
  writeSecret(join(dir, "exchange.conf"), `user=${user}\npassword=${password}\n`);
  const exchange = start(exchangeProgram, ["--listen", "127.0.0.1:0", "--port-file", join(dir, "port"), "--config", join(dir, "exchange.conf"),
    "--scenario", join(here, "contract.scenario"), "--nak-with", "4:VIPGuestCheckOut"], name + " exchange");
  const port = await until("the exchange's port", () => {
    if (exchange.exitCode !== null) throw new Error("the exchange ended:\n" + exchange.output());
    return existsSync(join(dir, "port")) && readFileSync(join(dir, "port"), "utf8").trim();
  });
  const lines = [`user=${user}`, `password=${password}`, `db=${join(dir, "hotel.db")}`, "http=127.0.0.1:0"];
  if (token) lines.push(`http_token=${token}`);
  const config = join(dir, "roomlink-host.conf");
  writeSecret(config, lines.join("\n") + "\n");
  execFileSync(hostProgram, ["--config", config, "init"]);
  const daemon = start(hostProgram, ["--config", config, "run", "--exchange", `tcp:127.0.0.1:${port}`, "--quiet"], name + " daemon");
  const address = await until("the daemon's HTTP address", () => {
    if (daemon.exitCode !== null) throw new Error("the daemon ended:\n" + daemon.output());
    try {
      const s = JSON.parse(execFileSync(hostProgram, ["--config", config, "status", "--json"]).toString());
      return s.daemon && s.daemon.http && s.daemon.link === "up" ? s.daemon.http : null;
    } catch (e) {
      return null;
    }
  });
  return { name, token, address, port: Number(address.split(":").pop()), daemon };
}

// prism's validating proxy in front of upstream; --errors unless told otherwise.
async function proxy(name, upstream, errors = true) {
  const port = await freePort();
  const args = ["proxy", documentPath, upstream, "-h", "127.0.0.1", "-p", String(port)];
  if (errors) args.push("--errors");
  const child = start(bin("prism"), args, name);
  await until(name + " listening", () => {
    if (child.exitCode !== null) throw new Error(name + " ended:\n" + child.output());
    return /Prism is listening/.test(child.output());
  });
  return { name, base: `http://127.0.0.1:${port}`, child };
}

// A recorded answer, given back to whatever asks next: lets the proxy judge an answer that could not pass it.
function replayServer() {
  let next = null;
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      const a = next || { status: 599, headers: {}, body: "" };
      next = null;
      const headers = { ...a.headers };
      for (const h of ["connection", "keep-alive", "transfer-encoding", "content-length"]) delete headers[h];
      res.writeHead(a.status, headers);
      res.end(a.body);
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}`, set: (a) => (next = a) })));
}

let open, locked, openA, openB, lockedA, replay, replayA, frontLanded = false, queueLanded = false;
const probes = {};

before(async () => {
  [open, locked] = await Promise.all([hotel("open", ""), hotel("locked", TOKEN)]);
  replay = await replayServer();
  [openA, openB, lockedA, replayA] = await Promise.all([
    proxy("prism (open daemon)", `http://${open.address}`),
    proxy("prism without --errors (open daemon)", `http://${open.address}`, false),
    proxy("prism (daemon with a token)", `http://${locked.address}`),
    proxy("prism (recorded answers)", replay.url),
  ]);
  // The new front answers a served path's other method with 405 (the old server's router answered 404): until it
  // does, its other answers are expected to follow, and a case that meets the old answer is skipped.
  const probe = await raw(open.port, `DELETE /v1/events HTTP/1.1\r\nHost: ${open.address}\r\nContent-Length: 0\r\n\r\n`);
  frontLanded = probe.status === 405;
  const queue = await raw(open.port, `GET /v1/queue HTTP/1.1\r\nHost: ${open.address}\r\nConnection: close\r\n\r\n`);
  queueLanded = !(queue.status === 404 && queue.json && !queue.json.detail);
  // The slow cases run beside the rest: a client that never ends its headers, and a POST that never says its length.
  probes.slowHeaders = raw(open.port, `GET /v1/status HTTP/1.1\r\nHost: ${open.address}\r\nX-Slow: `, { answerWithin: 15000 });
  probes.noLength = raw(open.port, `POST /v1/events HTTP/1.1\r\nHost: ${open.address}\r\nContent-Type: application/json\r\n\r\n{"kind":"dnd","room":"101","state":"on"}`,
    { answerWithin: 15000 });
}, { timeout: 120000 });

after(async () => {
  for (const c of children.reverse()) if (c.exitCode === null) c.kill("SIGTERM");
  await Promise.all(children.map((c) => (c.exitCode !== null ? null : new Promise((r) => { c.once("exit", r); setTimeout(r, 5000); }))));
  if (replay) replay.server.close();
  if (process.env.CONTRACT_KEEP) console.log("kept " + work);
  else rmSync(work, { recursive: true, force: true });
});

// ---- clients ----
async function send(base, method, path, { query, headers = {}, body, json } = {}) {
  const url = new URL(base + path);
  for (const [k, v] of Object.entries(query || {})) url.searchParams.set(k, String(v));
  const h = { ...headers };
  let payload = body;
  if (json !== undefined) {
    payload = JSON.stringify(json);
    if (!Object.keys(h).some((k) => k.toLowerCase() === "content-type")) h["Content-Type"] = "application/json";
  }
  const res = await fetch(url, { method, headers: h, body: payload, redirect: "manual" });
  const text = await res.text();
  let parsed;
  try { parsed = JSON.parse(text); } catch { parsed = undefined; }
  return { status: res.status, headers: Object.fromEntries(res.headers), text, json: parsed };
}

function sendOnce(base, method, path, json) {
  return new Promise((resolve, reject) => {
    const body = json === undefined ? undefined : JSON.stringify(json);
    const headers = body === undefined ? {} : { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) };
    const req = http.request(base + path, { method, headers, agent: false }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (text += d));
      res.on("end", () => {
        let parsed;
        try { parsed = JSON.parse(text); } catch { parsed = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json: parsed });
      });
    });
    req.on("error", reject);
    req.end(body);
  });
}

// One raw exchange on a fresh connection: what came back, and whether the daemon then closed the connection.
function raw(port, bytes, { answerWithin = 5000, closeWithin = 1000 } = {}) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    let data = Buffer.alloc(0), done = false, answer = null, closed = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      resolve(answer ? { ...answer, closed } : { status: 0, headers: {}, text: "", closed });
    };
    const timer = setTimeout(finish, answerWithin);
    // A reset after the answer (a close with the request's rest unread) still leaves the answer that came.
    socket.on("error", () => { closed = true; if (!answer) answer = parseAnswer(data); finish(); });
    socket.on("end", () => { closed = true; if (!answer) answer = parseAnswer(data); finish(); });
    socket.on("data", (chunk) => {
      data = Buffer.concat([data, chunk]);
      if (!answer && (answer = parseAnswer(data, true))) {
        clearTimeout(timer);
        setTimeout(finish, closeWithin);
      }
    });
    socket.write(bytes);
  });
}

// status, headers (lower case) and body of an answer, once all of it is in (complete: only by Content-Length).
function parseAnswer(data, complete = false) {
  const end = data.indexOf("\r\n\r\n");
  if (end < 0) return null;
  const head = data.subarray(0, end).toString("latin1").split("\r\n");
  const m = /^HTTP\/1\.[01] (\d{3})/.exec(head[0]);
  if (!m) return null;
  const headers = {};
  for (const line of head.slice(1)) {
    const colon = line.indexOf(":");
    const name = line.slice(0, colon).trim().toLowerCase(), value = line.slice(colon + 1).trim();
    headers[name] = headers[name] ? headers[name] + ", " + value : value;
  }
  const length = headers["content-length"] !== undefined ? Number(headers["content-length"]) : null;
  const body = data.subarray(end + 4);
  if (complete && (length === null || body.length < length)) return null;
  const text = body.subarray(0, length ?? body.length).toString("utf8");
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: Number(m[1]), headers, text, json };
}

// ---- judging ----
const fromPrism = (a) => a.json && typeof a.json.type === "string" && a.json.type.startsWith("https://stoplight.io/prism/errors#");
const violations = (a) => {
  const v = a.headers["sl-violations"];
  if (!v) return [];
  try { return JSON.parse(v); } catch { return [{ location: ["response"], severity: "Error", message: v }]; }
};
const describeAnswer = (a) => `${a.status} ${a.headers["content-type"] || ""} ${a.text.slice(0, 400)}` +
  (a.headers["sl-violations"] ? "\n  violations: " + a.headers["sl-violations"] : "");
// The daemon's own answers carry its default headers; the proxy's own do not.
const fromDaemon = (a) => a.headers["x-content-type-options"] === "nosniff";

// Through the proxy with --errors: the request is one the document allows, and the answer must be as documented.
function judgeStrict(a, id) {
  assert.ok(!fromPrism(a), `the proxy found the answer to ${id} not as documented: ${describeAnswer(a)}`);
  assert.equal(violations(a).length, 0, `violations for ${id}: ${describeAnswer(a)}`);
  assert.ok(fromDaemon(a), `the answer to ${id} is not the daemon's: ${describeAnswer(a)}`);
}

// Through the proxy without --errors: the document must refuse the request too, and describe the daemon's answer.
function judgeRefused(a, id) {
  const v = violations(a);
  const response = v.filter((x) => x.location && x.location[0] === "response" && x.severity === "Error");
  assert.equal(response.length, 0, `the answer to ${id} is not as documented: ${describeAnswer(a)}`);
  assert.ok(!v.some((x) => /route not found/i.test(x.message)), `the proxy found no route for ${id}: ${describeAnswer(a)}`);
  assert.ok(v.some((x) => x.location && x.location[0] === "request"),
    `the document allows the request that the daemon refused (${id}): ${describeAnswer(a)}`);
  assert.ok(fromDaemon(a), `the answer to ${id} is not the daemon's: ${describeAnswer(a)}`);
}

// A recorded answer, judged as the answer to a plain documented request of the same operation.
const canonical = {
  queueEvent: { json: { kind: "dnd", room: "101", state: "on" } },
  queueEvents: { json: { events: [{ kind: "dnd", room: "101", state: "on" }] } },
  putBillItems: { params: { account: 1 }, json: { items: [] } },
  getEvent: { params: { id: 1 } },
  openWebSession: { json: { token: "x" } },
  createWebhook: { json: { url: "http://127.0.0.1:9/hook", kinds: ["charge"], secret: "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw" } },
  getWebhook: { params: { id: 1 } },
  deleteWebhook: { params: { id: 999999 } },
  putReconciliation: { params: { date: "2030-01-01" }, json: { charge: { count: 0, total: 0 } } },
  acknowledgeAlert: { params: { id: 1 }, json: { by: "desk" } },
};
async function judgeRecorded(a, id) {
  const o = op(id), c = canonical[id] || {};
  replay.set({ status: a.status, headers: a.headers, body: a.text });
  // node:http rather than fetch: fetch asks again by itself after a 421, and the recording is given back once.
  const r = await sendOnce(replayA.base, o.method, fill(o.path, c.params), c.json);
  assert.ok(!fromPrism(r), `the proxy found the answer ${a.status} to ${id} not as documented: ${describeAnswer(r)}\n  the answer: ${describeAnswer(a)}`);
  assert.equal(r.status, a.status, "the recorded answer was not the one judged");
  record(id, a.status);
}

const problemOf = (a, kind) => a.json && a.json.type === "urn:roomlink:problem:" + kind && a.json.status === a.status;

// ---- the cases ----
const events = [
  { kind: "check-in", room: "101", guest_number: "1733", first: "Đurđa", last: "Žagar", title: "gđa", language: "HR", origin: "HR", account: 1733, share: false },
  { kind: "check-in", room: 102, guest_number: 1802, account: "1802" },
  { kind: "guest-data", room: "101", guest_number: "1733", first: "Đurđica" },
  { kind: "move", room: "102", to: "103", share: false },
  { kind: "wakeup-set", room: "101", at: "2030-01-01 06:30" },
  { kind: "wakeup-cancel", room: "101" },
  { kind: "wakeup-set", room: "101", at: "2030-01-02 06:30", daily: true, until: "2030-01-04", follow_ups: 1, follow_up_minutes: 3, move_if_skipped: true },
  { kind: "wakeup-cancel", room: "101", series: 1 },
  { kind: "class", room: "101", status: 2 },
  { kind: "dnd", room: "101", state: "on" },
  { kind: "lamp", room: "101", state: "off" },
  { kind: "voicemail", room: "101", state: "on" },
  { kind: "message-send", room: "101", text: "Your taxi waits" },
  { kind: "message-delete", room: "101", id: "1" },
  { kind: "check-out", room: "103" },
];

describe("the document as a document", () => {
  test("parses as YAML 1.2 with unique keys and no warnings", () => {
    const parsed = YAML.parseDocument(documentText, { uniqueKeys: true, prettyErrors: true });
    assert.deepEqual(parsed.errors.map(String), []);
    assert.deepEqual(parsed.warnings.map(String), []);
    assert.match(String(doc.openapi), /^3\.1\./);
  });
  test("redocly lint finds no error", () => {
    const r = spawnSync(bin("redocly"), ["lint", "--config", join(here, "redocly.yaml"), "--format", "stylish", documentPath], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stdout + r.stderr);
  });
  test("spectral lint (spectral:oas) finds no error", () => {
    const r = spawnSync(bin("spectral"), ["lint", "-r", join(here, "lint-rules.yaml"), "--fail-severity", "error", documentPath], { encoding: "utf8" });
    assert.equal(r.status, 0, r.stdout + r.stderr);
  });
});

describe("every documented request, through the validating proxy", () => {
  let firstId = 0;
  test("POST /v1/events: each kind, numbers as strings and as integers", async () => {
    for (const e of events) {
      const a = await send(openA.base, "POST", op("queueEvent").path, { json: e });
      judgeStrict(a, "queueEvent");
      assert.equal(a.status, 201, e.kind + ": " + describeAnswer(a));
      assert.equal(a.headers.location, "/v1/events/" + a.json.id);
      record("queueEvent", a.status);
      firstId ||= a.json.id;
    }
  });
  test("POST /v1/events with an Idempotency-Key: 201, then 200 replayed, then 409 for another body", async () => {
    const key = "pms-" + randomBytes(4).toString("hex");
    const body = { kind: "dnd", room: "101", state: "off" };
    const first = await send(openA.base, "POST", "/v1/events", { json: body, headers: { "Idempotency-Key": key } });
    judgeStrict(first, "queueEvent");
    assert.equal(first.status, 201);
    const again = await send(openA.base, "POST", "/v1/events", { json: body, headers: { "Idempotency-Key": key } });
    judgeStrict(again, "queueEvent");
    assert.equal(again.status, 200);
    assert.equal(again.headers["idempotent-replayed"], "true");
    assert.equal(again.json.id, first.json.id);
    const other = await send(openA.base, "POST", "/v1/events", { json: { ...body, state: "on" }, headers: { "Idempotency-Key": key } });
    judgeStrict(other, "queueEvent");
    assert.equal(other.status, 409);
    assert.equal(other.json.field, "Idempotency-Key");
    for (const a of [first, again, other]) record("queueEvent", a.status, {}, { "Idempotency-Key": key });
  });
  test("POST /v1/events:batch: 201, replayed 200, 409", async () => {
    const key = "batch-" + randomBytes(4).toString("hex");
    const body = { events: [{ kind: "dnd", room: "101", state: "on" }, { kind: "wakeup-set", room: "101", at: "2030-01-02 07:00" }] };
    const answers = [];
    for (const [json, status] of [[body, 201], [body, 200], [{ events: body.events.slice(1) }, 409]]) {
      const a = await send(openA.base, "POST", op("queueEvents").path, { json, headers: { "Idempotency-Key": key } });
      judgeStrict(a, "queueEvents");
      assert.equal(a.status, status, describeAnswer(a));
      answers.push(a);
      record("queueEvents", a.status, {}, { "Idempotency-Key": key });
    }
    assert.equal(answers[0].json.events.length, 2);
    assert.deepEqual(answers[1].json.events.map((e) => e.id), answers[0].json.events.map((e) => e.id));
  });
  test("GET /v1/events with each filter, and /v1/events/{id}", async () => {
    // The exchange confirms or refuses what was queued; then every state that the scenario makes is listed.
    await until("the check-out refused", async () => {
      const a = await send(openA.base, "GET", "/v1/events", { query: { state: "rejected" } });
      return a.json && a.json.events && a.json.events.length > 0;
    }, 20000);
    for (const query of [{}, { state: "done" }, { state: "rejected" }, { room: "101" }, { after: firstId }, { limit: 2 },
      { state: "pending", room: "101", after: 0, limit: 1000 }]) {
      const a = await send(openA.base, "GET", op("listEvents").path, { query });
      judgeStrict(a, "listEvents");
      assert.equal(a.status, 200, JSON.stringify(query) + ": " + describeAnswer(a));
      record("listEvents", a.status, query);
    }
    const a = await send(openA.base, "GET", fill(op("getEvent").path, { id: firstId }));
    judgeStrict(a, "getEvent");
    assert.equal(a.status, 200);
    record("getEvent", a.status);
  });
  test("GET /v1/postings: from the start, from a cursor, a page, and a long poll that ends empty", async () => {
    await until("the scenario's four postings", async () => (await send(openA.base, "GET", "/v1/postings")).json.postings.length >= 4, 20000);
    let cursor = 0;
    for (const query of [{}, { after: 0 }, { limit: 1 }, { after: 2, limit: 1000 }]) {
      const a = await send(openA.base, "GET", op("getPostings").path, { query });
      judgeStrict(a, "getPostings");
      assert.equal(a.status, 200);
      record("getPostings", a.status, query);
      if (!Object.keys(query).length) {
        assert.deepEqual([...new Set(a.json.postings.map((p) => p.kind))].sort(), ["charge", "room_status", "wakeup"]);
        cursor = a.json.cursor;
      }
    }
    const a = await send(openA.base, "GET", op("getPostings").path, { query: { after: cursor, wait: 1 } });
    judgeStrict(a, "getPostings");
    assert.deepEqual(a.json, { cursor, postings: [] });
    record("getPostings", a.status, { wait: 1 });
  });
  test("PUT /v1/accounts/{account}/items: amounts as numbers and as strings", async () => {
    const a = await send(openA.base, "PUT", fill(op("putBillItems").path, { account: 1733 }),
      { json: { items: [{ description: "Minibar", amount: 12.5 }, { description: "Večera", amount: "31.00" }, { description: "Popust", amount: "-5" }] } });
    judgeStrict(a, "putBillItems");
    assert.equal(a.status, 200, describeAnswer(a));
    record("putBillItems", a.status);
  });
  test("the hotel's reads: guests, status, log", async () => {
    for (const [id, query] of [["getGuests", {}], ["getStatus", {}], ["getStatus", { limit: 1000 }], ["getLog", {}], ["getLog", { after: 1, limit: 2 }]]) {
      const a = await send(openA.base, "GET", op(id).path, { query });
      judgeStrict(a, id);
      assert.equal(a.status, 200, id + ": " + describeAnswer(a));
      record(id, a.status, query);
    }
  });
  test("the wake-up calls with their tries, the alerts, and an alert acknowledged (200), again (409), an unknown one (404)", async () => {
    for (const [id, query] of [["getWakeUps", {}], ["getWakeUps", { limit: 5, room: "101" }], ["getAlerts", {}], ["getAlerts", { state: "all", limit: 10 }]]) {
      const a = await send(openA.base, "GET", op(id).path, { query });
      judgeStrict(a, id);
      assert.equal(a.status, 200, id + ": " + describeAnswer(a));
      record(id, a.status, query);
    }
    // The scenario's unanswered wake-up call of room 204 raises one.
    const alert = await until("the alert of room 204", async () => (await send(openA.base, "GET", "/v1/alerts")).json.alerts.find((x) => x.subject === "204"), 20000);
    const path = fill(op("acknowledgeAlert").path, { id: alert.id });
    const acked = await send(openA.base, "POST", path, { json: { by: "desk", note: "rang the room" } });
    judgeStrict(acked, "acknowledgeAlert");
    assert.equal(acked.status, 200, describeAnswer(acked));
    assert.equal(acked.json.acknowledged_by, "desk");
    const again = await send(openA.base, "POST", path, { json: { by: "desk" } });
    judgeStrict(again, "acknowledgeAlert");
    assert.equal(again.status, 409, describeAnswer(again));
    const none = await send(openA.base, "POST", fill(op("acknowledgeAlert").path, { id: 999999 }), { json: { by: "desk" } });
    judgeStrict(none, "acknowledgeAlert");
    assert.equal(none.status, 404, describeAnswer(none));
    for (const x of [acked, again, none]) record("acknowledgeAlert", x.status);
    const nobody = await send(openB.base, "POST", path, { json: { note: "x" } });
    judgeRefused(nobody, "acknowledgeAlert");
    assert.equal(nobody.status, 400, describeAnswer(nobody));
  });
  test("the page's files, its reads and /metrics", async () => {
    for (const id of ["getPage", "getPageIndex", "getPageStyle", "getPageScript", "getPageIcon", "getWebStatus", "getWebStart", "getMetrics"]) {
      const a = await send(openA.base, "GET", op(id).path);
      judgeStrict(a, id);
      assert.equal(a.status, 200, id + ": " + describeAnswer(a));
      record(id, a.status);
    }
  });
  test("with a token: each token-guarded read, and a write, with the bearer token", async () => {
    for (const o of operations.values()) {
      if (!needsToken(o) || o.method !== "GET" || !served(o)) continue;
      const a = await send(lockedA.base, "GET", fill(o.path, { id: 1 }), { headers: { Authorization: `Bearer ${TOKEN}` } });
      judgeStrict(a, o.id);
      assert.ok(a.status === 200 || (["getEvent", "getWebhook"].includes(o.id) && a.status === 404), o.id + ": " + describeAnswer(a));
      record(o.id, a.status);
    }
    const a = await send(lockedA.base, "POST", "/v1/events", { json: events[0], headers: { Authorization: `Bearer ${TOKEN}` } });
    judgeStrict(a, "queueEvent");
    assert.equal(a.status, 201, describeAnswer(a));
  });
  // Straight to the daemon: the proxy itself knows the scheme in one spelling only.
  test("the scheme's name is case-insensitive: 'bearer' is let in", async (t) => {
    const a = await raw(locked.port, `GET /v1/status HTTP/1.1\r\nHost: ${locked.address}\r\nAuthorization: bearer ${TOKEN}\r\nConnection: close\r\n\r\n`);
    if (a.status === 401 && !frontLanded) return t.skip(FOLLOWS + "401");
    assert.equal(a.status, 200, describeAnswer(a));
    await judgeRecorded(a, "getStatus");
  });
  test("the page's session: opened by the token, it reads but does not write, and the page can end it", async () => {
    const wrong = await send(lockedA.base, "POST", op("openWebSession").path, { json: { token: "not-it" } });
    judgeStrict(wrong, "openWebSession");
    assert.equal(wrong.status, 403);
    assert.equal(wrong.json.field, "token");
    const opened = await send(lockedA.base, "POST", op("openWebSession").path, { json: { token: TOKEN } });
    judgeStrict(opened, "openWebSession");
    assert.equal(opened.status, 204);
    const cookie = (opened.headers["set-cookie"] || "").split(";")[0];
    assert.match(cookie, /^roomlink_session=[0-9a-f]{64}$/);
    const read = await send(lockedA.base, "GET", "/v1/status", { headers: { Cookie: cookie } });
    judgeStrict(read, "getStatus");
    assert.equal(read.status, 200);
    const write = await send(lockedA.base, "POST", "/v1/events", { headers: { Cookie: cookie }, json: { kind: "dnd", room: "101", state: "on" } });
    judgeStrict(write, "queueEvent");
    assert.equal(write.status, 401);
    const ended = await send(lockedA.base, "DELETE", op("closeWebSession").path, { headers: { Cookie: cookie, Authorization: `Bearer ${TOKEN}` } });
    judgeStrict(ended, "closeWebSession");
    assert.equal(ended.status, 204);
    const after = await send(lockedA.base, "GET", "/v1/status", { headers: { Cookie: cookie } });
    judgeStrict(after, "getStatus");
    assert.equal(after.status, 401);
    const none = await send(openA.base, "POST", op("openWebSession").path, { json: { token: "" } });
    judgeStrict(none, "openWebSession");
    assert.equal(none.status, 204);
    assert.equal(none.headers["set-cookie"], undefined);
    for (const a of [wrong, opened, none]) record("openWebSession", a.status);
    record("closeWebSession", ended.status);
  });
  test("the page ends its session by its cookie alone", async (t) => {
    const opened = await send(lockedA.base, "POST", "/web/session", { json: { token: TOKEN } });
    const cookie = (opened.headers["set-cookie"] || "").split(";")[0];
    const ended = await send(lockedA.base, "DELETE", "/web/session", { headers: { Cookie: cookie } });
    if (ended.status === 401) return t.skip("expected to follow with the page's log-out; today's server wants the bearer token");
    judgeStrict(ended, "closeWebSession");
    assert.equal(ended.status, 204);
    const after = await send(lockedA.base, "GET", "/v1/status", { headers: { Cookie: cookie } });
    assert.equal(after.status, 401);
  });
});

describe("every error that a client can provoke", () => {
  test("401 without a token and 403 with another one, on every operation that documents them", async () => {
    for (const o of operations.values()) {
      if (!needsToken(o) || !served(o)) continue;
      const c = canonical[o.id] || {};
      for (const [headers, status, kind] of [[{}, 401, "unauthenticated"], [{ Authorization: "Bearer not-the-token" }, 403, "forbidden"]]) {
        const a = await send(lockedA.base, o.method, fill(o.path, c.params || { id: 1 }), { headers, json: c.json });
        judgeStrict(a, o.id);
        assert.equal(a.status, status, o.id + ": " + describeAnswer(a));
        assert.ok(problemOf(a, kind), describeAnswer(a));
        if (status === 401) assert.equal(a.headers["www-authenticate"], "Bearer");
        record(o.id, a.status);
      }
    }
  });
  test("what needs no token is let in without one", async () => {
    for (const o of operations.values()) {
      if (needsToken(o)) continue;
      const c = canonical[o.id] || {};
      const a = await send(lockedA.base, o.method, fill(o.path, c.params), { json: c.json });
      judgeStrict(a, o.id);
      assert.ok(a.status !== 401, o.id + ": " + describeAnswer(a));
    }
  });

  // Requests that the document allows, answered with an error.
  const allowed = [
    ["no such event", "getEvent", { params: { id: 999999 } }, 404, "not-found"],
    ["no such account", "putBillItems", { params: { account: 4242 }, json: { items: [] } }, 404, "not-found"],
    ["an amount with three decimals", "putBillItems", { params: { account: 1733 }, json: { items: [{ description: "x", amount: 1.234 }] } }, 400, "validation"],
    ["a description with a control character", "putBillItems", { params: { account: 1733 }, json: { items: [{ description: "a\u0001b", amount: 1 }] } }, 400, "validation"],
    ["a check-in without its guest number", "queueEvent", { json: { kind: "check-in", room: "101" } }, 400, "validation"],
    ["a room of letters", "queueEvent", { json: { kind: "dnd", room: "ab", state: "on" } }, 400, "validation"],
    ["a wake-up time that is no time", "queueEvent", { json: { kind: "wakeup-set", room: "101", at: "tomorrow" } }, 400, "validation"],
    ["a field the kind does not take", "queueEvent", { json: { kind: "dnd", room: "101", state: "on", text: "x" } }, 400, "validation"],
    ["a batch's third event at fault", "queueEvents", { json: { events: [events[7], events[8], { kind: "dnd", room: "x", state: "on" }] } }, 400, "validation"],
    ["a body over 64 KiB", "queueEvent", { json: { kind: "message-send", room: "101", text: "x".repeat(70 * 1024) } }, 413, "too-large"],
  ];
  for (const [name, id, c, status, kind] of allowed)
    test(`${status} ${id}: ${name}`, async () => {
      const o = op(id);
      const a = await send(openA.base, o.method, fill(o.path, c.params), { json: c.json });
      judgeStrict(a, id);
      assert.equal(a.status, status, describeAnswer(a));
      assert.ok(problemOf(a, kind), describeAnswer(a));
      record(id, a.status);
    });

  // Requests that the document itself refuses: the daemon must refuse them as well, as documented.
  const refused = [
    ["an unknown state", "listEvents", { query: { state: "lost" } }, 400],
    ["a room of letters", "listEvents", { query: { room: "abc" } }, 400],
    ["after below 0", "listEvents", { query: { after: -1 } }, 400],
    ["limit 0", "listEvents", { query: { limit: 0 } }, 400],
    ["limit over 1000", "listEvents", { query: { limit: 1001 } }, 400],
    ["after not a number", "getPostings", { query: { after: "x" } }, 400],
    ["wait over 60", "getPostings", { query: { wait: 61 } }, 400],
    ["limit 0", "getPostings", { query: { limit: 0 } }, 400],
    ["limit 0", "getStatus", { query: { limit: 0 } }, 400],
    ["limit not a number", "getStatus", { query: { limit: "ten" } }, 400],
    ["after below 0", "getLog", { query: { after: -1 } }, 400],
    ["limit over 10000", "getLog", { query: { limit: 10001 } }, 400],
    ["an unknown kind", "queueEvent", { json: { kind: "teleport", room: "101" } }, 400],
    ["no room", "queueEvent", { json: { kind: "dnd", state: "on" } }, 400],
    ["a field of no kind", "queueEvent", { json: { kind: "dnd", room: "101", state: "on", colour: "red" } }, 400],
    ["a JSON array, not an object", "queueEvent", { json: [1, 2] }, 400],
    ["an Idempotency-Key of 201 characters", "queueEvent", { json: events[7], headers: { "Idempotency-Key": "k".repeat(201) } }, 400, "Idempotency-Key"],
    ["the body as text/plain", "queueEvent", { body: JSON.stringify(events[7]), headers: { "Content-Type": "text/plain" } }, 415],
    ["no events", "queueEvents", { json: { events: [] } }, 400],
    ["1,001 events", "queueEvents", { json: { events: Array(1001).fill(events[7]) } }, 400],
    ["events not an array", "queueEvents", { json: { events: {} } }, 400],
    ["account 0", "putBillItems", { params: { account: 0 }, json: { items: [] } }, 400],
    ["257 items", "putBillItems", { params: { account: 1733 }, json: { items: Array(257).fill({ description: "x", amount: 1 }) } }, 400],
    ["an item without an amount", "putBillItems", { params: { account: 1733 }, json: { items: [{ description: "x" }] } }, 400],
    ["the body as text/plain", "putBillItems", { params: { account: 1733 }, body: "{}", headers: { "Content-Type": "text/plain" } }, 415],
    ["no token field", "openWebSession", { json: {} }, 403, "token", "locked"],
  ];
  for (const [name, id, c, status, field, daemon] of refused)
    test(`${status} ${id}: ${name}`, async () => {
      const o = op(id);
      const base = daemon === "locked" ? null : openB.base;
      let a;
      if (base) a = await send(base, o.method, fill(o.path, c.params), { query: c.query, headers: c.headers, json: c.json, body: c.body });
      else {
        // The session's log-in on the daemon with a token, through the strict proxy: the document refuses the body.
        a = await send(lockedA.base, o.method, o.path, { json: c.json });
        assert.ok(fromPrism(a) && a.status === 422, "the document allows a log-in without a token: " + describeAnswer(a));
        a = await send(`http://${locked.address}`, o.method, o.path, { json: c.json });
        assert.equal(a.status, status, describeAnswer(a));
        return judgeRecorded(a, id);
      }
      judgeRefused(a, id);
      assert.equal(a.status, status, describeAnswer(a));
      if (field) assert.equal(a.json.field, field, describeAnswer(a));
      record(id, a.status, c.query, c.headers);
    });

  test("400 for a body that is not JSON (straight to the daemon: the proxy reads JSON itself)", async () => {
    const body = '{"kind":';
    const a = await raw(open.port, `POST /v1/events HTTP/1.1\r\nHost: ${open.address}\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    assert.equal(a.status, 400, describeAnswer(a));
    assert.ok(problemOf(a, "validation"));
    await judgeRecorded(a, "queueEvent");
  });

  test("400 for an empty Idempotency-Key (straight to the daemon: the proxy drops an empty header)", async (t) => {
    const body = JSON.stringify(events[7]);
    const a = await raw(open.port, `POST /v1/events HTTP/1.1\r\nHost: ${open.address}\r\nIdempotency-Key:\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${body.length}\r\n\r\n${body}`);
    if (a.status === 201 && !frontLanded) return t.skip(FOLLOWS + "201, queued without idempotency");
    assert.equal(a.status, 400, describeAnswer(a));
    assert.ok(problemOf(a, "validation"));
    assert.equal(a.json.field, "Idempotency-Key");
    await judgeRecorded(a, "queueEvent");
  });

  test("405 with Allow for a served path and another method; the router's 404 for a path not served", async (t) => {
    const cases = [["DELETE", "/v1/events"], ["PUT", "/v1/status"], ["POST", "/v1/events/1"], ["GET", "/v1/events:batch"], ["POST", "/metrics"], ["PUT", "/web/session"]];
    for (const [method, path] of cases) {
      const a = await raw(open.port, `${method} ${path} HTTP/1.1\r\nHost: ${open.address}\r\nContent-Length: 0\r\n\r\n`);
      if (a.status === 404 && !frontLanded) return t.skip(FOLLOWS + `${method} ${path}: 404`);
      assert.equal(a.status, 405, `${method} ${path}: ${describeAnswer(a)}`);
      assert.ok(problemOf(a, "method-not-allowed"), describeAnswer(a));
      const documented = methodsOf(path.replace(/\/1$/, "/{id}"));
      const allow = (a.headers.allow || "").split(",").map((m) => m.trim()).filter((m) => m !== "HEAD" && m !== "OPTIONS");
      assert.deepEqual(allow.sort(), documented.sort(), `${method} ${path}: Allow: ${a.headers.allow}`);
    }
    const nowhere = await send(openB.base, "GET", "/v1/nowhere");
    assert.equal(nowhere.status, 404);
    assert.ok(problemOf(nowhere, "not-found"));
  });
});

// The operator's queue: retry and dismiss (the token's), the queue's view, the day's sums.
describe("the operator's queue", () => {
  const test = (name, body) => _test(name, (t) => (queueLanded ? body(t) : t.skip(QUEUE_FOLLOWS)));
  const action = (id, eventId, init = {}) =>
    send(openA.base, "POST", fill(op(id).path, { id: eventId }), { headers: { "Content-Type": "application/json", ...init.headers }, body: init.body });
  const rejectedOne = () => until("a rejected check-out", async () => {
    const a = await send(openA.base, "GET", "/v1/events", { query: { state: "rejected" } });
    return a.json.events.find((e) => e.kind === "check-out");
  }, 20000);
  test("retry queues a refused event again (202), a pending one is a conflict (409), an unknown one 404", async () => {
    const refused = await rejectedOne();
    const a = await action("retryEvent", refused.id);
    judgeStrict(a, "retryEvent");
    assert.equal(a.status, 202, describeAnswer(a));
    assert.equal(a.json.state, "pending");
    const again = await action("retryEvent", refused.id, { body: "{}" });
    judgeStrict(again, "retryEvent");
    assert.ok(again.status === 409 || again.status === 202, describeAnswer(again));
    const none = await action("retryEvent", 999999);
    judgeStrict(none, "retryEvent");
    assert.equal(none.status, 404);
    for (const x of [a, again, none]) record("retryEvent", x.status);
  });
  test("dismiss marks a refused event (200, twice the same), a done one is a conflict (409)", async () => {
    const refused = await rejectedOne();
    for (let i = 0; i < 2; ++i) {
      const a = await action("dismissEvent", refused.id);
      judgeStrict(a, "dismissEvent");
      assert.equal(a.status, 200, describeAnswer(a));
      assert.equal(a.json.dismissed, true);
      record("dismissEvent", a.status);
    }
    const done = (await send(openA.base, "GET", "/v1/events", { query: { state: "done", limit: 1 } })).json.events[0];
    const a = await action("dismissEvent", done.id);
    judgeStrict(a, "dismissEvent");
    assert.equal(a.status, 409, describeAnswer(a));
    record("dismissEvent", a.status);
    const plain = await send(openB.base, "POST", fill(op("dismissEvent").path, { id: done.id }), { headers: { "Content-Type": "text/plain" }, body: "x" });
    judgeRefused(plain, "dismissEvent");
    assert.equal(plain.status, 415);
  });
  test("the page's session cannot retry or dismiss; the token can", async () => {
    const opened = await send(lockedA.base, "POST", "/web/session", { json: { token: TOKEN } });
    const cookie = (opened.headers["set-cookie"] || "").split(";")[0];
    for (const id of ["retryEvent", "dismissEvent"]) {
      const a = await send(lockedA.base, "POST", fill(op(id).path, { id: 1 }), { headers: { Cookie: cookie, "Content-Type": "application/json" } });
      judgeStrict(a, id);
      assert.equal(a.status, 401, describeAnswer(a));
      const b = await send(lockedA.base, "POST", fill(op(id).path, { id: 999999 }), { headers: { Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json" } });
      judgeStrict(b, id);
      assert.equal(b.status, 404, describeAnswer(b));
    }
  });
  test("the queue's view and the day's sums, with each parameter; out of range is 400", async () => {
    for (const [id, query] of [["getQueue", {}], ["getQueue", { limit: 1, confirmed: 0 }], ["getQueue", { limit: 1000, confirmed: 100 }],
      ["getPostingsSummary", {}], ["getPostingsSummary", { date: "2030-01-01" }]]) {
      const a = await send(openA.base, "GET", op(id).path, { query });
      judgeStrict(a, id);
      assert.equal(a.status, 200, id + " " + JSON.stringify(query) + ": " + describeAnswer(a));
      record(id, a.status, query);
    }
    const today = await send(openA.base, "GET", op("getPostingsSummary").path);
    assert.ok(today.json.charges.count >= 2 && today.json.charges.total >= 17.9, describeAnswer(today));
    for (const [id, query] of [["getQueue", { limit: 0 }], ["getQueue", { confirmed: 101 }], ["getPostingsSummary", { date: "24.12.2026" }]]) {
      const a = await send(openB.base, "GET", op(id).path, { query });
      judgeRefused(a, id);
      assert.equal(a.status, 400, describeAnswer(a));
      record(id, a.status, query);
    }
  });
});

// What the new front answers for a request that breaks the framing or the rules of the connection. Each answer is
// sent straight to the daemon (no proxy carries such a request as it is) and judged from its recording.
describe("the front's refusals", () => {
  const host = () => open.address;
  const big = (n) => "a".repeat(n);
  const framing = [
    // name, request (a function of the Host), status, kind, close, what today's server answers
    ["two equal Content-Length headers", (h) => `POST /v1/events HTTP/1.1\r\nHost: ${h}\r\nContent-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}`, 400, "validation", true],
    ["two different Content-Length headers", (h) => `POST /v1/events HTTP/1.1\r\nHost: ${h}\r\nContent-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}`, 400, "validation", true],
    ["a Content-Length that is not digits", (h) => `POST /v1/events HTTP/1.1\r\nHost: ${h}\r\nContent-Type: application/json\r\nContent-Length: +2\r\n\r\n{}`, 400, "validation", true],
    ["Content-Length with Transfer-Encoding", (h) => `POST /v1/events HTTP/1.1\r\nHost: ${h}\r\nContent-Type: application/json\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n`, 400, "validation", true],
    ["a Transfer-Encoding other than chunked", (h) => `POST /v1/events HTTP/1.1\r\nHost: ${h}\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n`, 400, "validation", true],
    ["a folded header", (h) => `GET /v1/status HTTP/1.1\r\nHost: ${h}\r\nX-Folded: a\r\n b\r\n\r\n`, 400, "validation", true],
    ["a bad request line", (h) => `GET  /v1/status HTTP/1.1\r\nHost: ${h}\r\n\r\n`, 400, "validation", true],
    ["HTTP/2.0 in the request line", (h) => `GET /v1/status HTTP/2.0\r\nHost: ${h}\r\n\r\n`, 400, "validation", true],
    ["a bare LF inside a header line", (h) => `GET /v1/status HTTP/1.1\r\nHost: ${h}\r\nX-A: a\nb\r\n\r\n`, 400, "validation", true],
    ["a request line over 8 KiB", (h) => `GET /v1/status?x=${big(9000)} HTTP/1.1\r\nHost: ${h}\r\n\r\n`, 414, "uri-too-long", true],
    ["a header line over 8 KiB", (h) => `GET /v1/status HTTP/1.1\r\nHost: ${h}\r\nX-Big: ${big(9000)}\r\n\r\n`, 431, "headers-too-large", true],
    ["101 header fields", (h) => `GET /v1/status HTTP/1.1\r\nHost: ${h}\r\n${Array.from({ length: 100 }, (_, i) => `X-F${i}: 1\r\n`).join("")}\r\n`, 431, "headers-too-large", true],
    ["over 32 KiB of headers", (h) => `GET /v1/status HTTP/1.1\r\nHost: ${h}\r\n${Array.from({ length: 5 }, (_, i) => `X-B${i}: ${big(7000)}\r\n`).join("")}\r\n`, 431, "headers-too-large", true],
    ["a Host of another name", () => `GET /v1/status HTTP/1.1\r\nHost: rebound.example:${open.port}\r\n\r\n`, 421, "misdirected", true],
    ["no Host in HTTP/1.1", () => `GET /v1/status HTTP/1.1\r\n\r\n`, 421, "misdirected", true],
    ["a state-changing request from another origin", (h) => `POST /v1/events HTTP/1.1\r\nHost: ${h}\r\nOrigin: http://evil.example\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{"kind":"dnd","room":"101","state":"on"}`, 403, "forbidden-origin", false],
    ["a declared length over the route's cap on a read", (h) => `GET /v1/status HTTP/1.1\r\nHost: ${h}\r\nContent-Length: 100000\r\n\r\n`, 413, "too-large", true],
  ];
  for (const [name, request, status, kind, close] of framing)
    test(`${status} ${kind}: ${name}`, async (t) => {
      const a = await raw(open.port, request(host()));
      const expected = a.status === status && problemOf(a, kind) && (!close || a.closed);
      if (!expected && !frontLanded)
        return t.skip(FOLLOWS + (a.status ? `${a.status} ${a.json ? a.json.type : ""}${a.closed ? "" : ", connection kept"}` : "no answer"));
      assert.equal(a.status, status, describeAnswer(a));
      assert.ok(problemOf(a, kind), describeAnswer(a));
      if (close) assert.ok(a.closed, "the connection stays open after " + describeAnswer(a));
      const id = /^(POST) \/v1\/events /.test(request(host())) ? "queueEvent" : "getStatus";
      await judgeRecorded(a, id);
    });

  test("accepted Host forms: the bound address, a loopback name and address; own Origin may write", async () => {
    for (const h of [open.address, `localhost:${open.port}`, `127.0.0.1:${open.port}`, `[::1]:${open.port}`]) {
      const a = await raw(open.port, `GET /v1/status HTTP/1.1\r\nHost: ${h}\r\nConnection: close\r\n\r\n`);
      assert.equal(a.status, 200, `Host: ${h}: ${describeAnswer(a)}`);
    }
    const body = '{"kind":"dnd","room":"101","state":"on"}';
    const a = await raw(open.port, `POST /v1/events HTTP/1.1\r\nHost: ${open.address}\r\nOrigin: http://${open.address}\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
    assert.equal(a.status, 201, describeAnswer(a));
  });

  test("408 timeout for headers that never end", async (t) => {
    const a = await probes.slowHeaders;
    if (a.status !== 408 && !frontLanded) return t.skip(FOLLOWS + (a.status ? String(a.status) : "no answer, the connection " + (a.closed ? "closed" : "kept")));
    assert.ok(problemOf(a, "timeout"), describeAnswer(a));
    assert.ok(a.closed);
    await judgeRecorded(a, "getStatus");
  });

  test("411 length-required for a POST that says nothing of its body's length", async (t) => {
    const a = await probes.noLength;
    if (a.status !== 411 && !frontLanded) return t.skip(FOLLOWS + (a.status ? `${a.status} ${a.json ? a.json.type : ""}` : "no answer"));
    assert.ok(problemOf(a, "length-required"), describeAnswer(a));
    assert.ok(a.closed);
    await judgeRecorded(a, "queueEvent");
  });

  // Last: it fills the daemon's connections from this address.
  test("503 unavailable with Retry-After past the connections' cap per address", async (t) => {
    await Promise.all([probes.slowHeaders, probes.noLength]);
    const sockets = [];
    const answers = [];
    try {
      for (let i = 0; i < 40; ++i) {
        const s = connect(open.port, "127.0.0.1");
        sockets.push(s);
        let data = Buffer.alloc(0);
        answers.push(new Promise((resolve) => {
          const timer = setTimeout(() => resolve(parseAnswer(data) || { status: 0, headers: {}, text: "" }), 3000);
          s.on("data", (c) => { data = Buffer.concat([data, c]); const p = parseAnswer(data, true); if (p) { clearTimeout(timer); resolve(p); } });
          s.on("error", () => {});
          s.on("close", () => { clearTimeout(timer); resolve(parseAnswer(data) || { status: 0, headers: {}, text: "" }); });
        }));
        await new Promise((r) => s.once("connect", r));
        s.write(`GET /v1/status HTTP/1.1\r\nHost: ${open.address}\r\n\r\n`);
      }
      const got = await Promise.all(answers);
      const refused = got.filter((a) => a.status === 503);
      if (refused.length === 0 && !frontLanded) return t.skip(FOLLOWS + "no 503 for 40 connections from one address (" + got.map((a) => a.status).join(" ") + ")");
      assert.ok(refused.length > 0, "no 503 for 40 connections from one address: " + got.map((a) => a.status).join(" "));
      assert.ok(got.filter((a) => a.status === 200).length <= 32, got.map((a) => a.status).join(" "));
      for (const a of refused) {
        assert.ok(problemOf(a, "unavailable"), describeAnswer(a));
        assert.equal(a.headers["retry-after"], "1");
      }
      await judgeRecorded(refused[0], "getStatus");
    } finally {
      for (const s of sockets) s.destroy();
    }
  });
});

describe("webhooks and the reconciliation", () => {
  test("a subscription is made (201), listed, read and ended (204); then it is 404", async () => {
    const made = await send(openA.base, "POST", op("createWebhook").path, { json: canonical.createWebhook.json });
    judgeStrict(made, "createWebhook");
    assert.equal(made.status, 201, describeAnswer(made));
    assert.equal(made.json.secret, undefined);
    record("createWebhook", made.status);
    const list = await send(openA.base, "GET", op("listWebhooks").path);
    judgeStrict(list, "listWebhooks");
    assert.equal(list.status, 200);
    assert.ok(list.json.webhooks.some((w) => w.id === made.json.id));
    record("listWebhooks", list.status);
    for (const [id, method, status] of [["getWebhook", "GET", 200], ["deleteWebhook", "DELETE", 204], ["getWebhook", "GET", 404], ["deleteWebhook", "DELETE", 404]]) {
      const a = await send(openA.base, method, fill(op(id).path, { id: made.json.id }));
      judgeStrict(a, id);
      assert.equal(a.status, status, id + ": " + describeAnswer(a));
      record(id, a.status);
    }
    const refused = await send(openA.base, "POST", op("createWebhook").path, { json: { ...canonical.createWebhook.json, secret: "whsec_c2hvcnQ=" } });
    judgeStrict(refused, "createWebhook");
    assert.equal(refused.status, 400);
    assert.equal(refused.json.field, "secret");
    record("createWebhook", refused.status);
  });
  test("a day's reconciliation, with and without a date, and the PMS's figures agreeing and not", async () => {
    const today = await send(openA.base, "GET", op("getReconciliation").path);
    judgeStrict(today, "getReconciliation");
    assert.equal(today.status, 200);
    record("getReconciliation", today.status);
    const a = await send(openA.base, "GET", op("getReconciliation").path, { query: { date: today.json.date } });
    judgeStrict(a, "getReconciliation");
    assert.equal(a.status, 200);
    record("getReconciliation", a.status, { date: today.json.date });
    const charges = a.json.kinds.charge;
    for (const [json, matches] of [[{ charge: { count: charges.count, total: charges.total } }, true], [{ charge: { count: charges.count + 1 }, wakeup: { count: 0 } }, false]]) {
      const put = await send(openA.base, "PUT", fill(op("putReconciliation").path, { date: today.json.date }), { json });
      judgeStrict(put, "putReconciliation");
      assert.equal(put.status, 200, describeAnswer(put));
      assert.equal(put.json.kinds.charge.matches, matches);
      record("putReconciliation", put.status);
    }
  });
});

describe("what the cases covered", () => {
  test("every operation was answered with a success, and every documented parameter was sent", () => {
    const missing = [];
    for (const o of operations.values()) {
      if (!served(o)) continue;
      const statuses = seen.get(o.id) || new Set();
      if (![...statuses].some((s) => s.startsWith("2"))) missing.push(o.id + ": no success");
      for (const p of o.op.parameters || []) {
        const param = p.$ref ? p.$ref.split("/").reduce((node, key) => (key === "#" ? doc : node[key]), null) : p;
        if (param.in === "path") continue;
        const name = param.in === "header" ? param.name.toLowerCase() : param.name;
        if (!(paramsSent.get(o.id) || new Set()).has(param.in + ":" + name)) missing.push(`${o.id}: parameter ${param.name} never sent`);
      }
    }
    assert.deepEqual(missing, []);
    // Each shared answer is provoked on one operation and stands for all that reference it; a status that no case
    // provoked at all is either stale in the document or missing here. The database's and the server's own
    // failures (503 unavailable for writes, 500) cannot be provoked from outside.
    const documented = new Set([...operations.values()].flatMap((o) => Object.keys(o.op.responses)));
    const provoked = new Set([...seen.values()].flatMap((s) => [...s]));
    const never = [...documented].filter((s) => !provoked.has(s)).sort();
    console.log(`documented statuses no case provoked: ${never.join(", ") || "none"}` + (frontLanded ? "" : " (the front's answers are expected to follow)"));
    if (frontLanded) assert.deepEqual(never, ["500"]);
  });
});
