#include "store/schema.h"

#include <string>

namespace roomlink::host {
namespace {

// Migration n takes the schema from version n to n + 1; user_version records how far a file has come.
const char *const kMigrations[] = {
    R"sql(
CREATE TABLE accounts(
  account INTEGER PRIMARY KEY,
  opened_at TEXT NOT NULL);
CREATE TABLE guests(
  guest_id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  guest_number TEXT NOT NULL,
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  language TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT '',
  account INTEGER NOT NULL REFERENCES accounts(account),
  share INTEGER NOT NULL DEFAULT 0,
  in_house INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL);
CREATE INDEX guests_by_room ON guests(room, in_house);
CREATE INDEX guests_by_number ON guests(guest_number, in_house);
CREATE TABLE bill_items(
  id INTEGER PRIMARY KEY,
  account INTEGER NOT NULL REFERENCES accounts(account),
  description TEXT NOT NULL,
  amount REAL NOT NULL,
  posted_at TEXT NOT NULL);
CREATE INDEX bill_items_by_account ON bill_items(account, id);
CREATE TABLE text_messages(
  id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  guest_id INTEGER NOT NULL DEFAULT 0,
  text TEXT NOT NULL,
  created_at TEXT NOT NULL,
  deleted_at TEXT);
CREATE TABLE events(
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL,
  room TEXT NOT NULL DEFAULT '',
  old_room TEXT NOT NULL DEFAULT '',
  guest_id INTEGER NOT NULL DEFAULT 0,
  share INTEGER NOT NULL DEFAULT 0,
  old_share INTEGER NOT NULL DEFAULT 0,
  switch_on INTEGER NOT NULL DEFAULT 0,
  line_status TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL DEFAULT '',
  wake_at TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK(state IN ('pending', 'in-flight', 'done', 'failed', 'rejected', 'unconfirmed')),
  attempts INTEGER NOT NULL DEFAULT 0,
  not_before TEXT NOT NULL DEFAULT '',
  fail_code TEXT NOT NULL DEFAULT '',
  request TEXT NOT NULL DEFAULT '',
  confirmation TEXT NOT NULL DEFAULT '',
  queued_at TEXT NOT NULL,
  fetched_at TEXT NOT NULL DEFAULT '',
  completed_at TEXT NOT NULL DEFAULT '');
CREATE INDEX events_by_state ON events(state, id);
CREATE INDEX events_by_room ON events(room, id);
CREATE TABLE charges(
  id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  digits TEXT NOT NULL,
  posted_at TEXT NOT NULL,
  duration_s INTEGER NOT NULL,
  cost REAL NOT NULL,
  recorded_at TEXT NOT NULL,
  UNIQUE(room, digits, posted_at, duration_s, cost));
CREATE TABLE wakeups(
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL,
  room TEXT NOT NULL,
  wake_at TEXT NOT NULL,
  status TEXT NOT NULL,
  reported_at TEXT NOT NULL);
CREATE TABLE room_status(
  id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  status TEXT NOT NULL,
  reported_at TEXT NOT NULL);
CREATE TABLE log(
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  text TEXT NOT NULL);
CREATE TABLE daemon(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
)sql",
    // A charge whose cost is no finite number is kept as the exchange wrote it: cost NULL (never equal to another,
    // so never taken for a repeat), the text in cost_text, and a flag that says why.
    R"sql(
CREATE TABLE charges_new(
  id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  digits TEXT NOT NULL,
  posted_at TEXT NOT NULL,
  duration_s INTEGER NOT NULL,
  cost REAL,
  cost_text TEXT NOT NULL DEFAULT '',
  flag TEXT NOT NULL DEFAULT '',
  recorded_at TEXT NOT NULL,
  UNIQUE(room, digits, posted_at, duration_s, cost));
INSERT INTO charges_new(id, room, digits, posted_at, duration_s, cost, recorded_at)
  SELECT id, room, digits, posted_at, duration_s, cost, recorded_at FROM charges;
DROP TABLE charges;
ALTER TABLE charges_new RENAME TO charges;
CREATE INDEX log_by_time ON log(at);
)sql",
    // The HTTP API: one ordered feed of what the exchange posts (its seq is the cursor a client follows, filled by
    // triggers in the posting's own transaction), the idempotency keys of queued events, and the bill items that the
    // API's PUT replaces, apart from those of calls and of the command line.
    R"sql(
CREATE TABLE postings(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK(kind IN ('charge', 'wakeup', 'room_status')),
  row_id INTEGER NOT NULL);
INSERT INTO postings(kind, row_id)
  SELECT kind, id FROM (SELECT 'charge' AS kind, id, recorded_at AS at FROM charges
                        UNION ALL SELECT 'wakeup', id, reported_at FROM wakeups
                        UNION ALL SELECT 'room_status', id, reported_at FROM room_status)
  ORDER BY at, kind, id;
CREATE TRIGGER charges_feed AFTER INSERT ON charges BEGIN
  INSERT INTO postings(kind, row_id) VALUES ('charge', NEW.id); END;
CREATE TRIGGER wakeups_feed AFTER INSERT ON wakeups BEGIN
  INSERT INTO postings(kind, row_id) VALUES ('wakeup', NEW.id); END;
CREATE TRIGGER room_status_feed AFTER INSERT ON room_status BEGIN
  INSERT INTO postings(kind, row_id) VALUES ('room_status', NEW.id); END;
CREATE TABLE api_requests(
  key TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  event_ids TEXT NOT NULL,
  created_at TEXT NOT NULL);
ALTER TABLE bill_items ADD COLUMN source TEXT NOT NULL DEFAULT '';
)sql",
    // A retry waits by elapsed time, not until a local wall-clock text that a step of the clock or the end of summer
    // time moves: the queue keeps the wait (the daemon counts it on its monotonic clock from when it first sees it).
    // A charge's duration or posting time that the host cannot hold is kept as the exchange wrote it and flagged,
    // like a cost that is no number: duration NULL, the texts beside it, and both in the charge's identity.
    R"sql(
ALTER TABLE events ADD COLUMN retry_wait_ms INTEGER NOT NULL DEFAULT 0;
UPDATE events SET retry_wait_ms = 5000 * attempts WHERE state = 'pending' AND not_before <> '';
ALTER TABLE events DROP COLUMN not_before;
CREATE TABLE charges_new(
  id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  digits TEXT NOT NULL,
  posted_at TEXT NOT NULL,
  duration_s INTEGER,
  cost REAL,
  cost_text TEXT NOT NULL DEFAULT '',
  duration_text TEXT NOT NULL DEFAULT '',
  posted_text TEXT NOT NULL DEFAULT '',
  flag TEXT NOT NULL DEFAULT '',
  recorded_at TEXT NOT NULL,
  UNIQUE(room, digits, posted_at, duration_s, cost, posted_text));
INSERT INTO charges_new(id, room, digits, posted_at, duration_s, cost, cost_text, flag, recorded_at)
  SELECT id, room, digits, posted_at, duration_s, cost, cost_text, flag, recorded_at FROM charges;
DROP TABLE charges;
ALTER TABLE charges_new RENAME TO charges;
CREATE TRIGGER charges_feed AFTER INSERT ON charges BEGIN
  INSERT INTO postings(kind, row_id) VALUES ('charge', NEW.id); END;
)sql",
    // The chain's fabric: while the fabric row names the property, what the store commits (a posting, an event's
    // queueing and each change of its state) is copied by triggers into the outbox in the same transaction, so the
    // fabric costs no sync of its own; the relay publishes the rows in id order and deletes each once acknowledged.
    // AUTOINCREMENT: an id is never used twice, since it names the message for the fabric's de-duplication.
    // An event queued for a command of the fabric keeps the command's id, which makes a command's repeat a no-op.
    R"sql(
