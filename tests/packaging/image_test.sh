#!/bin/sh
# The container image in a private Docker daemon, run as the README's "Run in
# a container" says, with the fixture array as the host's state files and the
# daemon's own socket, two other containers running beside it.
# Usage: image_test.sh STEP SOURCE_DIR BUILD_DIR [ARCH]
#   ARCH          amd64 (the default) or arm64: the arm64 image runs on this
#                 machine's kernel through qemu-aarch64-static, registered with
#                 binfmt_misc (flag F: the emulator is opened at once, so that
#                 it serves inside the containers too) by up, removed by down
#   up            starts the daemon, builds the image with scripts/image from the
#                 static ARCH build (BUILD_DIR/static/ARCH), checks that it
#                 holds nothing but the service and the docker tool, starts two
#                 other containers
#   host          the README's docker run line: every route answers, from the
#                 host's /proc, the mounted state files and the daemon's containers
#                 (through the docker tool and the Engine API), the host's sensors
#                 in its /sys as in a default container's; read-only, no
#                 capability, no new privileges, an unprivileged user
#   no_group_add  the same line without --group-add: the log says once which group
#                 the socket needs; only the container figures fail
#   compose       the README's compose.yaml with Debian's docker-compose
#   down          stops the daemon and everything in it
# The service shares the host's network (--network host, as the README runs it,
# for the host's interfaces) and listens on a free port (--port 0).
# Needs root, docker.io, docker-compose, busybox-static and curl; fails saying why.
set -eu
step=$1 source=$(cd "$2" && pwd) build=$(cd "$3" && pwd) arch=${4:-amd64}
work=$build/image-test
[ "$arch" = amd64 ] || work=$build/image-test-$arch
readme=$source/README.md
golden=$source/tests/fixtures/answers/end_to_end
fixture=$source/tests/fixtures/arraymgr/realistic
private_dockerd=$source/tests/support/private_dockerd
version=$(cat "$build/static/$arch/release-version" 2>/dev/null || echo unknown)
image=nimbrel-stats-api:$version-$arch
# The README's image, amd64's; on ARM the README says to take the -arm64 one.
readme_image=nimbrel-stats-api:$version-amd64
binfmt=/proc/sys/fs/binfmt_misc
binfmt_entry=nimbrel-test-qemu-aarch64
others="nimbrel-other-a nimbrel-other-b"
mkdir -p "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Debian's docker tool, as on a fresh machine (whatever else PATH holds).
docker() { /usr/bin/docker "$@"; }

dockerd_dir() { cat "$work/dockerd-dir" 2>/dev/null || true; }
use_daemon() {
  dir=$(dockerd_dir)
  [ -n "$dir" ] && [ -S "$dir/docker.sock" ] || fail "no private daemon: image.up starts it"
  socket=$dir/docker.sock
  DOCKER_HOST=unix://$socket
  export DOCKER_HOST
}

# The README's run line (its lines joined) for this daemon: the fixture array
# for /var/local/arraymgr, the daemon's socket for the host's, a free port, and
# the container named NAME.
readme_run_line() {
  line=$(awk '/^    docker run -d/ { on = 1 } on { print; if ($0 !~ /\\$/) exit }' "$readme" |
    sed 's/^    //; s/\\$//' | tr '\n' ' ')
  [ -n "$line" ] || fail "the README shows no \"docker run -d\" line"
  for part in '--network host' '--read-only' '--cap-drop ALL' '--security-opt no-new-privileges' \
    '--group-add "$(stat -c %g /var/run/docker.sock)"' '-v /var/local/arraymgr:/var/local/arraymgr:ro' \
    '-v /var/run/docker.sock:/var/run/docker.sock' '--pid host' '-v /sys/fs/cgroup:/sys/fs/cgroup:ro' \
    '--restart unless-stopped' '--name nimbrel-stats-api' " $readme_image"; do
    case "$line" in *"$part"*) ;; *) fail "the README's run line lacks $part: $line" ;; esac
  done
  printf '%s' "$line" | sed "s|--name nimbrel-stats-api|--name $1|; s| $readme_image| $image|;
    s|-v /var/local/arraymgr:|-v $fixture:|; s|/var/run/docker.sock:|$socket:|; s|stat -c %g /var/run/docker.sock|stat -c %g $socket|;
    s|\$| --port 0|"
}

