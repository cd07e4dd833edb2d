#!/usr/bin/env bash
# The Debian packages on this machine (root; a throw-away machine such as CI's): lintian, dpkg -i, what the
# installation holds (user, state directory, conffile, manuals, completion, unit, pkg-config), init and a short run
# against the simulator as the unit runs the daemon, then removal (data kept) and purge (nothing left).
#   package_test.sh PACKAGE_DIR
set -euo pipefail
test_name=package_test
packages=$(cd "$1" && pwd)
source "$(dirname "$0")/package_lib.sh"
trap 'cleanup_processes; rm -rf "$work"' EXIT

runtime=$(ls "$packages"/roomlink_*.deb)
dev=$(ls "$packages"/roomlink-dev_*.deb)
version=$(dpkg-deb -f "$runtime" Version)
# The completion needs bash-completion's helpers to be loaded at all.
dpkg-deb -f "$runtime" Suggests | grep -qw bash-completion || fail "roomlink does not suggest bash-completion"
require_clean_machine

say "lintian"
lintian --fail-on error,warning "$runtime" "$dev" >"$work/lintian.out" 2>&1 || { cat "$work/lintian.out"; fail "lintian reports errors or warnings"; }

snapshot >"$work/before"
say "dpkg -i roomlink $version and roomlink-dev"
dpkg -i "$runtime" "$dev" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fatal "dpkg -i failed"; }
touch "$marker"

