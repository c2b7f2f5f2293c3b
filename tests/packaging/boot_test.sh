#!/bin/sh
# The Debian package under a real systemd: a minimal Debian 12 root booted with
# systemd as PID 1 in a container of a private Docker daemon, the package built
# by packaging.build installed in it with apt, as on a new NAS.
# Usage: boot_test.sh STEP SOURCE_DIR BUILD_DIR
#   root           makes the root with debootstrap once; kept in BUILD_DIR/boot-test/root
#   up             starts the daemon and boots the root (no network; the state
#                  files, the package and the daemon's socket are mounted in)
#   install ... docker_before   the cases, in that order (each says what it checks)
#   down           stops the container and the daemon
# Needs root, debootstrap, docker.io and busybox-static; fails saying why.
set -eu
step=$1 source=$(cd "$2" && pwd) build=$(cd "$3" && pwd)
work=$build/boot-test
root=$work/root
box=nimbrel-boot
image=nimbrel-boot-root:1
unit=nimbrel-stats-api.service
binary=/usr/bin/nimbrel-stats-api
private_dockerd=$source/tests/support/private_dockerd
# The highest overall exposure that systemd-analyze security may give the
# running unit, in its tenths.
max_exposure=15
# Where the container finds what the host lends it.
mnt_package=/mnt/package
mnt_docker=/mnt/docker
mkdir -p "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The private daemon of this boot, once up has started it.
dockerd_dir() { cat "$work/dockerd-dir" 2>/dev/null || true; }
use_daemon() {
  dir=$(dockerd_dir)
  [ -n "$dir" ] && [ -S "$dir/docker.sock" ] || fail "no booted root: boot.up starts it"
  DOCKER_HOST=unix://$dir/docker.sock
  export DOCKER_HOST
}

# in_box COMMAND...: runs COMMAND in the booted root, as root.
in_box() { docker exec -e DEBIAN_FRONTEND=noninteractive "$box" "$@"; }

# A property of the unit, as systemctl shows it.
unit_property() { in_box systemctl show -P "$1" "$unit"; }

# get PATH: a GET of PATH from the service on the root's loopback; sets status
# (none when nothing answers) and body.
get() {
  if out=$(in_box timeout 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8889 &&
      printf "GET %s HTTP/1.0\r\n\r\n" "$1" >&3 && cat <&3' get "$1" 2>/dev/null | tr -d '\r') && [ -n "$out" ]; then
    status=$(printf '%s\n' "$out" | sed -n '1s/^HTTP\/1\.[01] \([0-9][0-9][0-9]\) .*/\1/p')
    body=$(printf '%s\n' "$out" | sed '1,/^$/d')
  else
    status=none body=
  fi
}

# expect_answer PATH STATUS BODY_REGEX
expect_answer() {
  get "$1"
  [ "$status" = "$2" ] || fail "GET $1 answered $status (expected $2): $body"
  printf '%s\n' "$body" | grep -Eq -- "$3" || fail "GET $1 answered $2 with $body, which does not match $3"
}

# wait_until SECONDS DESCRIPTION COMMAND...: COMMAND succeeds within SECONDS.
wait_until() {
  limit=$1 what=$2
  shift 2
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ $tries -le $((limit * 5)) ] || fail "$what: not within $limit s (the unit: $(unit_state))"
    sleep 0.2
  done
}

unit_state() {
  in_box systemctl show -p ActiveState -p SubState -p Result -p ExecMainStatus -p NRestarts "$unit" | tr '\n' ' '
}
is_active() { [ "$(unit_property ActiveState)" = active ] && get /api/uptime && [ "$status" = 200 ]; }
is_failed() { [ "$(unit_property ActiveState)" = failed ]; }
is_installed() { in_box dpkg-query -W -f='${Status}' nimbrel-stats-api 2>/dev/null | grep -q 'install ok installed'; }

# The processes in the root that run the service's binary, by their command
# line (root in the container may not read another user's /proc/PID/exe).
service_processes() {
  in_box sh -c 'for p in /proc/[0-9]*; do
    [ "$(tr "\0" "\n" <"$p/cmdline" 2>/dev/null | head -n 1)" = '"$binary"' ] && echo "${p#/proc/}"; done; true'
}

# Every path in the root's own file systems and in /run.
list_files() { in_box sh -c 'find / /run -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /mnt \) -prune -o -print | sort -u'; }

