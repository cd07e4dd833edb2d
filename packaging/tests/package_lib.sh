# Shared by the package tests that install the Debian packages on this machine (as root): the file-system
# snapshot, the simulated exchange, and the daemon started as its systemd unit would start it.
# shellcheck shell=bash

work=$(mktemp -d "${TMPDIR:-/tmp}/roomlink-package.XXXXXX")
chmod 755 "$work"  # the daemon runs as roomlink and reaches the notify socket here
exchange_pid='' daemon_pid='' notify_pid=''
failures=0
say() { printf '== %s: %s\n' "$test_name" "$*"; }
fail() { printf '%s: FAILED: %s\n' "$test_name" "$*" >&2; failures=$((failures + 1)); }
fatal() { printf '%s: FAILED: %s\n' "$test_name" "$*" >&2; exit 1; }

cleanup_processes() {
  local pid
  for pid in "$daemon_pid" "$exchange_pid" "$notify_pid"; do
    [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  daemon_pid='' exchange_pid='' notify_pid=''
}

# The test refuses to touch an installation it did not make; one it left behind (the marker) it purges.
marker=/var/lib/roomlink/.roomlink-package-test
require_clean_machine() {
  [[ $(id -u) -eq 0 ]] || { echo "$test_name: skipped: installing packages needs root"; exit 0; }
  if dpkg-query -W -f='${Status}' roomlink 2>/dev/null | grep -q 'installed\|config-files\|unpacked'; then
    [[ -f $marker ]] || fatal "roomlink is installed on this machine and this test did not install it; it would purge it"
    say "purging the packages a previous run left behind"
    dpkg --purge roomlink-dev roomlink >/dev/null
  fi
}

# Every path under the directories a package may touch, except the package manager's own records, caches and
# logs, and the account databases' backups (the system user stays, as Debian keeps system users).
snapshot() {
  find /etc /usr /var /opt /srv -xdev \
    \( -path /var/lib/dpkg -o -path /var/cache -o -path /var/log -o -path /var/lib/apt -o -path /var/tmp \
       -o -path /var/lib/systemd/deb-systemd-helper-enabled -o -path /var/lib/systemd/deb-systemd-user-helper-enabled \
       -o -path /var/lib/lintian -o -path /usr/share/lintian \) -prune -o -print 2>/dev/null |
    grep -v -E '^/etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|^/etc/ld\.so\.cache$' | sort
}

# The service manager's end of NOTIFY_SOCKET: every datagram the daemon sends, one a line.
start_notify_socket() {
  python3 - "$work/notify" "$work/notify.log" <<'PY' &
import os, socket, sys
path, log = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
os.chmod(path, 0o777)
with open(log, "a") as out:
    while True:
        out.write(s.recv(4096).decode() + "\n")
        out.flush()
PY
  notify_pid=$!
  for _ in $(seq 100); do [[ -S $work/notify ]] && return; sleep 0.05; done
  fatal "the notify socket did not appear"
}

# The installed simulator on a free loopback port, with a log-in of this run only.
start_exchange() {
  exchange_user=hotel-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  exchange_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  ROOMLINK_EXCHANGE_USER=$exchange_user ROOMLINK_EXCHANGE_PASSWORD=$exchange_password \
    /usr/bin/roomlink-exchange --listen 127.0.0.1:0 --port-file "$work/port" --journal "$work/journal.jsonl" \
    >"$work/exchange.out" 2>&1 &
  exchange_pid=$!
  for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
  [[ -s $work/port ]] || { cat "$work/exchange.out"; fatal "the simulator did not start"; }
  exchange_port=$(cat "$work/port")
}

# The operator's part: the exchange and its log-in in the packaged configuration, keeping its owner and mode.
configure_host() {
  local conf=/etc/roomlink/roomlink-host.conf
  sed -i -e "s|^#user=.*|user=$exchange_user|" -e "s|^#password=.*|password=$exchange_password|" \
         -e "0,/^#exchange=.*/s||exchange=tcp:127.0.0.1:$exchange_port|" "$conf"
}

# The daemon as roomlink-host.service runs it: its ExecStart, user, umask and environment, a notify socket and
# the watchdog interval. systemd is not PID 1 here, so the test plays the service manager.
start_daemon_as_unit() {
  local unit=/usr/lib/systemd/system/roomlink-host.service exec user watchdog
  exec=$(sed -n 's/^ExecStart=//p' "$unit")
  user=$(sed -n 's/^User=//p' "$unit")
  watchdog=$(sed -n 's/^WatchdogSec=\([0-9]*\)$/\1/p' "$unit")
  [[ -n $exec && -n $user && -n $watchdog ]] || fatal "the unit has no ExecStart, User or WatchdogSec"
  : >"$work/notify.log"
  # shellcheck disable=SC2086  # ExecStart is a command line
  (cd / && umask 077 && exec setpriv --reuid="$user" --regid="$user" --init-groups \
     env -i PATH=/usr/bin:/bin NO_COLOR=1 NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=$((watchdog * 1000000)) $exec) \
     >"$work/daemon.out" 2>&1 &
  daemon_pid=$!
}

wait_for() {  # seconds, what, command...
  local end=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    if ((SECONDS >= end)); then
      fail "timed out: $what"
      tail -n 20 "$work/daemon.out" "$work/exchange.out" "$work/notify.log" >&2 2>/dev/null || true
      return 1
    fi
    sleep 0.2
  done
}

as_service_user() { runuser -u roomlink -- "$@"; }
host_cmd() { as_service_user /usr/bin/roomlink-host --config /etc/roomlink/roomlink-host.conf "$@"; }
notified() { grep -qx "$1" "$work/notify.log" 2>/dev/null; }