# start NAME RUN_LINE: runs the line, then waits for the service.
start() {
  echo "$2"
  eval "$2" >/dev/null || fail "docker run failed"
  wait_listening "$1"
}
# wait_listening NAME: waits for the service in container NAME to listen; sets port.
wait_listening() {
  port=""
  tries=0
  until [ -n "$port" ]; do
    port=$(docker logs "$1" 2>&1 | sed -n 's/.* - INFO - Listening on http:\/\/0\.0\.0\.0:\([0-9]*\)$/\1/p')
    [ -n "$port" ] && break
    tries=$((tries + 1))
    [ $tries -le 300 ] || { docker logs "$1" >&2 || true; fail "the service in $1 did not listen within 30 s"; }
    sleep 0.1
  done
}

# get PATH: sets status and body.
get() {
  body=$(curl -sS --max-time 30 -w '\n%{http_code}' "http://127.0.0.1:$port$1") || fail "GET $1: no answer"
  status=$(printf '%s' "$body" | tail -n 1)
  body=$(printf '%s' "$body" | sed '$d')
}
expect_status() {
  get "$1"
  [ "$status" = "$2" ] || fail "GET $1 answered $status, expected $2: $body"
}
# expect_golden PATH FILE: 200 and the fixture array's golden answer.
expect_golden() {
  expect_status "$1" 200
  [ "$body" = "$(cat "$golden/$2")" ] || fail "GET $1 is not the fixture's answer ($2): $body"
}

# The routes that do not ask Docker, against the host's /proc and the fixture array.
check_host_routes() {
  for route in "/api/cpu cpu.json" "/api/disks disks.json" "/api/disk/disk1 disk_disk1.json" \
    "/api/shares shares.json" "/api/share/media share_media.json"; do
    expect_golden ${route% *} ${route#* }
  done
  expect_status /api/disk/disk9 404
  # The host's memory: its total is the kernel's, not a limit of the container's.
  expect_status /api/ram 200
  total=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo)
  case "$body" in *"\"total_memory_kb\":\"$total kB\""*) ;; *) fail "/api/ram is not the host's MemTotal $total: $body" ;; esac
  # The host's uptime and load, read right after.
  expect_status /api/uptime 200
  ours=$(printf '%s' "$body" | sed -n 's/.*"uptime_seconds":\([0-9.]*\).*/\1/p')
  host=$(cut -d' ' -f1 /proc/uptime)
  awk -v a="$ours" -v b="$host" 'BEGIN { d = b - a; exit !(a != "" && d >= 0 && d < 2) }' ||
    fail "/api/uptime says $ours s, the host's /proc/uptime $host s"
  echo "uptime: the service says $ours s, the host's /proc/uptime $host s"
  # The host's interfaces, every one but lo, not the container's own.
  expect_status /api/network 200
  for interface in $(ls /sys/class/net); do
    [ "$interface" = lo ] && continue
    case "$body" in *"\"name\":\"$interface\""*) ;; *) fail "/api/network does not list the host's $interface: $body" ;; esac
  done
  case "$body" in *'"name":"lo"'*) fail "/api/network lists lo: $body" ;; esac
  echo "interfaces: the service lists the host's $(ls /sys/class/net | grep -vx lo | tr '\n' ' ')"
  expect_status /api/loadavg 200
  ours=$(printf '%s' "$body" | sed -n 's/.*"load_avg_15m":"\([0-9.]*\)".*/\1/p')
  host=$(cut -d' ' -f3 /proc/loadavg)
  awk -v a="$ours" -v b="$host" 'BEGIN { d = b - a; exit !(a != "" && d > -0.5 && d < 0.5) }' ||
    fail "/api/loadavg's 15-minute load is $ours, the host's $host"
  expect_status /openapi.json 200
  expect_status /docs 200
}