CREATE TABLE fabric(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  property TEXT NOT NULL);
CREATE TABLE outbox(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  stream TEXT NOT NULL CHECK(stream IN ('postings', 'events', 'health')),
  record TEXT NOT NULL,
  created_ms INTEGER NOT NULL);
ALTER TABLE events ADD COLUMN command_id TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX events_by_command ON events(command_id) WHERE command_id <> '';
CREATE TRIGGER postings_outbox AFTER INSERT ON postings WHEN EXISTS (SELECT 1 FROM fabric) BEGIN
  INSERT INTO outbox(stream, record, created_ms) VALUES ('postings',
    CASE NEW.kind
      WHEN 'charge' THEN (SELECT json_object('kind', 'charge', 'posting', NEW.seq, 'room', room, 'digits', digits,
        'posted_at', posted_at, 'duration_s', duration_s, 'cost', cost, 'cost_text', cost_text, 'duration_text',
        duration_text, 'posted_text', posted_text, 'flag', flag, 'recorded_at', recorded_at) FROM charges WHERE id = NEW.row_id)
      WHEN 'wakeup' THEN (SELECT json_object('kind', 'wakeup', 'posting', NEW.seq, 'code', code, 'room', room,
        'wake_at', wake_at, 'status', status, 'reported_at', reported_at) FROM wakeups WHERE id = NEW.row_id)
      ELSE (SELECT json_object('kind', 'room_status', 'posting', NEW.seq, 'room', room, 'status', status,
        'reported_at', reported_at) FROM room_status WHERE id = NEW.row_id)
    END,
    CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER));
