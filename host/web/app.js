// The operator's page: reads the daemon's API (status, events, the postings feed and the log, both long-polled)
// and shows them live. Read-only: the one thing it keeps is which unanswered wake-ups a person has acknowledged.
"use strict";

const WAIT_SECONDS = 25;           // a long poll's wait; the server answers at once when something is new
const REFRESH_MS = 1000;           // status and queue, which have no feed of their own
const LONG_WAIT_SECONDS = 60;      // an open event waiting longer than this stands out
const LOG_ROWS = 500;              // lines kept on the page
const ACK_KEY = "roomlink.acknowledged-wakeups";

// Room status codes as the hotel's telephones send them; a code not listed is shown as its number.
const ROOM_STATUS = {
  "1": "needs cleaning",
  "2": "cleaned",
  "3": "inspected",
  "4": "out of order",
  "5": "out of service",
};
// AnswerStatus of a wake-up report, and the kinds of wake-up posting.
const ANSWERS = { ANSWERED: "answered", NOANSWER: "NOT ANSWERED", BUSY: "NOT ANSWERED (busy)" };
const EVENT_KINDS = {
  "76": "check-in", "77": "check-out", "51": "room move", "52": "guest data", "64": "wake-up set", "65": "wake-up cancel",
  "63": "class of service", "53": "do-not-disturb", "54": "message lamp", "57": "voice mail", "55": "text message",
  "56": "text message delete",
};

const state = {
  now: "",                 // the hotel's local time, from the server: "YYYY-MM-DD HH:MM:SS"
  nowAt: 0,                // performance.now() when it came
  postingsAfter: "",
  logAfter: "",
  charges: new Map(),      // key -> posting
  wakeups: new Map(),
  rooms: new Map(),
  log: [],
  acknowledged: loadAcknowledged(),
  lastEvent: 0,
  started: false,          // the feeds' cursors are set            // the highest event id seen
  loops: 0,                // bumped on each (re)start, so that a superseded loop ends
};

const $ = (id) => document.getElementById(id);

function loadAcknowledged() {
  try { return new Set(JSON.parse(localStorage.getItem(ACK_KEY) || "[]")); } catch (e) { return new Set(); }
}
function saveAcknowledged() {
  try { localStorage.setItem(ACK_KEY, JSON.stringify([...state.acknowledged].slice(-500))); } catch (e) { /* private mode */ }
}

// --- the server ---------------------------------------------------------------------------------------------

class NeedsToken extends Error {}

async function getJson(path) {
  const response = await fetch(path, { credentials: "same-origin", headers: { Accept: "application/json" }, cache: "no-store" });
  if (response.status === 401 || response.status === 403) throw new NeedsToken();
  if (!response.ok) throw new Error(path + ": " + response.status + " " + response.statusText);
  return response.json();
}

function showProblem(text) {
  const p = $("problem");
  p.textContent = text;
  p.hidden = !text;
}

// --- times, amounts, texts ------------------------------------------------------------------------------------

// Stored times are the hotel's local time already ("YYYY-MM-DD HH:MM:SS"); they are shown as they are, never
// moved into the browser's zone. Today's shows its time only.
function timeText(stamp) {
  if (!stamp) return "–";
  const s = String(stamp).replace("T", " ");
  const today = state.now.slice(0, 10);
  return today && s.slice(0, 10) === today ? s.slice(11, 19) : s.slice(0, 16);
}

function secondsOf(stamp) {
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d)(?::(\d\d))?/.exec(String(stamp || ""));
  return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)) / 1000 : NaN;
}

// The hotel's now in seconds, run on from the last server time by the browser's monotonic clock.
function nowSeconds() {
  return secondsOf(state.now) + (performance.now() - state.nowAt) / 1000;
}