deb_file() {
  set -- "$build"/package-test/*.deb
  [ -f "$1" ] || fail "no package in $build/package-test: packaging.build makes it"
  echo "$1"
}

install_package() {
  out=$(in_box apt-get install -y -q "$mnt_package/$(basename "$(deb_file)")" 2>&1) ||
    { printf '%s\n' "$out" >&2; fail "apt-get install of the package failed"; }
}
need_installed() { is_installed || install_package; }

# The docker group's id in the root, empty when there is none.
docker_gid() { in_box getent group docker | cut -d: -f3; }

# Docker as its package would bring it: the docker CLI in /usr/bin, the daemon's
# socket at /run/docker.sock (here the private daemon's, whose socket is given
# to the root's docker group, mode 0660: only that group opens it).
add_docker() {
  gid=$(docker_gid)
  [ -n "$gid" ] || in_box groupadd --system docker
  gid=$(docker_gid)
  chgrp "$gid" "$(dockerd_dir)/docker.sock"
  chmod 0660 "$(dockerd_dir)/docker.sock"
  in_box cp "$mnt_docker/cli" /usr/bin/docker
  in_box ln -sf "$mnt_docker/docker.sock" /run/docker.sock
}

# metrics_have REGEX: a line of /metrics matches REGEX.
metrics_have() {
  get /metrics
  [ "$status" = 200 ] && printf '%s\n' "$body" | grep -Eq -- "$1"
}

# expect_docker_answers: the container routes answer from the private daemon,
# and the service's own process holds the docker group (as a reader of the
# daemon's socket that is not the CLI needs).
expect_docker_answers() {
  images=$(docker images -q | wc -l)
  expect_answer /api/docker/info 200 '^\{"containers":\{"total":1,"running":1,"paused":0,"stopped":0\},"images":'"$images"',"storage_driver":"vfs"\}$'
  expect_answer "/api/docker/container/$box" 200 '^\{"container_id":"[0-9a-f]{12}","name":"'"$box"'",'
  # The metrics read the daemon's API socket (a failed collection serves 5 s).
  wait_until 10 "the metrics' docker source up" metrics_have 'nimbrel_source_up\{source="docker"\} 1$'
  expect_answer /metrics 200 '^nimbrel_container_pids\{name="'"$box"'",id="[0-9a-f]{12}"\} [0-9]+$'
  # Which way the sandboxed service reads the containers' figures, and why, as its log says once.
  way() { in_box journalctl -u nimbrel-stats-api -o cat --no-pager | grep -E 'Container figures are read from' | tail -1; }
  way_logged() { [ -n "$(way)" ]; }
  wait_until 5 "the log saying which way the container figures are read" way_logged
  echo "The unit's container figures: $(way)"
  pid=$(unit_property MainPID)
  in_box grep -Eq "^Groups:.*[[:space:]]$(docker_gid)([[:space:]]|\$)" "/proc/$pid/status" ||
    fail "the service's process is not in the docker group: $(in_box grep Groups: "/proc/$pid/status")"
}

case $step in
root)
  # The archive the host's apt uses, and the options it reads it with.
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
    awk '$2 == "bookworm" { print $1; exit }')
  [ -n "$mirror" ] || fail "the host's apt knows no bookworm archive to make the root from"
  sources=$(apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) main' 'Created-By: Packages' |
    grep -E ' bookworm(-updates|-security)? main$' | sort -u)
  apt_options=$(apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' || true)
  recipe="debootstrap --variant=minbase --include=systemd,systemd-sysv bookworm $mirror
$sources
$apt_options"
  if [ -f "$work/root.recipe" ] && [ -d "$root" ] && [ "$(cat "$work/root.recipe")" = "$recipe" ]; then
    echo "the root made before is kept: $root"
    exit 0
  fi
  command -v debootstrap >/dev/null || fail "debootstrap is not installed (Debian package debootstrap)"
  [ "$(id -u)" -eq 0 ] || fail "debootstrap needs root"
  rm -rf "$root" "$root.new" "$work/root.recipe"
  started=$(date +%s)
  debootstrap --variant=minbase --include=systemd,systemd-sysv bookworm "$root.new" "$mirror" \
    >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log" >&2; fail "debootstrap failed (its log: $work/debootstrap.log)"; }
  # apt in the root reads the host's archive, and has its lists: the package's
  # dependencies are fetched into its cache before each boot (the booted root
  # has no network).
  rm -f "$root.new/etc/apt/sources.list.d/"*
  printf '%s\n' "$sources" >"$root.new/etc/apt/sources.list"
  [ -z "$apt_options" ] || printf '%s\n' "$apt_options" >"$root.new/etc/apt/apt.conf.d/99host-archive"
  chroot "$root.new" apt-get update -q >"$work/apt-update.log" 2>&1 ||
    { cat "$work/apt-update.log" >&2; fail "apt-get update in the root failed"; }
  chroot "$root.new" apt-get clean
  mv "$root.new" "$root"
  printf '%s\n' "$recipe" >"$work/root.recipe"
  echo "made $root in $(($(date +%s) - started)) s, $(du -sm "$root" | cut -f1) MB"
  ;;

up)
  [ -f "$work/root.recipe" ] && [ -d "$root" ] || fail "no root in $root: boot.root makes it"
  [ "$(id -u)" -eq 0 ] || fail "booting the root needs root"
  deb=$(deb_file)
  # The package's dependencies into the root's cache, fetched with the root's
  # apt on the host; when the lists have aged past them, the lists anew.
  cp "$deb" "$root/tmp/"
  fetch() { chroot "$root" apt-get install --download-only -y -q "/tmp/$(basename "$deb")" >"$work/apt-fetch.log" 2>&1; }
  fetch || { chroot "$root" apt-get update -q >>"$work/apt-fetch.log" 2>&1 && fetch; } ||
    { rm -f "$root/tmp/$(basename "$deb")"; cat "$work/apt-fetch.log" >&2; fail "the package's dependencies cannot be fetched into the root"; }
  rm -f "$root/tmp/$(basename "$deb")"
  old=$(dockerd_dir)
  [ -z "$old" ] || "$private_dockerd" stop "$old"
  dir=$(mktemp -d /tmp/nbt.XXXXXX)
  echo "$dir" >"$work/dockerd-dir"
  "$private_dockerd" start "$dir" >/dev/null
  use_daemon
  tar -C "$root" -c . | docker import - "$image" >/dev/null || fail "docker import of the root failed"
  # What the host lends: the state files, the package, the docker CLI and the
  # daemon's socket (add_docker puts the last two in their places).
  cli=$(command -v docker)
  docker run -d --name "$box" --hostname nas --network none \
    --cap-add SYS_ADMIN --security-opt seccomp=unconfined --cgroupns=host \
    -v /sys/fs/cgroup:/sys/fs/cgroup:rw --tmpfs /run --tmpfs /run/lock -e container=docker \
    -v "$source/tests/fixtures/arraymgr/realistic:/var/local/arraymgr:ro" \
    -v "$(dirname "$deb"):$mnt_package:ro" \
    -v "$cli:$mnt_docker/cli:ro" -v "$dir/docker.sock:$mnt_docker/docker.sock" \
    "$image" /lib/systemd/systemd >/dev/null || fail "docker run of the root failed"
  # systemd as PID 1 answers on its private socket once it has set itself up.
  tries=0
  until in_box test -S /run/systemd/private 2>/dev/null || [ $tries -ge 300 ]; do tries=$((tries + 1)); sleep 0.2; done
  state=$(in_box timeout 120 systemctl is-system-running --wait 2>&1) || true
  case $state in
  running) ;;
  degraded) echo "booted degraded; failed units: $(in_box systemctl --failed --no-legend --plain)" ;;
  *)
    docker logs --tail 30 "$box" >&2 2>&1 || true
    in_box systemctl list-jobs --no-pager >&2 2>&1 || true
    fail "the root did not boot: systemd in the container says '$state' (this machine may not run systemd in a container: see above)"
    ;;
  esac
  echo "booted: $(in_box systemctl --version | head -n 1), $(in_box cat /etc/debian_version)"
  ;;

install)
  # apt resolves the dependencies from the archive; the docker group is made;
  # the unit is enabled and started.
  use_daemon
  ! is_installed || fail "the package is installed already: boot.up boots a fresh root"
  [ -z "$(docker_gid)" ] || fail "the fresh root has a docker group already"
  list_files >"$work/files-before"
  ! in_box dpkg-query -W -f='${Status}' libutf8proc2 2>/dev/null | grep -q 'ok installed' ||
    fail "libutf8proc2 is in the fresh root already: the dependency check proves nothing"
  install_package
  for lib in $(dpkg-deb -f "$(deb_file)" Depends | tr -d ' ' | tr ',' '\n' | sed 's/(.*//'); do
    in_box dpkg-query -W -f='${Status}' "$lib" 2>/dev/null | grep -q 'install ok installed' ||
      fail "apt did not install the dependency $lib"
  done
  in_box apt-mark showauto | grep -qx libutf8proc2 || fail "libutf8proc2 was not installed as a dependency"
  [ -n "$(docker_gid)" ] || fail "the package made no docker group"
  [ "$(in_box systemctl is-enabled "$unit")" = enabled ] || fail "the unit is not enabled after installation"
  wait_until 10 "the service active and answering after installation" is_active
  echo "installed with its dependencies ($(dpkg-deb -f "$(deb_file)" Depends)); docker group $(docker_gid) made; $unit enabled and active"
  ;;

no_docker)
  # No docker program: every route still answers, the JSON routes from the
  # state files and /proc, the container routes their 500s with log lines.
  use_daemon
  need_installed
  ! in_box sh -c 'command -v docker' >/dev/null || fail "the root has a docker program"
  wait_until 10 "the service active" is_active
  while read -r path status pattern; do
    expect_answer "$path" "$status" "$pattern"
  done <<'EOF'
