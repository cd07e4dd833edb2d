-- A roomlink-host database of schema version 1, as the first release wrote it: two guests in the house, their
-- bills, two confirmed check-ins, two call charges, a wake-up report, a room status and a log line. The upgrade
-- test installs it under the packaged daemon, which migrates it when it opens the file.
PRAGMA foreign_keys=OFF;
BEGIN;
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
INSERT INTO accounts VALUES (1733, '2026-12-20 14:02:11');
INSERT INTO accounts VALUES (1801, '2026-12-21 09:15:40');
INSERT INTO guests VALUES (1, '101', '1733', 'Đurđa', 'Žagar', 'gđa', 'HR', 'Rijeka', 1733, 0, 1, '2026-12-20 14:02:11');
INSERT INTO guests VALUES (2, '205', '1801', 'Ivan', 'Horvat', 'g.', 'HR', 'Zagreb', 1801, 0, 1, '2026-12-21 09:15:40');
INSERT INTO bill_items VALUES (1, 1733, 'Minibar', 12.5, '2026-12-20 22:10:00');
INSERT INTO bill_items VALUES (2, 1733, 'Telefon 0123456789', 14.7, '2026-12-21 08:01:02');
INSERT INTO events(id, code, room, guest_id, state, attempts, request, confirmation, queued_at, fetched_at, completed_at)
  VALUES (1, '76', '101', 1, 'done', 1, 'VIPGuestCheckIn', 'confirmed', '2026-12-20 14:02:11', '2026-12-20 14:02:12', '2026-12-20 14:02:12');
INSERT INTO events(id, code, room, guest_id, state, attempts, request, confirmation, queued_at, fetched_at, completed_at)
  VALUES (2, '76', '205', 2, 'done', 1, 'VIPGuestCheckIn', 'confirmed', '2026-12-21 09:15:40', '2026-12-21 09:15:41', '2026-12-21 09:15:41');
INSERT INTO charges VALUES (1, '101', '0123456789', '2026-12-21 08:00:00', 3725, 14.7, '2026-12-21 08:01:02');
INSERT INTO charges VALUES (2, '205', '00385916543210', '2026-12-21 10:30:00', 142, 3.2, '2026-12-21 10:33:00');
INSERT INTO wakeups VALUES (1, '22', '101', '2026-12-22 06:30:00', 'ANSWERED', '2026-12-22 06:30:05');
INSERT INTO room_status VALUES (1, '101', '2', '2026-12-21 11:00:00');
INSERT INTO log VALUES (1, '2026-12-21 08:01:02', 'Razgovor 101: 0123456789 3725      14.70');
INSERT INTO daemon VALUES ('stopped_at', '2026-12-22 07:00:00');
COMMIT;
PRAGMA user_version=1;