function durationText(seconds) {
  if (!isFinite(seconds) || seconds < 0) return "–";
  seconds = Math.floor(seconds);
  if (seconds < 60) return seconds + " s";
  if (seconds < 3600) return Math.floor(seconds / 60) + " min " + (seconds % 60) + " s";
  return Math.floor(seconds / 3600) + " h " + Math.floor((seconds % 3600) / 60) + " min";
}

function amountText(value) {
  const n = Number(value);
  return isFinite(n) ? n.toFixed(2) : "–";
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

// --- the link -------------------------------------------------------------------------------------------------

function showStatus(status) {
  if (status.now) { state.now = status.now; state.nowAt = performance.now(); }
  const link = status.link || {};
  const up = link.state === "up";
  const box = $("link");
  box.className = "link " + (up ? "up" : "down");
  const since = link.since ? " since " + timeText(link.since) : "";
  $("link-text").textContent = (up ? "Link up" : "Link down") + since;
  $("fact-link").textContent = (up ? "up" : "down" + (link.reason ? " (" + link.reason + ")" : "")) + since;
  $("fact-login").textContent = link.last_login ? timeText(link.last_login) : "–";
  $("fact-poll").textContent = link.last_poll_answered ? timeText(link.last_poll_answered) : "–";
  const refused = link.login_refused_since;
  $("fact-refused-row").hidden = !refused;
  $("fact-refused").textContent = refused ? "since " + timeText(refused) + (link.login_refused_reason ? " (" + link.login_refused_reason + ")" : "") : "";
  $("fact-now").textContent = state.now ? state.now.slice(0, 16) : "–";
}

// --- the queue ------------------------------------------------------------------------------------------------

function showQueue(events) {
  const body = document.querySelector("#queue tbody");
  const open = events.filter((e) => ["pending", "in-flight", "unconfirmed", "rejected"].includes(e.state));
  body.replaceChildren();
  for (const e of open) {
    const tr = document.createElement("tr");
    tr.dataset.event = e.id;
    const waited = (e.state === "pending" || e.state === "in-flight") ? nowSeconds() - secondsOf(e.queued_at) : NaN;
    if (e.state === "rejected") tr.classList.add("rejected");
    if (waited > LONG_WAIT_SECONDS || e.state === "unconfirmed") tr.classList.add("waiting-long");
    cell(tr, String(e.id));
    cell(tr, e.room || "–");
    cell(tr, EVENT_KINDS[e.code] || e.kind || e.code || "–");
    cell(tr, e.state, "state");
    cell(tr, String(e.attempts ?? 0), "num");
    cell(tr, e.confirmation || (e.state === "in-flight" ? "awaiting the answer" : "–"), "verdict");
    cell(tr, isFinite(waited) ? durationText(waited) : "–", "num waited");
    body.appendChild(tr);
  }
  // Confirmed ones of the last minutes, so that a person sees an event through to its end.
  for (const e of events.filter((x) => x.state === "done").slice(0, 5)) {
    const tr = document.createElement("tr");
    tr.dataset.event = e.id;
    tr.classList.add("confirmed");
    cell(tr, String(e.id));
    cell(tr, e.room || "–");
    cell(tr, EVENT_KINDS[e.code] || e.kind || e.code || "–");
    cell(tr, e.confirmation === "confirmed" ? "confirmed" : "done", "state");
    cell(tr, String(e.attempts ?? 0), "num");
    cell(tr, e.confirmation || "–", "verdict");
    cell(tr, durationText(secondsOf(e.completed_at) - secondsOf(e.queued_at)), "num waited");
    body.appendChild(tr);
  }
  $("queue-count").textContent = open.length ? "(" + open.length + " open)" : "";
  $("queue-empty").hidden = open.length > 0;
}

// --- the postings ---------------------------------------------------------------------------------------------

function isToday(stamp) {
  return !state.now || String(stamp || "").slice(0, 10) === state.now.slice(0, 10);
}

function addPosting(p) {
  const key = String(p.cursor);
  if (p.kind === "charge") state.charges.set(key, p);
  else if (p.kind === "wakeup") state.wakeups.set(key, { ...p, key });
  else if (p.kind === "room_status") state.rooms.set(key, p);
}

function answerOf(p) {
  if (p.code === "14") return { text: "set at the telephone", bad: false };
  if (p.code === "15") return { text: "cleared at the telephone", bad: false };
  const status = String(p.status || "").toUpperCase();
  return { text: ANSWERS[status] || status || "–", bad: status !== "ANSWERED" };
}

function showPostings() {
  const charges = [...state.charges.values()].filter((c) => isToday(c.recorded_at)).reverse();
  const cbody = document.querySelector("#charges tbody");
  cbody.replaceChildren();
  let total = 0;
  for (const c of charges) {
    const tr = document.createElement("tr");
    cell(tr, timeText(c.posted_at || c.recorded_at), "time");
    cell(tr, c.room);
    cell(tr, c.digits || "–", "digits");
    cell(tr, durationText(c.duration_s), "num duration");
    const amount = c.cost === null || c.cost === undefined ? NaN : Number(c.cost);
    cell(tr, isFinite(amount) ? amountText(amount) : (c.cost_text || "–") + " (not a number)", "num amount");
    if (isFinite(amount)) total += Math.round(amount * 100);
    cbody.appendChild(tr);
  }
  $("charges-total").textContent = amountText(total / 100);

  const wbody = document.querySelector("#wakeups tbody");
  wbody.replaceChildren();
  const alerts = [];
  for (const w of [...state.wakeups.values()].filter((x) => isToday(x.reported_at)).reverse()) {
    const answer = answerOf(w);
    const tr = document.createElement("tr");
    cell(tr, timeText(w.reported_at), "time");
    cell(tr, w.room);
    cell(tr, timeText(w.wake_at));
    cell(tr, answer.text, "outcome");
    if (answer.bad && w.code === "22") {
      tr.classList.add("not-answered");
      if (state.acknowledged.has(w.key)) tr.classList.add("acknowledged");
      else alerts.push(w);
    }
    wbody.appendChild(tr);
  }
  showAlerts(alerts);

  const rbody = document.querySelector("#rooms tbody");
  rbody.replaceChildren();
  for (const r of [...state.rooms.values()].filter((x) => isToday(x.reported_at)).reverse()) {
    const tr = document.createElement("tr");
    cell(tr, timeText(r.reported_at), "time");
    cell(tr, r.room);
    const meaning = ROOM_STATUS[r.status];
    cell(tr, meaning ? meaning + " (" + r.status + ")" : "status code " + r.status);
    rbody.appendChild(tr);
  }
}

function showAlerts(alerts) {
  const list = $("alert-list");
  list.replaceChildren();
  for (const w of alerts) {
    const li = document.createElement("li");
    const text = document.createElement("span");
    text.textContent = "Room " + w.room + ": wake-up at " + timeText(w.wake_at) + " " + answerOf(w).text;
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = "Acknowledge";
    button.setAttribute("aria-label", "Acknowledge the unanswered wake-up call of room " + w.room);
    button.addEventListener("click", () => {
      state.acknowledged.add(w.key);
      saveAcknowledged();
      showPostings();
    });
    li.append(text, button);
    list.appendChild(li);
  }
  $("alerts").hidden = alerts.length === 0;
}

// --- the log --------------------------------------------------------------------------------------------------

function showLog() {
  const filter = $("room-filter").value.trim();
  const body = document.querySelector("#log tbody");
  body.replaceChildren();
  const pattern = filter ? new RegExp("(^|\\D)" + filter.replace(/[^0-9A-Za-z]/g, "") + "(\\D|$)") : null;
  for (let i = state.log.length - 1; i >= 0; --i) {
    const line = state.log[i];
    if (pattern && !pattern.test(line.text)) continue;
    const tr = document.createElement("tr");
    cell(tr, timeText(line.at), "time");
    cell(tr, line.text, "line");
    body.appendChild(tr);
  }
}

// --- the loops ------------------------------------------------------------------------------------------------

async function refreshLoop(generation) {
  while (generation === state.loops) {
    try {
      // The open ones by state, and the last few finished ones (the list runs oldest first from its cursor).
      const asked = ["pending", "in-flight", "unconfirmed", "rejected"].map((s) => getJson("/v1/events?limit=200&state=" + s));
      asked.push(getJson("/v1/events?limit=20&state=done&after=" + Math.max(0, state.lastEvent - 20)));
      const [status, ...lists] = await Promise.all([getJson("/web/status"), ...asked]);
      const events = lists.flatMap((l) => l.events).sort((a, b) => a.id - b.id);
      for (const e of events) state.lastEvent = Math.max(state.lastEvent, e.id);
      showStatus(status);
      showQueue(events.filter((e) => e.state !== "done").concat(events.filter((e) => e.state === "done").reverse()));
      showProblem("");
    } catch (e) {
      if (e instanceof NeedsToken) return askForToken();
      showProblem("The daemon does not answer: " + e.message);
    }
    await new Promise((r) => setTimeout(r, REFRESH_MS));
  }
}

// Follows a feed by its cursor; a feed without a long poll answers at once, and is then asked again a second later.
async function feedLoop(generation, path, cursorName, take) {
  while (generation === state.loops) {
    try {
      const asked = performance.now();
      const page = await getJson(path + "?after=" + encodeURIComponent(state[cursorName] || 0) + "&wait=" + WAIT_SECONDS);
      if (generation !== state.loops) return;
      const fresh = take(page);
      if (page.cursor !== undefined && page.cursor !== null) state[cursorName] = String(page.cursor);
      if (!fresh && performance.now() - asked < REFRESH_MS) await new Promise((r) => setTimeout(r, REFRESH_MS));
    } catch (e) {
      if (e instanceof NeedsToken) return askForToken();
      showProblem("The daemon does not answer: " + e.message);
      await new Promise((r) => setTimeout(r, 2000));
    }
  }
}

async function start() {
  const generation = ++state.loops;
  if (!state.started) {
    try {
      const from = await getJson("/web/start");
      state.postingsAfter = String(from.postings_after);
      state.logAfter = String(from.log_after);
      state.started = true;
    } catch (e) {
      if (e instanceof NeedsToken) return askForToken();
      showProblem("The daemon does not answer: " + e.message);
    }
  }
  $("login").hidden = true;
  $("main").hidden = false;
  refreshLoop(generation);
  feedLoop(generation, "/v1/postings", "postingsAfter", (page) => {
    const list = page.postings || [];
    for (const p of list) addPosting(p);
    if (list.length) showPostings();
    return list.length > 0;
  });
  feedLoop(generation, "/v1/log", "logAfter", (page) => {
    const lines = page.lines || [];
    if (!lines.length) return false;
    state.log.push(...lines);
    if (state.log.length > LOG_ROWS) state.log.splice(0, state.log.length - LOG_ROWS);
    showLog();
    return true;
  });
}

function askForToken() {
  ++state.loops;
  $("main").hidden = true;
  $("login").hidden = false;
  $("token").focus();
}

async function logIn(event) {
  event.preventDefault();
  const error = $("login-error");
  error.hidden = true;
  const response = await fetch("/web/session", {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ token: $("token").value }),
  });
  $("token").value = "";
  if (response.ok) return start();
  error.textContent = response.status === 403 || response.status === 401 ? "That token is not the daemon's." : "The log-in failed: " + response.status;
  error.hidden = false;
}

document.addEventListener("DOMContentLoaded", () => {
  $("login").addEventListener("submit", logIn);
  $("room-filter").addEventListener("input", showLog);
  // The waited times run on between refreshes.
  start();
});