# check_sensors NAME: the host's temperature sensors are in the container NAME's
# /sys as they are in the host's, and in a default container's too (no option at
# all); /api/sensors answers from them.
check_sensors() {
  pid=$(docker inspect -f '{{.State.Pid}}' "$1")
  # The entries of a directory, with the shell alone (the busybox image has no ls).
  list='if cd "$0" 2>/dev/null; then for f in *; do [ -e "$f" ] && echo "$f"; done; true; else echo absent; fi'
  for dir in hwmon thermal; do
    host=$(sh -c "$list" "/sys/class/$dir")
    ours=$(sh -c "$list" "/proc/$pid/root/sys/class/$dir")
    plain=$(docker run --rm --network none nimbrel-test-busybox:1 sh -c "$list" "/sys/class/$dir")
    [ "$ours" = "$host" ] || fail "/sys/class/$dir in $1 holds $(echo $ours), the host's $(echo $host)"
    [ "$plain" = "$host" ] || fail "/sys/class/$dir in a default container holds $(echo $plain), the host's $(echo $host)"
    echo "/sys/class/$dir: the same in $1 and in a default container as on the host: $(echo $host)"
  done
  if [ -d /sys/class/hwmon ] || [ -d /sys/class/thermal ]; then expect_status /api/sensors 200; else expect_status /api/sensors 500; fi
  echo "/api/sensors in $1: $body"
}

# check_confined NAME GROUP: the service in NAME runs read-only, with no
# capability and no new privileges, as uid 65534 in GROUP (if given).
check_confined() {
  case "$(docker inspect -f '{{.HostConfig.ReadonlyRootfs}} {{.HostConfig.CapDrop}} {{.HostConfig.SecurityOpt}}' "$1")" in
  # --pid host makes Docker add label=disable (no SELinux label for a container that shares the host's processes).
  "true [ALL] [no-new-privileges]" | "true [ALL] [no-new-privileges:true]" | \
    "true [ALL] [no-new-privileges label=disable]" | "true [ALL] [no-new-privileges:true label=disable]") ;;
  *) fail "$1 is not read-only with --cap-drop ALL and no-new-privileges" ;;
  esac
  pid=$(docker inspect -f '{{.State.Pid}}' "$1")
  status_file=/proc/$pid/status
  grep -q '^Uid:[[:space:]]*65534[[:space:]]' "$status_file" || fail "the service runs as $(grep ^Uid: "$status_file")"
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -q "^$field:[[:space:]]*0000000000000000$" "$status_file" || fail "the service has $(grep "^$field:" "$status_file")"
  done
  grep -q '^NoNewPrivs:[[:space:]]*1$' "$status_file" || fail "the service may gain privileges"
  if [ -n "${2:-}" ]; then
    grep "^Groups:" "$status_file" | grep -qw "$2" || fail "the service is not in group $2: $(grep ^Groups: "$status_file")"
  fi
  # Its root is mounted read-only.
  awk '$5 == "/" { split($6, o, ","); if (o[1] != "ro") exit 1; found = 1 } END { exit !found }' "/proc/$pid/mountinfo" ||
    fail "the container's root is not mounted read-only"
}

# Registers qemu-aarch64-static for arm64 ELF programs, with flag F; mounts
# binfmt_misc first where it is not (and notes that, for down to undo).
register_qemu() {
  qemu=/usr/bin/qemu-aarch64-static
  [ -x "$qemu" ] || fail "$qemu is missing (Debian package qemu-user-static)"
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>"$work/binfmt.err" ||
      fail "the kernel does not let this test mount binfmt_misc on $binfmt, so arm64 programs cannot run here: $(cat "$work/binfmt.err")"
    touch "$work/binfmt-mounted"
  fi
  [ -e "$binfmt/$binfmt_entry" ] && echo -1 >"$binfmt/$binfmt_entry"
  magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf '%s' ":$binfmt_entry:M::$magic:$mask:$qemu:F" >"$binfmt/register" 2>"$work/binfmt.err" ||
    fail "the kernel refuses to register $qemu with binfmt_misc (flag F), so arm64 programs cannot run in the containers: $(cat "$work/binfmt.err")"
  echo "registered with binfmt_misc: $(tr '\n' ' ' <"$binfmt/$binfmt_entry")"
}
unregister_qemu() {
  [ -e "$binfmt/$binfmt_entry" ] && echo -1 >"$binfmt/$binfmt_entry"
  if [ -e "$work/binfmt-mounted" ]; then
    umount "$binfmt" || true
    rm -f "$work/binfmt-mounted"
  fi
}

