// The operator's page: reads the daemon's API (status and the queue each second, the postings feed and the log,
// both long-polled) and shows them live. Its session only reads; retrying or dismissing an event, or acknowledging an alert, takes the API's
// token, which the page holds only when the operator gave it in this tab (kept in sessionStorage, gone with the tab).
"use strict";

const WAIT_SECONDS = 25;           // a long poll's wait; the server answers at once when something is new
const REFRESH_MS = 1000;           // status and queue, which have no feed of their own
const LONG_WAIT_SECONDS = 60;      // an open event waiting longer than this stands out
const LOG_ROWS = 500;              // lines kept on the page
const PAGE_ROWS = 200;             // rows a postings table shows at once; the rest are a page away
const FEED_PAGE = 1000;            // postings asked for at once
const SUMS_REFRESH_MS = 60000;     // the day's sums are read again from the server this often
const QUEUE_ROWS = 200;            // events of the queue listed in each group
const CALL_ROWS = 50;              // wake-up calls listed with their follow-ups
const BEEP_EVERY_MS = 30000;       // while the link is down, with the sound on
const OPERATOR_KEY = "roomlink.operator";
const TOKEN_KEY = "roomlink.token";
const SOUND_KEY = "roomlink.sound";
const TITLE = document.title;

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
  day: "",                 // the hotel's date the tables are of
  postingsAfter: "",
  logAfter: "",
  log: [],
  alerts: [],              // the server's open alerts: shown until someone acknowledges them there
  alertsShown: "",         // what the alerts' list was built from
  callsShown: "",          // what the wake-up calls' table was built from
  started: false,          // the feeds' cursors are set
  loops: 0,                // bumped on each (re)start, so that a superseded loop ends
  tokenRequired: null,     // whether the daemon has a token at all (null: not known yet)
  token: loadToken(),
  linkDown: null,
  lastBeep: 0,
  queueShown: "",          // what the queue's rows were built from
  // The day's calls: the server's sums as of its cursor, and what the feed brought past that cursor.
  sums: null,              // { cursor, count, cents, date }
  past: { count: 0, cents: 0 },
  local: { count: 0, cents: 0 },  // all the feed brought today, while the server's sums are not in yet
  sumsAt: 0,
};

const $ = (id) => document.getElementById(id);

function loadToken() {
  try { return sessionStorage.getItem(TOKEN_KEY) || ""; } catch (e) { return ""; }
}
function keepToken(token) {
  state.token = token;
  try {
    if (token) sessionStorage.setItem(TOKEN_KEY, token);
    else sessionStorage.removeItem(TOKEN_KEY);
  } catch (e) { /* private mode: held for this page only */ }
}

// --- the server ---------------------------------------------------------------------------------------------

class NeedsToken extends Error {}

async function getJson(path) {
  const response = await fetch(path, { credentials: "same-origin", headers: { Accept: "application/json" }, cache: "no-store" });
  if (response.status === 401 || response.status === 403) throw new NeedsToken();
  if (!response.ok) throw new Error(path + ": " + response.status + " " + response.statusText);
  return response.json();
}

// A change through the API: with the token when the page holds one. The answer's status and body.
async function postChange(path, body = {}) {
  const headers = { "Content-Type": "application/json", Accept: "application/json" };
  if (state.token) headers.Authorization = "Bearer " + state.token;
  const response = await fetch(path, { method: "POST", credentials: "same-origin", headers, body: JSON.stringify(body), cache: "no-store" });
  let answer = {};
  try { answer = await response.json(); } catch (e) { /* no body */ }
  return { status: response.status, body: answer };
}