say "the installation"
[[ $(/usr/bin/roomlink-host --version) == "roomlink-host ${version%%-*}" ]] || fail "roomlink-host --version: $(/usr/bin/roomlink-host --version)"
[[ $(/usr/bin/roomlink-exchange --version) == "roomlink-exchange ${version%%-*}" ]] || fail "roomlink-exchange --version"
daemon_program=$(dpkg -L roomlink | grep '/roomlink/roomlink-hostd$' || true)
[[ $daemon_program == /usr/lib/*/roomlink/roomlink-hostd && -x $daemon_program ]] || fail "no daemon program under /usr/lib/<multiarch>/roomlink: '$daemon_program'"
[[ $(/usr/bin/roomlink-gateway --version) == "roomlink-gateway ${version%%-*}" ]] || fail "roomlink-gateway --version"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd roomlink) || fatal "no user roomlink"
((uid < 1000)) || fail "roomlink is no system user (uid $uid)"
[[ $home == /var/lib/roomlink && $shell == /usr/sbin/nologin ]] || fail "roomlink's home $home or shell $shell"
[[ $(stat -c '%U:%G %a' /var/lib/roomlink) == "roomlink:roomlink 750" ]] || fail "/var/lib/roomlink is $(stat -c '%U:%G %a' /var/lib/roomlink)"
conf=/etc/roomlink/roomlink-host.conf
[[ $(stat -c '%U:%G %a' $conf) == "root:roomlink 640" ]] || fail "$conf is $(stat -c '%U:%G %a' $conf)"
dpkg-query -W -f='${Conffiles}\n' roomlink | grep -q " $conf " || fail "$conf is no conffile"
for page in roomlink-host.1 roomlink-exchange.1 roomlink-host.conf.5 roomlink-gateway.1; do
  [[ -f /usr/share/man/man${page##*.}/$page.gz ]] || fail "no manual page $page"
done
for program in roomlink-host roomlink-exchange roomlink-gateway; do
  [[ -f /usr/share/bash-completion/completions/$program ]] || fail "no bash completion for $program"
done
for doc in wire.md exchange.md operating.md windows.md install.md api.md openapi.yaml packaging.md CHANGELOG.md copyright; do
  [[ $doc != windows.md || -f $(dirname "$0")/../../docs/windows.md ]] || continue
  [[ -f /usr/share/doc/roomlink/$doc ]] || fail "no /usr/share/doc/roomlink/$doc"
done
[[ -f /usr/share/roomlink/scenarios/demo.scenario ]] || fail "no /usr/share/roomlink/scenarios/demo.scenario"
gateway_unit=/usr/lib/systemd/system/roomlink-gateway.service
out=$(systemd-analyze verify "$gateway_unit" 2>&1) && [[ -z $out ]] || fail "systemd-analyze verify $gateway_unit: $out"
dpkg-query -W -f='${Conffiles}\n' roomlink | grep -q " /etc/roomlink/gateway.conf " || fail "/etc/roomlink/gateway.conf is no conffile"
unit=/usr/lib/systemd/system/roomlink-host.service
out=$(systemd-analyze verify "$unit" 2>&1) && [[ -z $out ]] || fail "systemd-analyze verify $unit: $out"
score=$(systemd-analyze security --offline=yes "$unit" 2>&1 | sed -n 's/.*Overall exposure level for roomlink-host.service: \([0-9.]*\).*/\1/p' || true)
say "systemd-analyze security --offline=yes: exposure $score"
awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }' || fail "the unit's exposure is '$score', above 2.0"
# shellcheck disable=SC2046  # the flags are words
printf '#include <roomlink/host_abi.h>\nint main(void) {\n  int32_t (ROOMLINK_CALL *run)(const HostCallbacks *) = Run;\n  return run == 0;\n}\n' >"$work/consumer.c"
cc -std=c99 -Wall -Werror -o "$work/consumer" "$work/consumer.c" $(pkg-config --cflags --libs roomlink) && "$work/consumer" ||
  fail "a C program does not build and run with pkg-config --cflags --libs roomlink"

say "init and a short run against the simulator, as the unit runs the daemon"
# The first command a hotel's IT runs is init as root: it makes the database the service user's.
/usr/bin/roomlink-host init >"$work/init.out" 2>&1 || { cat "$work/init.out"; fail "roomlink-host init as root"; }
[[ $(stat -c '%U %a' /var/lib/roomlink/roomlink.db 2>/dev/null) == "roomlink 600" ]] ||
  fail "the database is $(stat -c '%U %a' /var/lib/roomlink/roomlink.db 2>&1)"
host_cmd init >"$work/init.out" 2>&1 || { cat "$work/init.out"; fail "roomlink-host init"; }
start_exchange
configure_host
[[ $(stat -c '%U:%G %a' $conf) == "root:roomlink 640" ]] || fail "the edited $conf changed its mode"
host_cmd check-in --room 101 --guest-number 1733 --first Đurđa --last Žagar --language HR >/dev/null || fail "check-in"
start_notify_socket
start_daemon_as_unit
wait_for 30 "READY=1 from the daemon" notified READY=1
confirmed() { host_cmd status --json 2>/dev/null | grep -q '"request":"VIPGuestCheckIn","confirmation":"confirmed"'; }
wait_for 20 "the check-in confirmed by the exchange" confirmed
grep -q '"VIPGuestCheckIn"' "$work/journal.jsonl" || fail "the simulator's journal has no VIPGuestCheckIn"
host_cmd status >/dev/null || fail "status does not report the daemon running with its link up"
kill -TERM "$daemon_pid"
code=0; wait "$daemon_pid" || code=$?
daemon_pid=''
[[ $code -eq 0 ]] || fail "the daemon exited $code on SIGTERM"
notified STOPPING=1 || fail "no STOPPING=1"
if grep -q "$exchange_password" "$work/daemon.out" /var/lib/roomlink/roomlink.db; then fail "the password shows"; fi
cleanup_processes

say "dpkg -r keeps the data and the configuration"
dpkg -r roomlink-dev roomlink >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fatal "dpkg -r failed"; }
[[ -f /var/lib/roomlink/roomlink.db && -f $conf ]] || fail "removal took the database or the configuration"
[[ ! -e /usr/bin/roomlink-host ]] || fail "removal left /usr/bin/roomlink-host"

say "dpkg --purge leaves nothing"
dpkg --purge roomlink-dev roomlink >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fatal "dpkg --purge failed"; }
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/diff"; then fail "the purge left or took files:"; cat "$work/diff" >&2; fi
[[ -z $(dpkg-query -W -f='${Status}\n' roomlink roomlink-dev 2>/dev/null | grep -v 'not-installed') ]] ||
  fail "dpkg still knows the packages: $(dpkg-query -W -f='${Package} ${Status}\n' roomlink roomlink-dev 2>&1)"

((failures == 0)) || exit 1
say "passed"
