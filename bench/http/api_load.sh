#!/usr/bin/env bash
# Loads roomlink-host's HTTP API on loopback with Debian's wrk, beside the exchange simulator, and prints one row
# per load: the static floor (GET /icon.svg, a fixed small body of the same server), single POST /v1/events over
# 8 connections, and GET /v1/status over 2 connections while four operator pages keep their polls open.
#   bench/http/api_load.sh BUILD_DIR [SECONDS]     (BUILD_DIR holds host/roomlink-host and exchange/roomlink-exchange)
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf 'user=hotel\npassword=s3cret-Pa55\n' >"$work/exchange.conf"
chmod 600 "$work/exchange.conf"
"$build/exchange/roomlink-exchange" --listen 127.0.0.1:0 --port-file "$work/exchange.port" --config "$work/exchange.conf" \
  >"$work/exchange.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/exchange.port ]] && break; sleep 0.1; done
printf 'user=hotel\npassword=s3cret-Pa55\nhttp=127.0.0.1:0\n' >"$work/host.conf"
chmod 600 "$work/host.conf"
"$build/host/roomlink-host" --config "$work/host.conf" --db "$work/hotel.db" run --quiet \
  --exchange "tcp:127.0.0.1:$(cat "$work/exchange.port")" --driver "$build/libroomlink.so" >"$work/host.out" 2>&1 &
pids+=($!)
address=
for _ in $(seq 100); do
  address=$(sqlite3 "$work/hotel.db" "SELECT value FROM daemon WHERE key = 'http'" 2>/dev/null || true)
  [[ -n $address ]] && break
  sleep 0.1
done
[[ -n $address ]] || { echo "api_load: the daemon did not start" >&2; cat "$work/host.out" >&2; exit 1; }
base="http://$address"

# wrk's summary as "requests/s p50 p99" (milliseconds).
row() {
  local name=$1
  shift
  local out
  out=$(wrk --latency "$@")
  local rate p50 p99
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '| %s | %s | %s | %s |\n' "$name" "$rate" "$p50" "$p99"
}

echo "| load | requests/s | p50 | p99 |"
echo "|---|---|---|---|"
row "GET /icon.svg (floor), 8 connections" -t4 -c8 -d"${seconds}s" "$base/icon.svg"
# Four operator pages: each a long poll on the postings feed and, every second, the log, the queue and the link.
page() {
  while :; do
    curl -s -o /dev/null "$base/v1/postings?after=0&wait=25&limit=1" &
    for _ in $(seq 25); do
      curl -s "$base/v1/log?after=0&limit=1" "$base/web/status" \
        "$base/v1/events?limit=200&state=pending" "$base/v1/events?limit=200&state=in-flight" \
        "$base/v1/events?limit=200&state=unconfirmed" "$base/v1/events?limit=200&state=rejected" \
        "$base/v1/events?limit=20&state=done&after=0" >/dev/null
      sleep 1
    done
    wait
  done
}
# The postings feed holds nothing new, so each page's long poll stays open.
pages=()
for _ in 1 2 3 4; do
  page &
  pages+=($!)
done
pids+=("${pages[@]}")
sleep 2
row "GET /v1/status, 2 connections, four pages open" -t2 -c2 -d"${seconds}s" "$base/v1/status"
kill "${pages[@]}" 2>/dev/null || true
row "POST /v1/events, 8 connections" -t4 -c8 -d"${seconds}s" -s "$here/post_events.lua" "$base/v1/events"