END;
CREATE TRIGGER events_outbox_queued AFTER INSERT ON events WHEN EXISTS (SELECT 1 FROM fabric) BEGIN
  INSERT INTO outbox(stream, record, created_ms) VALUES ('events',
    json_object('event_id', NEW.id, 'command_id', NEW.command_id, 'code', NEW.code, 'room', NEW.room, 'state', NEW.state,
      'attempts', NEW.attempts, 'confirmation', NEW.confirmation, 'fail_code', NEW.fail_code, 'queued_at', NEW.queued_at,
      'completed_at', NEW.completed_at),
    CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER));
END;
CREATE TRIGGER events_outbox_state AFTER UPDATE OF state ON events
  WHEN NEW.state IS NOT OLD.state AND EXISTS (SELECT 1 FROM fabric) BEGIN
  INSERT INTO outbox(stream, record, created_ms) VALUES ('events',
    json_object('event_id', NEW.id, 'command_id', NEW.command_id, 'code', NEW.code, 'room', NEW.room, 'state', NEW.state,
      'attempts', NEW.attempts, 'confirmation', NEW.confirmation, 'fail_code', NEW.fail_code, 'queued_at', NEW.queued_at,
      'completed_at', NEW.completed_at),
    CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER));
END;
)sql",
    // The PMS's front: the rooms of the PMS and the extensions of the exchange (a room may have several, ordered by
    // position, the first ringing for wake-ups); the PMS's reservation data that the exchange has no field for; and
    // each posting's delivery to the PMS, queued by a trigger in the posting's own transaction while the fias row
    // is there, and marked delivered only on the PMS's positive answer.
    R"sql(
CREATE TABLE fias(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  since TEXT NOT NULL);
CREATE TABLE fias_rooms(
  room TEXT NOT NULL,
  extension TEXT NOT NULL UNIQUE,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(room, extension));
CREATE TABLE fias_guests(
  guest_id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  reservation TEXT NOT NULL,
  group_number TEXT NOT NULL DEFAULT '',
  vip TEXT NOT NULL DEFAULT '');
CREATE INDEX fias_guests_by_reservation ON fias_guests(reservation);
CREATE TABLE fias_postings(
  seq INTEGER PRIMARY KEY,
  state TEXT NOT NULL DEFAULT 'pending' CHECK(state IN ('pending', 'sent', 'delivered', 'refused', 'held')),
  attempts INTEGER NOT NULL DEFAULT 0,
  answer TEXT NOT NULL DEFAULT '',
  sent_at TEXT NOT NULL DEFAULT '',
  answered_at TEXT NOT NULL DEFAULT '');
CREATE INDEX fias_postings_open ON fias_postings(state, seq);
CREATE TRIGGER postings_fias AFTER INSERT ON postings WHEN EXISTS (SELECT 1 FROM fias) BEGIN
  INSERT INTO fias_postings(seq) VALUES (NEW.seq);
