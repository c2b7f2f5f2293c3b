#!/bin/sh
# The end-to-end route test: starts the service as COMMAND says, with
# "--port 0" added, asks it every route that GOLDEN_DIR/routes lists and
# compares each answer's status, content type and body with the golden one,
# then stops it with SIGTERM and expects exit status 0.
# Usage: routes_test.sh GOLDEN_DIR WORK_DIR COMMAND...
#   COMMAND    e.g. build/nimbrel-stats-api, or chroot ROOT /qemu-aarch64-static /nimbrel-stats-api
#   routes     one route a line: PATH STATUS FILE CONTENT-TYPE; FILE is the golden
#              body, relative to GOLDEN_DIR, compared decompressed when it ends in .gz
# The samples of nimbrel_source_duration_seconds vary from run to run and are
# left out of the comparison. UPDATE_GOLDEN=1 writes the answers as the golden
# bodies instead (for a change that is meant; look at the diff).
# Needs curl; fails saying why.
set -eu
golden=$(cd "$1" && pwd) work=$2
shift 2
# The service may run under an emulator: give it time to start.
start_seconds=60

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/service.log" ] && { echo "-- the service's log:" >&2; cat "$work/service.log" >&2; }
  exit 1
}
command -v curl >/dev/null || fail "curl is not installed (Debian package curl)"
rm -rf "$work" && mkdir -p "$work"

"$@" --port 0 2>"$work/service.log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
port=""
tries=0
while [ -z "$port" ]; do
  port=$(sed -n 's/.* - INFO - Listening on http:\/\/0\.0\.0\.0:\([0-9]*\)$/\1/p' "$work/service.log")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the service ended before it listened"
  tries=$((tries + 1))
  [ $tries -le $((start_seconds * 10)) ] || fail "the service did not listen within $start_seconds s"
  sleep 0.1
done

# The scrape's durations and the rates of the sampler's last interval (none or 0 with the
# fixtures, by whether it has read twice yet) depend on time: they are left out of the comparison.
without_durations() {
  { grep -av '^nimbrel_source_duration_seconds{' "$1" || true; } |
    sed -E 's/("[a-z_]+_per_second"):(null|[0-9.e+-]+)/\1:<rate>/g'
}

failures=0
count=0
while read -r path status file content_type; do
  case "$path" in '' | '#'*) continue ;; esac
  count=$((count + 1))
  got=$(curl -sS --max-time 30 -o "$work/body" -w '%{http_code} %{content_type}' "http://127.0.0.1:$port$path") ||
    fail "GET $path: no answer"
  if [ "${UPDATE_GOLDEN:-}" = 1 ]; then
    case "$file" in */*) ;; *) cp "$work/body" "$golden/$file" ;; esac
  fi
  case "$file" in
  *.gz) gunzip -c "$golden/$file" >"$work/expected" ;;
  *) cp "$golden/$file" "$work/expected" ;;
  esac
  without_durations "$work/expected" >"$work/expected.cmp"
  without_durations "$work/body" >"$work/body.cmp"
  if [ "$got" != "$status $content_type" ]; then
    echo "GET $path: answered \"$got\", expected \"$status $content_type\"" >&2
    failures=$((failures + 1))
  elif ! cmp -s "$work/expected.cmp" "$work/body.cmp"; then
    echo "GET $path: the body differs from $file:" >&2
    diff -u "$work/expected.cmp" "$work/body.cmp" | head -20 >&2 || true
    failures=$((failures + 1))
  fi
done <"$golden/routes"
[ $count -gt 0 ] || fail "$golden/routes lists no route"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
trap - EXIT
[ $failures -eq 0 ] || fail "$failures of $count routes answered otherwise than their golden answers"
[ $status -eq 0 ] || fail "the service ended with status $status after SIGTERM"
echo "$count routes answered as their golden answers; stopped with status 0"