function showProblem(text) {
  const p = $("problem");
  if (p.textContent !== text) p.textContent = text;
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

let audio = null;
function beep() {
  try {
    audio = audio || new AudioContext();
    const tone = audio.createOscillator(), level = audio.createGain();
    tone.frequency.value = 880;
    level.gain.value = 0.25;
    tone.connect(level).connect(audio.destination);
    tone.start();
    tone.stop(audio.currentTime + 0.45);
  } catch (e) { /* no audio here */ }
}

function soundOn() {
  return $("sound").checked;
}

function showStatus(status) {
  if (status.now) { state.now = status.now; state.nowAt = performance.now(); }
  if (typeof status.token_required === "boolean" && status.token_required !== state.tokenRequired) {
    state.tokenRequired = status.token_required;
    showChangeRights();
  }
  const link = status.link || {};
  const up = link.state === "up";
  const since = link.since ? " since " + timeText(link.since) : "";
  $("top").className = "top " + (up ? "up" : "down");
  $("link").className = "link " + (up ? "up" : "down");
  const text = up ? "Link up" + since : "LINK DOWN" + since + (link.reason ? " (" + link.reason + ")" : "");
  if ($("link-text").textContent !== text) $("link-text").textContent = text;
  document.title = up ? TITLE : "LINK DOWN – roomlink";
  const now = performance.now();
  if (!up && (state.linkDown !== true || now - state.lastBeep >= BEEP_EVERY_MS)) {
    if (soundOn()) beep();
    state.lastBeep = now;
  }
  state.linkDown = !up;
  $("fact-link").textContent = (up ? "up" : "down" + (link.reason ? " (" + link.reason + ")" : "")) + since;
  $("fact-login").textContent = link.last_login ? timeText(link.last_login) : "–";
  $("fact-poll").textContent = link.last_poll_answered ? timeText(link.last_poll_answered) : "–";
  const refused = link.login_refused_since;
  $("fact-refused-row").hidden = !refused;
  $("fact-refused").textContent = refused ? "since " + timeText(refused) + (link.login_refused_reason ? " (" + link.login_refused_reason + ")" : "") : "";
  $("fact-now").textContent = state.now ? state.now.slice(0, 16) : "–";
}

// --- the queue ------------------------------------------------------------------------------------------------

// Retry and dismiss show where they can work: the daemon has no token, or the page holds it.
function canChange() {
  return state.tokenRequired === false || (state.tokenRequired === true && !!state.token);
}

function showChangeRights() {
  const locked = state.tokenRequired === true && !state.token;
  $("unlock").hidden = !locked;
  $("changes-note").textContent = locked ? "Retry and dismiss need the API token." : "";
  $("logout").hidden = state.tokenRequired !== true;
  state.queueShown = "";  // the rows are built again, with or without their buttons
}

function waitedOf(e) {
  return (e.state === "pending" || e.state === "in-flight") ? nowSeconds() - secondsOf(e.queued_at) : NaN;
}

function queueRow(e, group) {
  const tr = document.createElement("tr");
  tr.dataset.event = e.id;
  const waited = waitedOf(e);
  if (group === "failed") tr.classList.add("failed", e.state);
  if (group === "confirmed") tr.classList.add("confirmed");
  if (waited > LONG_WAIT_SECONDS) tr.classList.add("waiting-long");
  cell(tr, String(e.id));
  cell(tr, e.room || "–");
  cell(tr, EVENT_KINDS[e.code] || e.kind || e.code || "–");
  cell(tr, e.guest_name || (e.guest_id ? "guest " + e.guest_id : "–"));
  cell(tr, timeText(e.queued_at), "time");
  cell(tr, group === "confirmed" ? (e.confirmation === "confirmed" ? "confirmed" : "done") : e.state, "state");
  cell(tr, String(e.attempts ?? 0), "num");
  cell(tr, e.confirmation || (e.state === "in-flight" ? "awaiting the answer" : "–"), "verdict");
  const took = group === "waiting" ? waited : secondsOf(e.completed_at) - secondsOf(e.queued_at);
  cell(tr, durationText(took), "num waited");
  const actions = cell(tr, "", "actions");
  if (group === "failed" && canChange()) {
    for (const [verb, label] of [["retry", "Retry"], ["dismiss", "Dismiss"]]) {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = label;
      button.dataset.action = verb;
      button.dataset.event = e.id;
      button.setAttribute("aria-label", label + " event " + e.id + " (" + (EVENT_KINDS[e.code] || e.kind) + ", room " + e.room + ")");
      actions.appendChild(button);
    }
  }
  return tr;
}

function showQueue(queue) {
  // Built again only when something changed, so that a button a person is about to press stays where it is.
  const key = JSON.stringify([queue.waiting, queue.failed, queue.confirmed, queue.waiting_count, queue.failed_count]);
  if (key !== state.queueShown) {
    state.queueShown = key;
    for (const group of ["waiting", "failed", "confirmed"]) {
      const fragment = document.createDocumentFragment();
      for (const e of queue[group] || []) fragment.appendChild(queueRow(e, group));
      $("queue-" + group).replaceChildren(fragment);
    }
    const open = queue.waiting_count || 0, failed = queue.failed_count || 0;
    const parts = [];
    if (open) parts.push(open + " open");
    if (failed) parts.push(failed + " failed");
    $("queue-count").textContent = parts.length ? "(" + parts.join(", ") + ")" : "";
    $("queue-empty").hidden = open > 0;
    return;
  }
  // The waited times run on between changes.
  for (const tr of $("queue-waiting").rows) {
    const e = (queue.waiting || []).find((x) => String(x.id) === tr.dataset.event);
    if (!e) continue;
    const waited = waitedOf(e);
    tr.classList.toggle("waiting-long", waited > LONG_WAIT_SECONDS);
    tr.querySelector("td.waited").textContent = durationText(waited);
  }
}

async function changeEvent(button) {
  const id = button.dataset.event, verb = button.dataset.action;
  button.disabled = true;
  try {
    const { status, body } = await postChange("/v1/events/" + encodeURIComponent(id) + ":" + verb);
    if (status === 401 || status === 403) {
      keepToken("");
      showChangeRights();
      $("unlock-error").textContent = "The token is needed again.";
    } else if (status >= 300) {
      $("changes-note").textContent = "Event " + id + ": " + (body.detail || body.title || status);
    } else {
      $("changes-note").textContent = "Event " + id + (verb === "retry" ? " is queued again." : " is dismissed.");
    }
  } catch (e) {
    $("changes-note").textContent = "Event " + id + ": the daemon does not answer.";
  }
  state.queueShown = "";
  refreshNow();
}

async function unlock(event) {
  event.preventDefault();
  const token = $("unlock-token").value;
  $("unlock-token").value = "";
  const response = await fetch("/web/session", { method: "POST", credentials: "same-origin", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ token }) });
  if (!response.ok) {
    $("unlock-error").textContent = response.status === 403 ? "That token is not the daemon's." : "Not unlocked: " + response.status;
    return;
  }
  $("unlock-error").textContent = "";
  keepToken(token);
  showChangeRights();
  refreshNow();
}