case "$step" in
up)
  [ "$(id -u)" -eq 0 ] || fail "a Docker daemon needs root"
  command -v curl >/dev/null || fail "curl is not installed (Debian package curl)"
  [ -x "$build/static/$arch/nimbrel-stats-api" ] || fail "no static $arch binary: static.build_$arch makes it"
  [ "$arch" = amd64 ] || register_qemu
  old=$(dockerd_dir)
  [ -n "$old" ] && "$private_dockerd" stop "$old"
  # Short: the daemon's sockets live in it.
  dir=$(mktemp -d /tmp/nimbrel-image-XXXXXX)
  echo "$dir" >"$work/dockerd-dir"
  "$private_dockerd" start "$dir" >/dev/null
  use_daemon
  "$source/scripts/image" --arch "$arch" --build-root "$build/static" >/dev/null || fail "scripts/image --arch $arch failed"
  [ "$(docker image inspect -f '{{.Os}}/{{.Architecture}}' "$image")" = "linux/$arch" ] || fail "$image is not linux/$arch"
  docker history "$image"
  docker image ls nimbrel-stats-api
  echo "compressed (docker save | gzip -c | wc -c): $(docker save "$image" | gzip -c | wc -c) bytes"
  # Nothing but the service, the docker tool with its loader and C library, and licences.
  docker create --name nimbrel-image-files "$image" >/dev/null
  files=$(docker export nimbrel-image-files | tar -t | grep -v '/$' |
    grep -v -e '^usr/share/doc/' -e '^\.dockerenv$' -e '^etc/hostname$' -e '^etc/hosts$' -e '^etc/resolv.conf$' \
      -e '^etc/mtab$' -e '^dev/' -e '^proc/' -e '^sys/' | sort | tr '\n' ' ')
  docker rm nimbrel-image-files >/dev/null
  case "$arch" in
  amd64) expected="lib/x86_64-linux-gnu/libc.so.6 lib64/ld-linux-x86-64.so.2 usr/bin/docker usr/local/bin/nimbrel-stats-api " ;;
  arm64) expected="lib/aarch64-linux-gnu/libc.so.6 lib/ld-linux-aarch64.so.1 usr/bin/docker usr/local/bin/nimbrel-stats-api " ;;
  esac
  [ "$files" = "$expected" ] || fail "the image holds: $files"
  echo "the image holds: $files (and licences under usr/share/doc/)"
  for other in $others; do
    docker run -d --name "$other" --network none nimbrel-test-busybox:1 sleep 3600 >/dev/null
  done
  ;;
host)
  use_daemon
  name=nimbrel-host
  line=$(readme_run_line $name)
  start $name "$line"
  check_confined $name "$(stat -c %g "$socket")"
  if [ "$arch" != amd64 ]; then
    pid=$(docker inspect -f '{{.State.Pid}}' $name)
    echo "the service runs as $(readlink /proc/$pid/exe) $(tr '\0' ' ' </proc/$pid/cmdline)"
  fi
  check_host_routes
  check_sensors $name
  # The daemon's containers, through the docker tool.
  expect_status /api/docker/containers 200
  for other in $others $name; do
    case "$body" in *"\"name\":\"$other\""*) ;; *) fail "/api/docker/containers does not list $other: $body" ;; esac
  done
  expect_status /api/docker/container/nimbrel-other-a 200
  expect_status /api/docker/info 200
  case "$body" in *'"running":3,'*) ;; *) fail "/api/docker/info does not count 3 running containers: $body" ;; esac
  # And through the Engine API.
  expect_status /metrics 200
  for other in $others; do
    printf '%s\n' "$body" | grep -q "^nimbrel_container_pids{name=\"$other\",id=\"[0-9a-f]*\"} 1$" ||
      fail "/metrics does not list $other"
  done
  for source in cpu disks shares meminfo loadavg uptime network docker; do
    printf '%s\n' "$body" | grep -qx "nimbrel_source_up{source=\"$source\"} 1" || fail "/metrics: source $source is down"
  done
  # Which way it reads the containers' figures with the README's mounts, as its log says once.
  way=$(docker logs "$name" 2>&1 | grep 'Container figures are read from' | tail -1)
  [ -n "$way" ] || fail "the log does not say which way the container figures are read"
  echo "The image's container figures: $way"
  # The docker tool wrote nothing to its error stream: nothing went wrong.
  if docker logs $name 2>&1 | grep -q ' - ERROR - '; then
    docker logs $name >&2
    fail "the service logged errors"
  fi
  echo "every route answered from the host; the containers are listed by the docker tool and the Engine API"
  docker rm -f $name >/dev/null
  ;;
