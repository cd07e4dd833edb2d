#!/usr/bin/env bash
# What ships beside the programs, checked against the programs themselves without installing anything: their
# --version, the libraries the commands load, the systemd unit (systemd-analyze verify, and its exposure score at most 2.0), the bash completion
# (it offers what --help lists), the manual pages (they render without warnings), and the sample configuration
# and its manual (they describe every setting the program knows).
#   programs_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) version=$3
host=$build/host/roomlink-host
exchange=$build/exchange/roomlink-exchange
work=$(mktemp -d "${TMPDIR:-/tmp}/roomlink-programs.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "programs_test: $*" >&2; failures=$((failures + 1)); }

for program in "$host" "$exchange"; do
  got=$("$program" --version)
  [[ $got == "$(basename "$program") $version" ]] || fail "$(basename "$program") --version says '$got', not '$(basename "$program") $version'"
done

# Every command but run and fabric-declare starts without the daemon's libraries (HTTP, TLS, systemd, the fabric's
# client); those two are handed to the daemon's program beside it. libcrypto stays: the reconciliation's hash chain.
needed=$(readelf -d "$host" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | xargs)
if grep -Eq 'httplib|ssl|systemd|nats' <<<"$needed"; then fail "roomlink-host loads the daemon's libraries: $needed"; fi
[[ -x $build/host/roomlink-hostd ]] || fail "no daemon program roomlink-hostd beside roomlink-host"
[[ $("$build/host/roomlink-hostd" --version) == "roomlink-host $version" ]] || fail "roomlink-hostd --version"

# The unit as the build would install it, pointing at this build's program.
if command -v systemd-analyze >/dev/null; then
  sed "s|@ROOMLINK_FULL_BINDIR@|$(dirname "$host")|" "$source/packaging/systemd/roomlink-host.service.in" >"$work/roomlink-host.service"
  # verify exits 0 on unknown keys and bad values too, so any line it writes is a failure.
  if ! out=$(systemd-analyze verify --man=no "$work/roomlink-host.service" 2>&1) || [[ -n $out ]]; then
    fail "systemd-analyze verify: $out"
  fi
  score=$(systemd-analyze security --offline=yes "$work/roomlink-host.service" 2>&1 | sed -n 's/.*Overall exposure level for roomlink-host.service: \([0-9.]*\).*/\1/p' || true)
  echo "programs_test: systemd-analyze security: exposure $score"
  [[ -n $score ]] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "the unit's exposure is '$score', above 2.0"
else
  fail "systemd-analyze is missing (scripts/deps installs systemd)"
fi

# The completion: candidates for a command line, as bash would offer them at the end of the line.
complete_line() {  # completion file, program, words...
  bash -c 'source "$1"; shift; program=$1; shift
           COMP_WORDS=("$program" "$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
           func=$(complete -p "$(basename "$program")" | sed "s/.*-F \([^ ]*\).*/\1/")
           "$func"; printf "%s\n" "${COMPREPLY[@]}"' _ "$@"
}
commands=$("$host" --help | awk '/^[A-Za-z].*:$/ { group = ($0 != "Options:" && $0 != "Example:") } group && /^  [a-z][a-z-]* / { print $1 }')
[[ $(wc -w <<<"$commands") -ge 10 ]] || fail "roomlink-host --help lists too few commands: $commands"
[[ $(complete_line "$source/packaging/completion/roomlink-host" "$host" "" | sort) == "$(sort <<<"$commands")" ]] ||
  fail "the completion of 'roomlink-host ' is not the commands of --help"
cases=(
  "check-in --room 101 --guest-n|--guest-number"
  "wakeup s|set"
  "--config x.conf wakeup |set cancel"
  "dnd --room 101 |on off"
  "status --j|--json"
)
for c in "${cases[@]}"; do
  read -r -a words <<<"${c%%|*}"
  [[ ${c%%|*} == *" " ]] && words+=("")
  got=$(complete_line "$source/packaging/completion/roomlink-host" "$host" "${words[@]}" | sort | xargs)
  [[ $got == "$(xargs -n1 <<<"${c#*|}" | sort | xargs)" ]] || fail "completion of 'roomlink-host ${c%%|*}' gives '$got', not '${c#*|}'"
done
# The link's candidates: tcp: and the serial lines that exist, never a pattern that matched no device.
for candidate in $(complete_line "$source/packaging/completion/roomlink-host" "$host" --exchange ""); do
  [[ $candidate == tcp: || ( $candidate == serial:* && -e ${candidate#serial:} ) ]] ||
    fail "the completion of --exchange offers '$candidate'"
done
for option in $("$exchange" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
  complete_line "$source/packaging/completion/roomlink-exchange" "$exchange" "${option:0:5}" | grep -qx -- "$option" ||
    fail "the completion of roomlink-exchange misses $option"
done
[[ $(complete_line "$source/packaging/completion/roomlink-exchange" "$exchange" --load-kind "" | xargs) == "charge bill locate poll" ]] ||
  fail "the completion of roomlink-exchange --load-kind"

# The manual pages render without a warning, and every page is there.
for page in roomlink-host.1 roomlink-host.conf.5 roomlink-exchange.1; do
  file=$build/man/$page.gz
  if [[ ! -f $file ]]; then fail "no manual page $page (scdoc missing?)"; continue; fi
  warnings=$(zcat "$file" | groff -k -man -Tutf8 -ww -z 2>&1 || true)
  [[ -z $warnings ]] || fail "$page: $warnings"
done

# Every setting the program knows is in the sample configuration and in roomlink-host.conf(5).
printf 'no_such_setting=1\n' >"$work/probe.conf"
chmod 600 "$work/probe.conf"
known=$("$host" --config "$work/probe.conf" status 2>&1 | sed -n 's/.*(known: \(.*\)).*/\1/p' | tr -d ',' || true)
[[ -n $known ]] || fail "roomlink-host no longer names the known settings when it refuses one"
for key in $known; do
  grep -q "^#\?$key=" "$source/packaging/roomlink-host.conf" || fail "packaging/roomlink-host.conf does not describe $key="
  grep -q "^\*$key=\*" "$source/docs/man/roomlink-host.conf.5.scd" || fail "roomlink-host.conf(5) does not describe $key="
done

((failures == 0)) || exit 1
echo "programs_test: versions, unit, completion, manuals and settings agree with the programs"