// --- the postings ---------------------------------------------------------------------------------------------

// A table of postings, newest first, that shows one page of PAGE_ROWS at a time: new postings go in at the top
// while the newest page is shown (the rows beyond it leave at the bottom), so a posting costs the same however
// many the day has; older pages are built when asked for.
function pagedTable(id, renderRow) {
  const t = { id, body: document.querySelector("#" + id + " tbody"), pager: document.querySelector('.pager[data-for="' + id + '"]'),
    items: [], end: null, renderRow };
  t.pager.addEventListener("click", (ev) => {
    const button = ev.target.closest("button[data-page]");
    if (button) turnPage(t, button.dataset.page);
  });
  showRange(t);
  return t;
}

function appendRows(t, list) {
  if (!list.length) return;
  for (const item of list) t.items.push(item);
  if (t.end === null) {
    const fresh = list.length > PAGE_ROWS ? list.slice(-PAGE_ROWS) : list;
    const fragment = document.createDocumentFragment();
    for (let i = fresh.length - 1; i >= 0; --i) fragment.appendChild(t.renderRow(fresh[i]));
    t.body.prepend(fragment);
    while (t.body.rows.length > PAGE_ROWS) t.body.lastElementChild.remove();
  }
  showRange(t);
}

function buildPage(t) {
  const end = t.end === null ? t.items.length : t.end;
  const fragment = document.createDocumentFragment();
  for (let i = end - 1; i >= Math.max(0, end - PAGE_ROWS); --i) fragment.appendChild(t.renderRow(t.items[i]));
  t.body.replaceChildren(fragment);
  showRange(t);
}

function turnPage(t, where) {
  const n = t.items.length;
  let end = t.end === null ? n : t.end;
  if (where === "newest") end = n;
  else if (where === "newer") end = Math.min(n, end + PAGE_ROWS);
  else if (where === "older") end = Math.max(Math.min(n, PAGE_ROWS), end - PAGE_ROWS);
  t.end = end >= n ? null : end;
  buildPage(t);
}

function showRange(t) {
  const n = t.items.length, end = t.end === null ? n : t.end, start = Math.max(0, end - PAGE_ROWS);
  t.pager.querySelector(".range").textContent = n === 0 ? "none yet" : (n - end + 1) + "–" + (n - start) + " of " + n + ", newest first";
  t.pager.querySelector('[data-page="newest"]').disabled = t.end === null;
  t.pager.querySelector('[data-page="newer"]').disabled = t.end === null;
  t.pager.querySelector('[data-page="older"]').disabled = start === 0;
}