/api/cpu 200 ^\{"cpu":\{"usage":7\},"cpu0":\{"usage":12\},"cpu1":\{"usage":3\}\}$
/api/disk/disk1 200 ^\{"model":"WDC_WD80EFAX-68KNBN0_VAG2ZP7M","status":"DISK_OK","total_space":7814026532,"free_space":2130398948,"used_space":5681540672,"percent":72.71,"temperature":36,"errors":0\}$
/api/disks 200 ^\{"parity":\{.*"disk1":\{"model":"WDC_WD80EFAX-68KNBN0_VAG2ZP7M",
/api/share/media 200 ^\{"total_space":11707320672,"free_space":4801779222,"used_space":6905541450,"percent_used":58.98481508681785\}$
/api/shares 200 ^\{"appdata":\{"total_space":466163875,
/api/ram 200 ^\{"total_memory_kb":"[0-9]+ kB","free_memory_kb":"[0-9]+ kB","available_memory_kb":"[0-9]+ kB",
/api/loadavg 200 ^\{"load_avg_1m":"[0-9.]+","load_avg_5m":"[0-9.]+","load_avg_15m":"[0-9.]+"\}$
/metrics 200 ^nimbrel_disk_size_bytes\{disk="disk1"\} 8001563168768$
/metrics 200 ^nimbrel_source_up\{source="disks"\} 1$
/api/uptime 200 ^\{"uptime_seconds":[0-9.]+,"uptime_days":[0-9]+,
/openapi.json 200 ^\{"openapi":"3\.0\.3",
/api/health 503 ^\{"healthy":false,"problems":\[\{"kind":"disk","name":"disk2","problem":"3 errors"\}\]\}$
/ 200 ^<title>NAS status</title>$
/api/docker/containers 500 ^\{"detail":".+"\}$
/api/docker/container/web 500 ^\{"detail":".+"\}$
/api/docker/info 500 ^\{"detail":"Unexpected error retrieving Docker info"\}$
EOF
  # No Docker is no failure: no docker series in /metrics, nothing for an alert.
  get /metrics
  ! printf '%s\n' "$body" | grep -Eq -- '^(nimbrel_container_|nimbrel_docker_|nimbrel_source_up\{source="docker"\})' ||
    fail "/metrics has docker series without Docker: $(printf '%s\n' "$body" | grep docker | head -3)"
  in_box journalctl -u nimbrel-stats-api -o cat --no-pager | grep -q "Container figures are off: there is no Docker daemon's socket at /var/run/docker.sock" ||
    fail "the journal does not say that the container figures are off"
  # The service's lines reach the journal in its log layout.
  layout='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} - [A-Z]+ - '
  logged() { in_box journalctl -u nimbrel-stats-api -o cat --no-pager | grep -Eq "^$layout"'Unexpected error retrieving Docker info: '; }
  wait_until 5 "journalctl -u nimbrel-stats-api showing the docker info failure in the log layout" logged
  own=$(in_box journalctl "_SYSTEMD_UNIT=$unit" -o cat --no-pager)
  if printf '%s\n' "$own" | grep -Evq "^$layout"; then
    fail "the service wrote journal lines outside its log layout: $own"
  fi
  echo "every route answers without Docker; the journal has: $(printf '%s\n' "$own" | tail -n 1)"
  ;;

sigkill)
  # A crash (SIGKILL) is restarted after RestartSec.
  use_daemon
  need_installed
  wait_until 10 "the service active" is_active
  pid=$(unit_property MainPID) restarts=$(unit_property NRestarts)
  in_box sh -c "kill -KILL $pid"
  restarted() { new=$(unit_property MainPID) && [ "$new" != 0 ] && [ "$new" != "$pid" ] && is_active; }
  wait_until 15 "a restart after SIGKILL" restarted
  [ "$(unit_property NRestarts)" = $((restarts + 1)) ] || fail "NRestarts is $(unit_property NRestarts), not $((restarts + 1))"
  echo "killed $pid; restarted as $(unit_property MainPID)"
  ;;

usage_error)
  # A usage error (a bad --port in a drop-in) ends with status 2 and is not
  # restarted; without the drop-in the service starts again.
  use_daemon
  need_installed
  dropin=/etc/systemd/system/$unit.d/bad-port.conf
  # Whatever happens, the cases after this one find the unit as it was.
  trap 'in_box rm -rf "$(dirname "$dropin")"; in_box systemctl daemon-reload; in_box systemctl reset-failed "$unit";
    in_box systemctl start "$unit"' EXIT
  in_box mkdir -p "$(dirname "$dropin")"
  in_box sh -c "printf '[Service]\nExecStart=\nExecStart=$binary --port nope\n' >$dropin"
  in_box systemctl daemon-reload
  in_box systemctl restart "$unit" || true
  wait_until 10 "the unit failed with the bad --port" is_failed
  restarts=$(unit_property NRestarts)
  # Past RestartSec (5 s): still failed, never restarted.
  sleep 7
  result="$(unit_property ActiveState) $(unit_property Result) $(unit_property ExecMainStatus) $(unit_property NRestarts)"
  [ "$result" = "failed exit-code 2 $restarts" ] ||
    fail "with a bad --port: state, result, exit status, restarts are '$result', not 'failed exit-code 2 $restarts'"
  trap - EXIT
  in_box rm -r "$(dirname "$dropin")"
  in_box systemctl daemon-reload
  in_box systemctl reset-failed "$unit"
  in_box systemctl start "$unit"
  wait_until 10 "the service active without the drop-in" is_active
  echo "a bad --port: exit status 2, not restarted"
  ;;

stop)
  # systemctl stop with a client's idle keep-alive connection open: the service
  # ends by itself with status 0 within its 10 s grace, before systemd would kill it.
  use_daemon
  need_installed
  wait_until 10 "the service active" is_active
  docker exec -d "$box" bash -c 'exec 3<>/dev/tcp/127.0.0.1/8889 &&
    printf "GET /api/uptime HTTP/1.1\r\nHost: nas\r\n\r\n" >&3 && sleep 30'
  sleep 1
  started=$(date +%s%N)
  in_box systemctl stop "$unit"
  took=$((($(date +%s%N) - started) / 1000000))
  result="$(unit_property Result) $(unit_property ExecMainCode) $(unit_property ExecMainStatus)"
  # ExecMainCode 1 is CLD_EXITED: it ended, it was not killed.
  [ "$result" = "success 1 0" ] || fail "systemctl stop: result, how it ended, status are '$result', not 'success 1 0'"
  [ $took -le 11000 ] || fail "systemctl stop took $took ms, beyond the service's 10 s grace"
  [ -z "$(service_processes)" ] || fail "a process of the service is left after systemctl stop"
  in_box systemctl start "$unit"
  wait_until 10 "the service active again" is_active
  echo "stopped in $took ms with status 0"
  ;;

security)
  # The sandbox as the booted systemd applies it.
  use_daemon
  need_installed
  out=$(in_box systemd-analyze security --no-pager "$unit" 2>&1) || { printf '%s\n' "$out" >&2; fail "systemd-analyze security failed"; }
  line=$(printf '%s\n' "$out" | grep 'Overall exposure level')
  tenths=$(printf '%s\n' "$line" | sed -n 's/.*: \([0-9]*\)\.\([0-9]\).*/\1\2/p')
  [ -n "$tenths" ] || fail "no exposure level in: $out"
  [ "$tenths" -le $max_exposure ] || { printf '%s\n' "$out" >&2; fail "exposure above $max_exposure tenths: $line"; }
  echo "$line"
  ;;

upgrade)
  # Installing the package again (as an upgrade does) restarts the running service.
  use_daemon
  need_installed
  wait_until 10 "the service active" is_active
  pid=$(unit_property MainPID)
  out=$(in_box apt-get install -y -q --reinstall "$mnt_package/$(basename "$(deb_file)")" 2>&1) ||
    { printf '%s\n' "$out" >&2; fail "apt-get install --reinstall failed"; }
  wait_until 10 "the service active after the upgrade" is_active
  [ "$(unit_property MainPID)" != "$pid" ] || fail "the upgrade did not restart the service (still $pid)"
  echo "upgraded: $pid replaced by $(unit_property MainPID)"
  ;;

remove)
  # apt remove: the service is stopped, none of the package's files is left.
  use_daemon
  need_installed
  in_box apt-get remove -y -q nimbrel-stats-api >/dev/null 2>&1 || fail "apt-get remove failed"
  [ -z "$(service_processes)" ] || fail "processes of the service run after apt remove: $(service_processes)"
  [ "$(unit_property LoadState)" = not-found ] || fail "systemd still knows the unit after apt remove"
  for f in $(dpkg-deb -c "$(deb_file)" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'); do
    ! in_box test -e "$f" || fail "apt remove left $f"
  done
  echo "removed: no process, no file of the package"
  ;;

purge)
  # apt purge: the root is as it was before the package, but for the
  # dependencies apt installed and the package tools' own records.
  use_daemon
  [ -f "$work/files-before" ] || fail "no list of the root's files before the package: boot.install makes it"
  in_box apt-get purge -y -q nimbrel-stats-api >/dev/null 2>&1 || fail "apt-get purge failed"
  [ -z "$(service_processes)" ] || fail "processes of the service run after apt purge"
  [ -z "$(docker_gid)" ] || fail "apt purge left the docker group that the package made"
  list_files >"$work/files-after"
  if grep nimbrel "$work/files-after" >"$work/files-left"; then fail "apt purge left: $(cat "$work/files-left")"; fi
  # What is new and in no installed package's list must be the package tools'
  # records and logs (none of them about this package: see above) or the empty
  # directories systemd makes when it first sets up a sandbox or a dynamic user.
  in_box sh -c 'cat /var/lib/dpkg/info/*.list' | sort -u >"$work/files-of-packages"
  comm -13 "$work/files-before" "$work/files-after" | comm -23 - "$work/files-of-packages" |
    grep -Ev '^/(var/lib/(dpkg|apt)|var/cache/(apt|debconf)|var/log)(/|$)' |
    grep -Ev '^/run/systemd/(dynamic-uid|incoming|propagate|unit-root)$' >"$work/files-left" || true
  [ ! -s "$work/files-left" ] || fail "apt purge left: $(cat "$work/files-left")"
  echo "purged: nothing of the package is left"
  ;;

docker_after)
  # Docker installed after the package: the running service answers from the
  # daemon at once, with no step and no restart.
  use_daemon
  need_installed
  wait_until 10 "the service active" is_active
  pid=$(unit_property MainPID)
  expect_answer /api/docker/info 500 '^\{"detail":"Unexpected error retrieving Docker info"\}$'
  add_docker
  expect_docker_answers
  [ "$(unit_property MainPID)" = "$pid" ] || fail "the service was restarted"
  echo "Docker added: /api/docker/info answers 200 from the daemon, no restart"
  ;;

docker_before)
  # Docker there before the package: the package uses its docker group and
  # leaves it on purge.
  use_daemon
  [ -n "$(docker_gid)" ] && in_box test -x /usr/bin/docker || add_docker
  ! is_installed || in_box apt-get purge -y -q nimbrel-stats-api >/dev/null 2>&1 || fail "apt-get purge failed"
  [ -n "$(docker_gid)" ] || fail "purging the package took the docker group from Docker"
  gid=$(docker_gid)
  install_package
  wait_until 10 "the service active" is_active
  expect_docker_answers
  [ "$(docker_gid)" = "$gid" ] || fail "the package made the docker group anew"
  in_box apt-get purge -y -q nimbrel-stats-api >/dev/null 2>&1 || fail "apt-get purge failed"
  [ "$(docker_gid)" = "$gid" ] || fail "apt purge removed Docker's docker group"
  echo "Docker first: its docker group ($gid) serves the service and stays after purge"
  ;;

down)
  dir=$(dockerd_dir)
  [ -z "$dir" ] || "$private_dockerd" stop "$dir"
  rm -f "$work/dockerd-dir"
  echo "stopped"
  ;;

*)
  fail "unknown step $step"
  ;;
esac
