#!/usr/bin/env bash
# docs/install.md run as written (root; a throw-away machine such as CI's): every block of commands whose first
# line is "# as root" runs, in the document's order, in the package folder, so the page cannot drift from the
# package. The operator's parts are played by stand-ins: an editor that sets the log-in of a simulator this test
# starts, and, where systemd is not PID 1, a systemctl that starts the daemon as its unit would and waits for its
# READY=1 as systemd does. Then the check-in must be confirmed, the page served, and the packaged hotel day posted.
#   install_doc_test.sh PACKAGE_DIR
set -euo pipefail
test_name=install_doc_test
packages=$(cd "$1" && pwd)
doc=$(cd "$(dirname "$0")/../.." && pwd)/docs/install.md
source "$(dirname "$0")/package_lib.sh"
doc_pids=''
# shellcheck disable=SC2086  # the ids are words
trap 'cleanup_processes; [[ -n $doc_pids ]] && kill $doc_pids 2>/dev/null; rm -rf "$work"' EXIT
require_clean_machine

# The document's blocks: each "# as root" fenced sh block, one file apiece.
mkdir "$work/blocks"
awk -v dir="$work/blocks" '
  /^```sh$/ { inblock = 1; first = 1; next }
  /^```/ && inblock { inblock = 0; if (file) close(file); file = ""; next }
  inblock && first { first = 0; if ($0 ~ /^# as root/) file = sprintf("%s/%02d.sh", dir, ++n); }
  inblock && file { print > file }' "$doc"
blocks=("$work"/blocks/*.sh)
((${#blocks[@]} >= 5)) || fatal "docs/install.md has ${#blocks[@]} blocks marked '# as root'"
grep -q '^apt-get install .*roomlink_\*\.deb' "${blocks[0]}" || fatal "the first block does not install the package"

# The stand-ins, first on PATH while the blocks run; the editor's once the package (and its simulator) is in.
mkdir "$work/bin"
if [[ ! -d /run/systemd/system ]]; then
  start_notify_socket
  {
    printf '#!/usr/bin/env bash\n# systemctl enable --now / restart roomlink-host as systemd starts a Type=notify unit: back once READY=1 came.\n'
    printf 'set -euo pipefail\nwork=%q\ntest_name=systemctl\n' "$work"
    declare -f start_daemon_as_unit fatal
    cat <<'EOF'
[[ ${*: -1} == roomlink-host ]] || { echo "systemctl stand-in: $*" >&2; exit 1; }
if [[ -s $work/daemon.pid ]]; then
  old=$(cat "$work/daemon.pid"); kill -TERM "$old" 2>/dev/null || true
  while kill -0 "$old" 2>/dev/null; do sleep 0.1; done
fi
: >"$work/notify.log"
start_daemon_as_unit
echo "$daemon_pid" >"$work/daemon.pid"
for _ in $(seq 300); do grep -qx READY=1 "$work/notify.log" && exit 0; kill -0 "$daemon_pid" || exit 1; sleep 0.1; done
exit 1
EOF
  } >"$work/bin/systemctl"
fi
chmod 755 "$work"/bin/*

say "docs/install.md: ${#blocks[@]} blocks, as root"
for block in "${blocks[@]}"; do
  say "block $(basename "$block" .sh): $(sed -n 2p "$block")"
  code=0
  # Sourced, so that the shell can say which process the block left running in the background.
  (cd "$packages" && PATH="$work/bin:$PATH" bash -euo pipefail -c 'source "$1"; echo "${!:-}" >"$2"' _ "$block" "$block.bg") \
    >"$block.out" 2>&1 || code=$?
  [[ -s $block.bg ]] && doc_pids+=" $(cat "$block.bg")"
  ((code == 0)) || { cat "$block.out" >&2; fatal "block $(basename "$block" .sh) of docs/install.md exited $code"; }
  touch "$marker" 2>/dev/null || true
  if [[ $block == "${blocks[0]}" ]]; then
    start_exchange
    cat >"$work/bin/editor" <<EOF
#!/bin/sh
# The operator's edit: the simulator's log-in and address, and the page on loopback.
sed -i -e "s|^#user=.*|user=$exchange_user|" -e "s|^#password=.*|password=$exchange_password|" \\
       -e "0,/^#exchange=.*/s||exchange=tcp:127.0.0.1:$exchange_port|" -e "s|^#http=.*|http=127.0.0.1:8470|" "\$1"
EOF
    chmod 755 "$work/bin/editor"
  fi
done
[[ -s $work/daemon.pid ]] && daemon_pid=$(cat "$work/daemon.pid")

say "what the document promises"
confirmed() { host_cmd status --json 2>/dev/null | grep -q '"request":"VIPGuestCheckIn","confirmation":"confirmed"'; }
wait_for 20 "the check-in confirmed by the exchange" confirmed
curl -fsS http://127.0.0.1:8470/ | grep -q '<title>' || fail "the operator's page is not served at http://127.0.0.1:8470/"
curl -fsS 'http://127.0.0.1:8470/v1/queue?confirmed=5' | grep -q '"VIPGuestCheckIn"\|"check-in"' || fail "the page's queue lacks the check-in"
[[ $(stat -c '%U:%G %a' /etc/roomlink/roomlink-host.conf) == "root:roomlink 640" ]] || fail "the document's edits changed the configuration's owner or mode"
[[ $(stat -c '%U %a' /var/lib/roomlink/roomlink.db) == "roomlink 600" ]] || fail "the database is $(stat -c '%U %a' /var/lib/roomlink/roomlink.db)"
charged() { host_cmd charges --json 2>/dev/null | grep -q '"room"'; }
wait_for 60 "the packaged hotel day's charges posted" charged
played() { grep -q 'VIPFaxChargePosting' /root/journal.jsonl 2>/dev/null; }
wait_for 90 "the packaged day's deliberate unknown message in the simulator's journal" played

cleanup_processes
# shellcheck disable=SC2086  # the ids are words
kill $doc_pids 2>/dev/null || true
doc_pids=''
rm -f /root/exchange.conf /root/journal.jsonl /root/exchange.out
dpkg --purge roomlink >/dev/null 2>&1 || fail "dpkg --purge roomlink"
((failures == 0)) || exit 1
say "passed"