function isToday(stamp) {
  return !state.now || String(stamp || "").slice(0, 10) === state.now.slice(0, 10);
}

function answerOf(p) {
  if (p.code === "14") return { text: "set at the telephone", bad: false };
  if (p.code === "15") return { text: "cleared at the telephone", bad: false };
  const status = String(p.status || "").toUpperCase();
  return { text: ANSWERS[status] || status || "–", bad: status !== "ANSWERED" };
}

function chargeRow(c) {
  const tr = document.createElement("tr");
  cell(tr, timeText(c.posted_at || c.recorded_at), "time");
  cell(tr, c.room);
  cell(tr, c.digits || "–", "digits");
  cell(tr, durationText(c.duration_s), "num duration");
  const amount = c.cost === null || c.cost === undefined ? NaN : Number(c.cost);
  cell(tr, isFinite(amount) ? amountText(amount) : (c.cost_text || "–") + " (not a number)", "num amount");
  return tr;
}

function wakeUpRow(w) {
  const answer = answerOf(w);
  const tr = document.createElement("tr");
  tr.dataset.key = w.key;
  cell(tr, timeText(w.reported_at), "time");
  cell(tr, w.room);
  cell(tr, timeText(w.wake_at));
  cell(tr, answer.text, "outcome");
  if (answer.bad && w.code === "22") tr.classList.add("not-answered");
  return tr;
}

function roomRow(r) {
  const tr = document.createElement("tr");
  cell(tr, timeText(r.reported_at), "time");
  cell(tr, r.room);
  const meaning = ROOM_STATUS[r.status];
  cell(tr, meaning ? meaning + " (" + r.status + ")" : "status code " + r.status);
  return tr;
}

let tables = null;

function centsOf(c) {
  const amount = c.cost === null || c.cost === undefined ? NaN : Number(c.cost);
  return isFinite(amount) ? Math.round(amount * 100) : 0;
}

function addPostings(list) {
  const charges = [], wakeups = [], rooms = [];
  for (const p of list) {
    if (p.kind === "charge" && isToday(p.recorded_at)) {
      charges.push(p);
      const cents = centsOf(p);
      state.local.count += 1;
      state.local.cents += cents;
      if (state.sums && p.cursor > state.sums.cursor) { state.past.count += 1; state.past.cents += cents; }
    } else if (p.kind === "wakeup" && isToday(p.reported_at)) {
      wakeups.push({ ...p, key: String(p.cursor) });
    } else if (p.kind === "room_status" && isToday(p.reported_at)) {
      rooms.push(p);
    }
  }
  appendRows(tables.charges, charges);
  appendRows(tables.wakeups, wakeups);
  appendRows(tables.rooms, rooms);
  if (charges.length) showSums();
}

// The count and total at the top and under the calls: the server's own sums, and what came past them.
function showSums() {
  const count = state.sums ? state.sums.count + state.past.count : state.local.count;
  const cents = state.sums ? state.sums.cents + state.past.cents : state.local.cents;
  const total = amountText(cents / 100);
  $("day-count").textContent = String(count);
  $("day-total").textContent = total;
  $("charges-total").textContent = total;
}

async function readSums() {
  const day = state.now ? state.now.slice(0, 10) : "";
  const summary = await getJson("/v1/postings/summary" + (day ? "?date=" + day : ""));
  const sums = { cursor: summary.cursor, count: summary.charges.count, cents: Math.round(Number(summary.charges.total) * 100), date: summary.date };
  // What the feed brought past the server's cursor is added; the charges are in the feed's order, newest last.
  const past = { count: 0, cents: 0 };
  const items = tables.charges.items;
  for (let i = items.length - 1; i >= 0 && items[i].cursor > sums.cursor; --i) { past.count += 1; past.cents += centsOf(items[i]); }
  state.sums = sums;
  state.past = past;
  state.sumsAt = performance.now();
  showSums();
}