END;
)sql",
    // Wake-up calls a hotel can trust. alerts: what the operator must see until someone acknowledges it (who, when,
    // a note), at most one open per kind and subject. A wake-up order's follow-ups are orders of their own, linked to
    // the first of the chain (first_id, try_no); follow_ups and follow_up_minutes are the call's own policy (NULL:
    // its room class's, else the settings'). A recurring call is a series of orders, changed or cancelled as one.
    // wakeups.event_id: the order that a report answers, when the host could tell.
    R"sql(
CREATE TABLE alerts(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  text TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'open' CHECK(state IN ('open', 'acknowledged', 'cleared')),
  raised_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  closed_at TEXT NOT NULL DEFAULT '',
  acknowledged_at TEXT NOT NULL DEFAULT '',
  acknowledged_by TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '');
CREATE UNIQUE INDEX alerts_open ON alerts(kind, subject) WHERE state = 'open';
ALTER TABLE events ADD COLUMN first_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE events ADD COLUMN try_no INTEGER NOT NULL DEFAULT 1;
ALTER TABLE events ADD COLUMN follow_ups INTEGER;
ALTER TABLE events ADD COLUMN follow_up_minutes INTEGER;
ALTER TABLE events ADD COLUMN series_id INTEGER NOT NULL DEFAULT 0;
CREATE INDEX events_by_chain ON events(first_id) WHERE first_id <> 0;
CREATE TABLE wakeup_series(
  id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  guest_id INTEGER NOT NULL DEFAULT 0,
  local_time TEXT NOT NULL,
  dates TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active', 'cancelled', 'ended')),
  created_at TEXT NOT NULL);
CREATE TABLE room_classes(
  room TEXT PRIMARY KEY,
  class TEXT NOT NULL);
CREATE TABLE wakeup_policies(
  class TEXT PRIMARY KEY,
  follow_ups INTEGER NOT NULL,
  follow_up_minutes INTEGER NOT NULL);
ALTER TABLE wakeups ADD COLUMN event_id INTEGER NOT NULL DEFAULT 0;
CREATE INDEX wakeups_by_event ON wakeups(event_id) WHERE event_id <> 0;
)sql",
    // Webhooks: the subscriptions (each with its own cursor into the webhook feed, its secret for the signature, and
    // the last answer of its receiver); the feed that triggers fill in the posting's own transaction while any
    // subscription exists (a posting, an event's change of state, an alert raised or changed), read in seq order and pruned once every
    // subscription is past a row; the day's counts and sums that the PMS reported for reconciliation; and the hash
    // chain of the days before today, kept so that a day's chain costs its own rows, not the whole history: any
    // change to a row of a kept day (deleted, changed, recorded late) drops that day and every later one, and moves
    // the kind's epoch, by which a reader sees that what it computed meanwhile must not be kept.
    R"sql(
CREATE TABLE webhooks(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  url TEXT NOT NULL,
  kinds TEXT NOT NULL,
  secret TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'api' CHECK(source IN ('api', 'config')),
  cursor INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'ok' CHECK(state IN ('ok', 'retrying', 'failing')),
  delivered INTEGER NOT NULL DEFAULT 0,
  failures INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_status INTEGER NOT NULL DEFAULT 0,
  last_answer TEXT NOT NULL DEFAULT '',
  last_attempt_at TEXT NOT NULL DEFAULT '',
  retrying_since TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL);
CREATE TABLE webhook_feed(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK(kind IN ('charge', 'wakeup', 'room_status', 'event_state', 'alert')),
  record TEXT NOT NULL);
