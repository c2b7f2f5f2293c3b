#!/bin/sh
# The fully static binaries, for amd64 and for arm64 (cross-built).
# Usage: static_test.sh STEP ARCH SOURCE_DIR BUILD_DIR
#   build       builds BUILD_DIR/static/ARCH/nimbrel-stats-api with scripts/static-build
#               and checks that it is static and of ARCH (file, ldd)
#   empty_root  runs it in a root that holds nothing but it (and, for arm64, the
#               static qemu-aarch64-static that runs it), with the fixture state
#               files and /proc files bind-mounted at their paths in a private
#               mount namespace, through the end-to-end route test
# Needs root, file, curl, and for arm64 crossbuild-essential-arm64 and
# qemu-user-static; fails saying why.
set -eu
step=$1 arch=$2 source=$(cd "$3" && pwd) build=$(cd "$4" && pwd)
binary=$build/static/$arch/nimbrel-stats-api
work=$build/static-test/$arch

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

case "$arch" in
amd64) machine="x86-64" runner="" ;;
arm64) machine="ARM aarch64" runner=/usr/bin/qemu-aarch64-static ;;
*) fail "no such architecture: $arch" ;;
esac

case "$step" in
build)
  command -v file >/dev/null || fail "file is not installed (Debian package file)"
  if [ "$arch" = arm64 ]; then
    command -v aarch64-linux-gnu-g++ >/dev/null || fail "no arm64 cross compiler (Debian package crossbuild-essential-arm64)"
  fi
  "$source/scripts/static-build" "$arch" "$build/static/$arch" >/dev/null
  description=$(file -b "$binary")
  echo "$description"
  case "$description" in *"statically linked"*) ;; *) fail "file does not call it statically linked" ;; esac
  case "$description" in *", $machine,"*) ;; *) fail "file does not call it $machine" ;; esac
  ldd_says=$(ldd "$binary" 2>&1 || true)
  case "$ldd_says" in *"not a dynamic executable"*) ;; *) fail "ldd says: $ldd_says" ;; esac
  echo "$(wc -c <"$binary") bytes"
  ;;
empty_root)
  [ "$(id -u)" -eq 0 ] || fail "chroot and bind mounts need root"
  [ -x "$binary" ] || fail "no $binary: static.build_$arch makes it"
  if [ -n "$runner" ]; then
    [ -x "$runner" ] || fail "$runner is missing (Debian package qemu-user-static)"
  fi
  root=$work/root
  rm -rf "$root" && mkdir -p "$root"
  cp "$binary" "$root/nimbrel-stats-api"
  [ -n "$runner" ] && cp "$runner" "$root/"
  # Mount points for the fixtures; nothing else is there.
  mkdir "$root/proc" && mkdir -p "$root/var/local/arraymgr"
  echo "the root holds: $(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')"
  in_root="chroot $root${runner:+ /$(basename "$runner")} /nimbrel-stats-api"
  unshare --mount --fork sh -eu -c '
    mount --bind "$1/tests/fixtures/proc/normal" "$2/proc"
    mount --bind "$1/tests/fixtures/arraymgr/realistic" "$2/var/local/arraymgr"
    shift 3
    exec "$@"' sh "$source" "$root" - \
    sh "$source/tests/packaging/routes_test.sh" "$source/tests/fixtures/answers/end_to_end" "$work/routes" $in_root
  ;;
*) fail "no such step: $step" ;;
esac