// The server's open alerts; each stays until someone acknowledges it there, which takes the API's token.
function showAlerts(list) {
  const key = JSON.stringify(list);
  if (key === state.alertsShown) return;
  state.alertsShown = key;
  state.alerts = list;
  const fragment = document.createDocumentFragment();
  for (const a of list) {
    const li = document.createElement("li");
    li.dataset.alert = a.id;
    const text = document.createElement("span");
    text.textContent = a.text + " (since " + timeText(a.raised_at) + ")";
    const note = document.createElement("input");
    note.type = "text";
    note.maxLength = 200;
    note.placeholder = "note for the next shift";
    note.setAttribute("aria-label", "Note on alert " + a.id);
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = "Acknowledge";
    button.setAttribute("aria-label", a.kind === "wakeup" ? "Acknowledge the unanswered wake-up call of room " + a.subject
                                                          : "Acknowledge the alert: " + a.text);
    button.addEventListener("click", () => acknowledge(a, note.value, button));
    li.append(text, note, button);
    fragment.appendChild(li);
  }
  $("alert-list").replaceChildren(fragment);
  $("alerts").hidden = list.length === 0;
}

async function acknowledge(alert, note, button) {
  const by = $("ack-by").value.trim();
  if (!by) {
    $("ack-note").textContent = "Say who acknowledges it.";
    $("ack-by").focus();
    return;
  }
  try { localStorage.setItem(OPERATOR_KEY, by); } catch (e) { /* private mode */ }
  button.disabled = true;
  try {
    const { status, body } = await postChange("/v1/alerts/" + encodeURIComponent(alert.id) + "/ack", { by, note });
    if (status === 401 || status === 403) {
      keepToken("");
      showChangeRights();
      $("ack-note").textContent = "Acknowledging needs the API token: unlock the changes above.";
    } else if (status >= 300) {
      $("ack-note").textContent = "Alert " + alert.id + ": " + (body.detail || body.title || status);
    } else {
      $("ack-note").textContent = "Alert " + alert.id + " acknowledged by " + by + ".";
    }
  } catch (e) {
    $("ack-note").textContent = "Alert " + alert.id + ": the daemon does not answer.";
  }
  button.disabled = false;
  refreshNow();
}

// The wake-up calls ordered: each with its tries, the last one's state.
const CALL_STATES = { answered: "answered", unanswered: "NOT ANSWERED, tries over", waiting: "waiting", cancelled: "cancelled", "not set": "not set" };
function showCalls(list) {
  const key = JSON.stringify(list);
  if (key === state.callsShown) return;
  state.callsShown = key;
  const fragment = document.createDocumentFragment();
  for (const c of list) {
    const tr = document.createElement("tr");
    tr.dataset.call = c.id;
    cell(tr, c.room);
    cell(tr, timeText(c.wake_at), "time");
    const tries = c.tries.map((t) => timeText(t.wake_at) + " " + (t.outcome ? answerOf({ code: "22", status: t.outcome }).text : t.event_state));
    cell(tr, tries.join(" → "), "tries");
    cell(tr, CALL_STATES[c.state] || c.state, c.state === "unanswered" ? "unanswered" : "");
    fragment.appendChild(tr);
  }
  $("calls").querySelector("tbody").replaceChildren(fragment);
}

// --- the log --------------------------------------------------------------------------------------------------

function showLog() {
  const filter = $("room-filter").value.trim();
  const body = document.querySelector("#log tbody");
  const pattern = filter ? new RegExp("(^|\\D)" + filter.replace(/[^0-9A-Za-z]/g, "") + "(\\D|$)") : null;
  const fragment = document.createDocumentFragment();
  for (let i = state.log.length - 1; i >= 0; --i) {
    const line = state.log[i];
    if (pattern && !pattern.test(line.text)) continue;
    const tr = document.createElement("tr");
    cell(tr, timeText(line.at), "time");
    cell(tr, line.text, "line");
    fragment.appendChild(tr);
  }
  body.replaceChildren(fragment);
}

// --- the loops ------------------------------------------------------------------------------------------------

let wakeRefresh = null;
function refreshNow() {
  if (wakeRefresh) wakeRefresh();
}

async function refreshLoop(generation) {
  while (generation === state.loops) {
    try {
      const [status, queue, alerts, calls] = await Promise.all([getJson("/web/status"), getJson("/v1/queue?limit=" + QUEUE_ROWS + "&confirmed=5"),
        getJson("/v1/alerts"), getJson("/v1/wakeups?limit=" + CALL_ROWS)]);
      if (generation !== state.loops) return;
      showStatus(status);
      showAlerts(alerts.alerts || []);
      showCalls(calls.wakeups || []);
      // A new day starts the tables afresh.
      if (state.day && state.now && state.now.slice(0, 10) !== state.day) return newDay();
      showQueue(queue);
      if (!state.sums || performance.now() - state.sumsAt > SUMS_REFRESH_MS) await readSums();
      showProblem("");
    } catch (e) {
      if (e instanceof NeedsToken) return askForToken();
      showProblem("The daemon does not answer: " + e.message);
    }
    await new Promise((r) => {
      wakeRefresh = r;
      setTimeout(r, REFRESH_MS);
    });
    wakeRefresh = null;
  }
}

