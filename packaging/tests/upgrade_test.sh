#!/usr/bin/env bash
# The upgrade path on this machine (root): the previous package with the operator's configuration and a database
# of the previous schema version, then dpkg -i of this package over it. The configuration keeps the operator's
# settings, the daemon (started as the unit starts it) migrates the database, keeps every row, and runs with its
# link up. The previous package is this one relabelled with a lower version, so the maintainer scripts run their
# upgrade branches; the database comes from packaging/tests/schema-v1.sql, as the first release wrote it.
#   upgrade_test.sh PACKAGE_DIR
set -euo pipefail
test_name=upgrade_test
packages=$(cd "$1" && pwd)
fixture=$(cd "$(dirname "$0")" && pwd)/schema-v1.sql
source "$(dirname "$0")/package_lib.sh"
trap 'cleanup_processes; rm -rf "$work"' EXIT

runtime=$(ls "$packages"/roomlink_*.deb)
version=$(dpkg-deb -f "$runtime" Version)
require_clean_machine

say "the previous package, ${version}~previous"
dpkg-deb -R "$runtime" "$work/previous"
sed -i "s/^Version: .*/Version: ${version}~previous/" "$work/previous/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/previous" "$work/previous.deb" >/dev/null
snapshot >"$work/before"
dpkg -i "$work/previous.deb" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fatal "dpkg -i of the previous package failed"; }
touch "$marker"

say "the operator's configuration and a database of schema version 1"
start_exchange
configure_host
conf=/etc/roomlink/roomlink-host.conf
db=/var/lib/roomlink/roomlink.db
sqlite3 "$db" <"$fixture"
chown roomlink:roomlink "$db"
chmod 600 "$db"
[[ $(sqlite3 "$db" 'PRAGMA user_version') == 1 ]] || fatal "the fixture is not schema version 1"
# A retry that the first release timed by local wall-clock text, here far ahead (as after a step of the clock back):
# after the migration it waits its 5 s from the daemon's start, not until then.
sqlite3 "$db" "INSERT INTO events(id, code, room, guest_id, switch_on, state, attempts, not_before, confirmation, queued_at)
               VALUES (3, '53', '101', 1, 1, 'pending', 1, '2099-01-01 00:00:00', 'no acknowledgement, attempt 1 of 3',
                       '2026-12-22 06:59:00')"
rows() { sqlite3 "$db" "SELECT (SELECT count(*) FROM guests), (SELECT count(*) FROM bill_items), (SELECT count(*) FROM charges),
                               (SELECT group_concat(room || ' ' || digits || ' ' || cost, ';') FROM charges ORDER BY id),
                               (SELECT count(*) FROM events), (SELECT count(*) FROM wakeups), (SELECT count(*) FROM room_status),
                               (SELECT text FROM log WHERE id = 1)"; }  # the daemon adds log lines of its own
before=$(rows)

say "dpkg -i roomlink $version over it"
dpkg -i "$runtime" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fatal "the upgrade failed"; }
[[ $(dpkg-query -W -f='${Version}' roomlink) == "$version" ]] || fail "dpkg reports roomlink $(dpkg-query -W -f='${Version}' roomlink)"
grep -qx "exchange=tcp:127.0.0.1:$exchange_port" "$conf" && grep -qx "user=$exchange_user" "$conf" ||
  fail "the upgrade lost the operator's settings in $conf"
[[ $(stat -c '%U:%G %a' $conf) == "root:roomlink 640" ]] || fail "$conf is $(stat -c '%U:%G %a' $conf) after the upgrade"
[[ $(sqlite3 "$db" 'PRAGMA user_version') == 1 ]] || fail "the upgrade itself touched the database"

say "the daemon after the upgrade: migrates, keeps the data, runs"
start_notify_socket
start_daemon_as_unit
wait_for 30 "READY=1 from the daemon" notified READY=1
running() { host_cmd status >/dev/null 2>&1; }
wait_for 20 "status: the daemon running with its link up" running
install -o roomlink -g roomlink -d "$work/fresh" && runuser -u roomlink -- /usr/bin/roomlink-host --db "$work/fresh/hotel.db" init >/dev/null
current=$(sqlite3 "$work/fresh/hotel.db" 'PRAGMA user_version')
[[ $(sqlite3 "$db" 'PRAGMA user_version') == "$current" && $current -gt 1 ]] ||
  fail "the database has schema version $(sqlite3 "$db" 'PRAGMA user_version'), a fresh one $current"
[[ $(rows) == "$before" ]] || fail "rows before the migration: $before; after: $(rows)"
[[ $(sqlite3 "$db" "SELECT cost_text || '|' || flag FROM charges WHERE id = 1") == "|" ]] || fail "a migrated charge is flagged"
retried() { [[ $(sqlite3 "$db" "SELECT state FROM events WHERE id = 3") == done ]]; }
wait_for 30 "the retry timed by wall-clock text delivered after the migration" retried
host_cmd charges --json | grep -q '0123456789' || fail "charges does not show the migrated charge"
host_cmd guests | grep -q 'Žagar' || fail "guests does not show the migrated guest"
kill -TERM "$daemon_pid"
code=0; wait "$daemon_pid" || code=$?
daemon_pid=''
[[ $code -eq 0 ]] || fail "the daemon exited $code on SIGTERM"
cleanup_processes

dpkg --purge roomlink >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fatal "dpkg --purge failed"; }
snapshot >"$work/after"
diff "$work/before" "$work/after" >&2 || fail "the purge after the upgrade left or took files"

((failures == 0)) || exit 1
say "passed"