CREATE TRIGGER postings_webhooks AFTER INSERT ON postings WHEN EXISTS (SELECT 1 FROM webhooks) BEGIN
  INSERT INTO webhook_feed(kind, record) VALUES (NEW.kind,
    CASE NEW.kind
      WHEN 'charge' THEN (SELECT json_object('cursor', NEW.seq, 'kind', 'charge', 'room', room, 'digits', digits,
        'posted_at', posted_at, 'duration_s', duration_s, 'cost', cost, 'cost_text', cost_text, 'duration_text',
        duration_text, 'posted_text', posted_text, 'flag', flag, 'recorded_at', recorded_at) FROM charges WHERE id = NEW.row_id)
      WHEN 'wakeup' THEN (SELECT json_object('cursor', NEW.seq, 'kind', 'wakeup', 'code', code, 'room', room,
        'wake_at', wake_at, 'status', status, 'reported_at', reported_at) FROM wakeups WHERE id = NEW.row_id)
      ELSE (SELECT json_object('cursor', NEW.seq, 'kind', 'room_status', 'room', room, 'status', status,
        'reported_at', reported_at) FROM room_status WHERE id = NEW.row_id)
    END);
END;
CREATE TRIGGER events_webhooks AFTER UPDATE OF state ON events
  WHEN NEW.state IS NOT OLD.state AND EXISTS (SELECT 1 FROM webhooks) BEGIN
  INSERT INTO webhook_feed(kind, record) VALUES ('event_state',
    json_object('kind', 'event_state', 'event_id', NEW.id, 'code', NEW.code, 'room', NEW.room, 'state', NEW.state,
      'attempts', NEW.attempts, 'confirmation', NEW.confirmation, 'fail_code', NEW.fail_code, 'queued_at', NEW.queued_at,
      'completed_at', NEW.completed_at));
END;
CREATE TRIGGER alerts_webhooks_raised AFTER INSERT ON alerts WHEN EXISTS (SELECT 1 FROM webhooks) BEGIN
  INSERT INTO webhook_feed(kind, record) VALUES ('alert',
    json_object('kind', 'alert', 'alert_id', NEW.id, 'alert_kind', NEW.kind, 'subject', NEW.subject, 'text', NEW.text,
      'state', NEW.state, 'raised_at', NEW.raised_at, 'closed_at', NEW.closed_at, 'acknowledged_by', NEW.acknowledged_by,
      'note', NEW.note));
END;
CREATE TRIGGER alerts_webhooks_changed AFTER UPDATE OF state, text ON alerts
  WHEN (NEW.state IS NOT OLD.state OR NEW.text IS NOT OLD.text) AND EXISTS (SELECT 1 FROM webhooks) BEGIN
  INSERT INTO webhook_feed(kind, record) VALUES ('alert',
    json_object('kind', 'alert', 'alert_id', NEW.id, 'alert_kind', NEW.kind, 'subject', NEW.subject, 'text', NEW.text,
      'state', NEW.state, 'raised_at', NEW.raised_at, 'closed_at', NEW.closed_at, 'acknowledged_by', NEW.acknowledged_by,
      'note', NEW.note));
END;
CREATE TABLE reconciliation_chain(
  kind TEXT NOT NULL,
  date TEXT NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY(kind, date));
CREATE TABLE reconciliation_epoch(
  kind TEXT PRIMARY KEY,
  epoch INTEGER NOT NULL);