// Follows a feed by its cursor; a feed without a long poll answers at once, and is then asked again a second later.
async function feedLoop(generation, path, cursorName, take) {
  while (generation === state.loops) {
    try {
      const asked = performance.now();
      const page = await getJson(path + "?after=" + encodeURIComponent(state[cursorName] || 0) + "&wait=" + WAIT_SECONDS + "&limit=" + FEED_PAGE);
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

function clearPostings() {
  for (const t of Object.values(tables)) {
    t.items = [];
    t.end = null;
    t.body.replaceChildren();
    showRange(t);
  }
  state.alertsShown = "";
  state.callsShown = "";
  state.sums = null;
  state.past = { count: 0, cents: 0 };
  state.local = { count: 0, cents: 0 };
  showSums();
}

function newDay() {
  ++state.loops;
  state.started = false;
  clearPostings();
  start();
}

async function start() {
  const generation = ++state.loops;
  if (!state.started) {
    try {
      const [from, status] = await Promise.all([getJson("/web/start"), getJson("/web/status")]);
      if (generation !== state.loops) return;
      showStatus(status);
      state.day = state.now.slice(0, 10);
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
    addPostings(list);
    return list.length > 0;
  });
  feedLoop(generation, "/v1/log", "logAfter", (page) => {
    const lines = page.lines || [];
    if (!lines.length) return false;
    state.log.push(...lines);
    // A line the daemon held back a moment is stored after later ones: shown by its time, as a person reads a log.
    state.log.sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0));
    if (state.log.length > LOG_ROWS) state.log.splice(0, state.log.length - LOG_ROWS);
    showLog();
    return true;
  });
}

function askForToken(why) {
  ++state.loops;
  state.started = false;
  $("main").hidden = true;
  $("login").hidden = false;
  if (why) $("login-why").textContent = why;
  $("token").focus();
}

async function logIn(event) {
  event.preventDefault();
  const error = $("login-error");
  error.hidden = true;
  const token = $("token").value;
  const response = await fetch("/web/session", {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ token }),
  });
  $("token").value = "";
  if (response.ok) {
    keepToken(token);
    clearPostings();
    state.log = [];
    showLog();
    return start();
  }
  error.textContent = response.status === 403 || response.status === 401 ? "That token is not the daemon's." : "The log-in failed: " + response.status;
  error.hidden = false;
}

// Ends the session on the server (its cookie is expired there too) and forgets the token this tab held.
async function logOut() {
  const headers = {};
  if (state.token) headers.Authorization = "Bearer " + state.token;
  try {
    await fetch("/web/session", { method: "DELETE", credentials: "same-origin", headers, cache: "no-store" });
  } catch (e) { /* the session ends with its time all the same */ }
  keepToken("");
  showChangeRights();
  askForToken("You are logged out. Give the token to open the page again.");
}

document.addEventListener("DOMContentLoaded", () => {
  tables = { charges: pagedTable("charges", chargeRow), wakeups: pagedTable("wakeups", wakeUpRow), rooms: pagedTable("rooms", roomRow) };
  $("login").addEventListener("submit", logIn);
  try { $("ack-by").value = localStorage.getItem(OPERATOR_KEY) || ""; } catch (e) { /* private mode */ }
  $("unlock").addEventListener("submit", unlock);
  $("logout").addEventListener("click", logOut);
  $("room-filter").addEventListener("input", showLog);
  $("queue").addEventListener("click", (ev) => {
    const button = ev.target.closest("button[data-action]");
    if (button) changeEvent(button);
  });
  try { $("sound").checked = localStorage.getItem(SOUND_KEY) === "on"; } catch (e) { /* private mode */ }
  $("sound").addEventListener("change", () => {
    try { localStorage.setItem(SOUND_KEY, soundOn() ? "on" : "off"); } catch (e) { /* private mode */ }
    // Browsers let a page sound only after a person's gesture: this one.
    if (soundOn()) {
      try { audio = audio || new AudioContext(); audio.resume(); } catch (e) { /* no audio here */ }
    }
  });
  start();
});