no_group_add)
  use_daemon
  name=nimbrel-no-group
  line=$(readme_run_line $name)
  start $name "$(printf '%s' "$line" | sed 's|--group-add "$(stat -c %g [^)]*)" ||')"
  check_confined $name
  check_host_routes
  expect_status /api/docker/containers 500
  expect_status /api/docker/container/nimbrel-other-a 500
  # docker info puts the refusal into its JSON ("ServerErrors") and writes
  # nothing to its error stream: that is read as its error, not as no containers.
  expect_status /api/docker/info 500
  [ "$body" = '{"detail":"Error retrieving Docker info"}' ] || fail "/api/docker/info answered $body"
  expect_status /metrics 200
  printf '%s\n' "$body" | grep -qx 'nimbrel_source_up{source="docker"} 0' || fail "/metrics: the docker source is not down"
  printf '%s\n' "$body" | grep -qx 'nimbrel_source_up{source="disks"} 1' || fail "/metrics: the disks source is down"
  expect_status /metrics 200
  gid=$(stat -c %g "$socket")
  docker logs $name >"$work/no_group_add.log" 2>&1
  lines=$(grep -c "The Docker socket /var/run/docker.sock refuses this service (user 65534, group 65534): it needs group $gid,.* docker run --group-add $gid " \
    "$work/no_group_add.log" || true)
  [ "$lines" = 1 ] || { cat "$work/no_group_add.log" >&2; fail "the log says $lines times which group the socket needs"; }
  grep "refuses this service" "$work/no_group_add.log"
  docker rm -f $name >/dev/null
  ;;
compose)
  use_daemon
  command -v docker-compose >/dev/null || fail "docker-compose is not installed (Debian package docker-compose)"
  project=$work/compose
  rm -rf "$project" && mkdir -p "$project"
  awk '/^    services:$/ { on = 1 } on && /^[^ ]/ { exit } on' "$readme" | sed 's/^    //' >"$project/compose.yaml"
  grep -q 'group_add' "$project/compose.yaml" || fail "the README shows no compose.yaml with group_add"
  grep -q 'network_mode: host' "$project/compose.yaml" || fail "the README's compose.yaml does not use the host's network"
  cat >"$project/override.yaml" <<EOF
services:
  nimbrel-stats-api:
    command: ["--port", "0"]
    volumes:
      - $fixture:/var/local/arraymgr:ro
      - $socket:/var/run/docker.sock
EOF
  compose() { DOCKER_GID=$(stat -c %g "$socket") docker-compose -p nimbreltest -f "$project/compose.yaml" -f "$project/override.yaml" "$@"; }
  compose up -d 2>&1 || fail "docker-compose up failed"
  name=$(compose ps -q nimbrel-stats-api)
  [ -n "$name" ] || fail "docker-compose started no container"
  wait_listening "$name"
  check_confined "$name" "$(stat -c %g "$socket")"
  [ "$(docker inspect -f '{{.HostConfig.RestartPolicy.Name}}' "$name")" = unless-stopped ] || fail "no restart policy"
  expect_golden /api/disks disks.json
  expect_status /api/docker/containers 200
  case "$body" in *'"name":"nimbrel-other-a"'*) ;; *) fail "/api/docker/containers does not list nimbrel-other-a: $body" ;; esac
  echo "started from the README's compose.yaml: the fixture's disks and the daemon's containers"
  compose down 2>&1
  ;;
down)
  dir=$(dockerd_dir)
  [ -n "$dir" ] && "$private_dockerd" stop "$dir"
  rm -f "$work/dockerd-dir"
  [ "$arch" = amd64 ] || unregister_qemu
  ;;
*) fail "no such step: $step" ;;
esac