INSERT INTO reconciliation_epoch(kind, epoch) VALUES ('charge', 0), ('wakeup', 0), ('room_status', 0);
CREATE INDEX postings_by_row ON postings(kind, row_id);
CREATE INDEX charges_by_day ON charges(recorded_at);
CREATE TRIGGER charges_chain_gone AFTER DELETE ON charges BEGIN
  DELETE FROM reconciliation_chain WHERE kind = 'charge' AND date >= substr(OLD.recorded_at, 1, 10);
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind = 'charge';
END;
CREATE TRIGGER charges_chain_changed AFTER UPDATE OF room, digits, posted_at, duration_s, cost, cost_text, duration_text, recorded_at ON charges BEGIN
  DELETE FROM reconciliation_chain WHERE kind = 'charge' AND date >= min(substr(OLD.recorded_at, 1, 10), substr(NEW.recorded_at, 1, 10));
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind = 'charge';
END;
CREATE TRIGGER charges_chain_late AFTER INSERT ON charges
  WHEN EXISTS (SELECT 1 FROM reconciliation_chain WHERE kind = 'charge' AND date >= substr(NEW.recorded_at, 1, 10)) BEGIN
  DELETE FROM reconciliation_chain WHERE kind = 'charge' AND date >= substr(NEW.recorded_at, 1, 10);
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind = 'charge';
END;
CREATE INDEX wakeups_by_day ON wakeups(reported_at);
CREATE TRIGGER wakeups_chain_gone AFTER DELETE ON wakeups BEGIN
  DELETE FROM reconciliation_chain WHERE kind = 'wakeup' AND date >= substr(OLD.reported_at, 1, 10);
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind = 'wakeup';
END;
CREATE TRIGGER wakeups_chain_changed AFTER UPDATE OF code, room, wake_at, status, reported_at ON wakeups BEGIN
  DELETE FROM reconciliation_chain WHERE kind = 'wakeup' AND date >= min(substr(OLD.reported_at, 1, 10), substr(NEW.reported_at, 1, 10));
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind = 'wakeup';
END;
CREATE TRIGGER wakeups_chain_late AFTER INSERT ON wakeups
  WHEN EXISTS (SELECT 1 FROM reconciliation_chain WHERE kind = 'wakeup' AND date >= substr(NEW.reported_at, 1, 10)) BEGIN
  DELETE FROM reconciliation_chain WHERE kind = 'wakeup' AND date >= substr(NEW.reported_at, 1, 10);
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind = 'wakeup';
END;
CREATE INDEX room_status_by_day ON room_status(reported_at);
CREATE TRIGGER room_status_chain_gone AFTER DELETE ON room_status BEGIN
  DELETE FROM reconciliation_chain WHERE kind = 'room_status' AND date >= substr(OLD.reported_at, 1, 10);
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind = 'room_status';
END;
CREATE TRIGGER room_status_chain_changed AFTER UPDATE OF room, status, reported_at ON room_status BEGIN
  DELETE FROM reconciliation_chain WHERE kind = 'room_status' AND date >= min(substr(OLD.reported_at, 1, 10), substr(NEW.reported_at, 1, 10));
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind = 'room_status';
END;
CREATE TRIGGER room_status_chain_late AFTER INSERT ON room_status
  WHEN EXISTS (SELECT 1 FROM reconciliation_chain WHERE kind = 'room_status' AND date >= substr(NEW.reported_at, 1, 10)) BEGIN
  DELETE FROM reconciliation_chain WHERE kind = 'room_status' AND date >= substr(NEW.reported_at, 1, 10);
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind = 'room_status';
END;
CREATE TRIGGER postings_chain_gone AFTER DELETE ON postings BEGIN
  DELETE FROM reconciliation_chain WHERE kind = OLD.kind;
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind = OLD.kind;
END;
CREATE TRIGGER postings_chain_changed AFTER UPDATE ON postings BEGIN
  DELETE FROM reconciliation_chain WHERE kind IN (OLD.kind, NEW.kind);
  UPDATE reconciliation_epoch SET epoch = epoch + 1 WHERE kind IN (OLD.kind, NEW.kind);
END;
CREATE TABLE reconciliation_reports(
  date TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('charge', 'wakeup', 'room_status')),
  count INTEGER NOT NULL,
  total_cents INTEGER,
  reported_at TEXT NOT NULL,
  PRIMARY KEY(date, kind));
)sql",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion);

}  // namespace

int schemaVersionOf(Database &db) {
    Statement s = db.prepare("PRAGMA user_version");
    return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

void migrateSchema(Database &db) {
    // Every open but the first after an upgrade finds the file current: that takes a read, not the write lock.
    if (schemaVersionOf(db) == kSchemaVersion) return;
    Transaction t(db);
    int version = schemaVersionOf(db);
    if (version > kSchemaVersion)
        throw DatabaseError("the database has schema version " + std::to_string(version) + ", newer than this program's " +
                            std::to_string(kSchemaVersion) + "; use a newer roomlink-host");
    for (; version < kSchemaVersion; ++version) {
        db.exec(kMigrations[version]);
        // PRAGMA takes no bound parameter; the value is this program's own constant.
        db.exec(("PRAGMA user_version=" + std::to_string(version + 1)).c_str());
    }
    t.commit();
}

}  // namespace roomlink::host
