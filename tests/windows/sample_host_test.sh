#!/usr/bin/env bash
# The archive's sample host under Wine against the Linux exchange simulator on loopback: it logs in, checks a
# guest into a room, takes the call charge the exchange posts, and logs out. The simulator's journal shows what
# crossed the wire: the check-in with the guest's fields, acknowledged, and the charge acknowledged by the driver.
#   sample_host_test.sh EXCHANGE SAMPLE_HOST_EXE WINE_RUN
set -euo pipefail
exchange=$1 sample=$2 wine_run=$3
work=$(mktemp -d)
exchange_pid=
cleanup() {
  [[ -n $exchange_pid ]] && kill "$exchange_pid" 2>/dev/null && wait "$exchange_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- sample host"; cat "$work/sample.log" 2>/dev/null; echo "--- journal";
         cat "$work/journal.jsonl" 2>/dev/null; echo "--- exchange"; tail -30 "$work/exchange.log" 2>/dev/null; exit 1; }

cat >"$work/sample.scenario" <<'SCENARIO'
@1s charge 204 0038512345678 125 3.40
SCENARIO
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
ROOMLINK_EXCHANGE_USER=hotel ROOMLINK_EXCHANGE_PASSWORD=$password \
  "$exchange" --listen 127.0.0.1:0 --port-file "$work/port" --scenario "$work/sample.scenario" \
  --journal "$work/journal.jsonl" >"$work/exchange.out" 2>"$work/exchange.log" &
exchange_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || fail "the exchange did not start"
port=$(tr -d '\n' <"$work/port")

timeout 120 "$wine_run" "$sample" 127.0.0.1 "$port" hotel "$password" 204 >"$work/sample.log" 2>&1 \
  || fail "sample_host exited with $?"
tr -d '\r' <"$work/sample.log" >"$work/sample.txt"
grep -qx 'host command 76 for room 204 handled' "$work/sample.txt" || fail "the check-in was not handled"
grep -qx 'charge 105: room 204, 0038512345678, 125 s, 3.40, posted .*' "$work/sample.txt" || fail "no charge posted"
grep -qx 'done: check-in handled, 1 call charge(s) posted' "$work/sample.txt" || fail "the sample did not finish"

# The journal: the check-in with the guest's data came in and was acknowledged positively; the exchange's
# charge was acknowledged positively; the driver logged out.
python3 - "$work/journal.jsonl" <<'PY' || fail "the journal does not show the exchange expected"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
def answered(direction, command, **fields):
    for i, m in enumerate(lines):
        if m["dir"] == direction and m["command"] == command and all(m["fields"].get(k) == v for k, v in fields.items()):
            back = "out" if direction == "in" else "in"
            for a in lines[i + 1:]:
                if a["dir"] == back and a["command"] == "VIPAcknowledgement" and a["sequence"] == m["sequence"]:
                    return a["fields"].get("Success") == "TRUE"
    return False
assert answered("in", "VIPBind", UserName="hotel"), "log-in"
assert answered("in", "VIPGuestCheckIn", RoomNumber="204", GuestNumber="1001", GuestFirstName="Ana",
                GuestLastName="Horvat"), "check-in"
assert answered("out", "VIPPhoneChargePosting", RoomNumber="204", DialedDigits="0038512345678"), "charge"
assert any(m["dir"] == "in" and m["command"] == "VIPUnbind" for m in lines), "log-out"
PY
echo "sample host: check-in and call charge under Wine against roomlink-exchange on 127.0.0.1:$port"
