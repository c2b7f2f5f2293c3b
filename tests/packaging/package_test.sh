#!/bin/sh
# Installation and the Debian package, from the already built tree.
# Usage: package_test.sh STEP SOURCE_DIR BUILD_DIR WORK_DIR
#   install  cmake --install into a throwaway DESTDIR: every file in its place
#   build    cpack -G DEB, then dpkg-deb -x into WORK_DIR/root (the other steps use it)
#   package  the package's control data and contents, and its binary runs
#   unit     systemd-analyze verify and security on the packaged unit
set -eu
step=$1 source=$(cd "$2" && pwd) build=$(cd "$3" && pwd) work=$4
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
unit=$root/usr/lib/systemd/system/nimbrel-stats-api.service
# The highest overall exposure that systemd-analyze security may give the unit,
# in its tenths (1.4 today).
max_exposure=15

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# has TEXT PATTERN DESCRIPTION: TEXT holds a line matching the extended regex.
has() {
  printf '%s\n' "$1" | grep -Eq -- "$2" || fail "$3"
}

expect_version() {
  out=$("$1" --version) || fail "$1 --version failed"
  [ "$out" = "Version: BETA - v0.0.1" ] || fail "$1 --version printed: $out"
}

case $step in
install)
  dest=$work/install
  rm -rf "$dest"
  DESTDIR=$dest cmake --install "$build" --prefix /opt/nsa >/dev/null
  for f in bin/nimbrel-stats-api lib/systemd/system/nimbrel-stats-api.service \
    share/man/man1/nimbrel-stats-api.1.gz share/doc/nimbrel-stats-api/swagger-ui-dist/LICENSE; do
    [ -f "$dest/opt/nsa/$f" ] || fail "cmake --install put no $f under the prefix"
  done
  # The unit names the binary where this prefix put it.
  grep -qx 'ExecStart=/opt/nsa/bin/nimbrel-stats-api' "$dest/opt/nsa/lib/systemd/system/nimbrel-stats-api.service" ||
    fail "the installed unit does not start /opt/nsa/bin/nimbrel-stats-api"
  expect_version "$dest/opt/nsa/bin/nimbrel-stats-api"
  rm -rf "$dest"
  echo "installed under a prefix: binary, unit, man page, licence"
  ;;

build)
  rm -rf "$work"
  mkdir -p "$work"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
  rm -rf "$work/_CPack_Packages"
  set -- "$work"/*.deb
  [ $# -eq 1 ] && [ -f "$1" ] || fail "cpack made no single .deb: $*"
  dpkg-deb -x "$1" "$root"
  echo "built $(basename "$1"), $(stat -c %s "$1") bytes"
  ;;

package)
  set -- "$work"/*.deb
  deb=$1
  [ -f "$deb" ] || fail "no package in $work"
  info=$(dpkg-deb --info "$deb")
  has "$info" '^ Package: nimbrel-stats-api$' "package name"
  has "$info" '^ Version: 0\.0\.1~beta$' "package version"
  has "$info" '^ Architecture: '"$(dpkg --print-architecture)"'$' "architecture"
  has "$info" '^ Maintainer: .+' "maintainer"
  # Dependencies come from the binary: each library that it needs brings in the
  # package that holds it here, and libc6 with the least version the binary asks for.
  depends=$(printf '%s\n' "$info" | sed -n 's/^ Depends: //p')
  # The libraries as the loader finds them here, the loader itself included.
  libs=$(ldd "$root/usr/bin/nimbrel-stats-api" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
  [ -n "$libs" ] || fail "the packaged binary needs no shared library: not the dynamic binary"
  for lib in $libs; do
    # With /usr merged, dpkg may know the library by its path without /usr or with it.
    pkg=$(dpkg -S "$lib" "${lib#/usr}" "/usr$lib" 2>/dev/null | sed -n 's/^\([^:]*\).*/\1/p' | head -n 1)
    [ -n "$pkg" ] || fail "no installed package holds $lib"
    has "$depends" "(^|, )$(printf '%s' "$pkg" | sed 's/[.+]/\\&/g')( \\(>= [^)]+\\))?(,|\$)" \
      "$lib is in $pkg, which Depends lacks: $depends"
  done
  has "$depends" '(^|, )libc6 \(>= [0-9][^)]*\)(,|$)' "no versioned dependency on libc6: $depends"
  # The maintainer scripts run groupadd and groupdel.
  has "$depends" '(^|, )passwd(,|$)' "no dependency on passwd: $depends"
  # The maintainer scripts, executable and valid shell (the boot test runs them).
  mkdir -p "$work/control"
  dpkg-deb -e "$deb" "$work/control"
  for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "the package has no executable $script"
    sh -n "$work/control/$script" || fail "$script is not valid shell"
    cmp -s "$work/control/$script" "$source/packaging/debian/$script" || fail "the packaged $script is not packaging/debian/$script"
  done
  contents=$(dpkg-deb --contents "$deb")
  for f in ./usr/bin/nimbrel-stats-api ./usr/lib/systemd/system/nimbrel-stats-api.service \
    ./usr/share/man/man1/nimbrel-stats-api.1.gz ./usr/share/doc/nimbrel-stats-api/swagger-ui-dist/LICENSE \
    ./usr/share/doc/nimbrel-stats-api/swagger-ui-dist/NOTICE \
    ./usr/share/nimbrel-stats-api/nimbrel-alerts.yml ./usr/share/nimbrel-stats-api/prometheus.yml \
    ./usr/share/nimbrel-stats-api/nimbrel-dashboard.json; do
    has "$contents" " $f\$" "the package lacks $f"
  done
  has "$contents" '^-rwxr-xr-x root/root .* \./usr/bin/nimbrel-stats-api$' "the binary is not root's, mode 755"
  if printf '%s\n' "$contents" | grep -Eq ' \./(usr/local|opt|tmp|root|home|work)/'; then
    fail "the package puts files outside /usr: $contents"
  fi
  file -b "$root/usr/bin/nimbrel-stats-api" | grep -q ', stripped' || fail "the packaged binary is not stripped"
  gzip -dc "$root/usr/share/man/man1/nimbrel-stats-api.1.gz" | cmp -s - "$source/packaging/nimbrel-stats-api.1" ||
    fail "the packaged man page is not packaging/nimbrel-stats-api.1"
  expect_version "$root/usr/bin/nimbrel-stats-api"
  echo "package: $depends"
  ;;

unit)
  [ -f "$unit" ] || fail "no unit in the package"
  grep -qx 'ExecStart=/usr/bin/nimbrel-stats-api' "$unit" || fail "the unit does not start /usr/bin/nimbrel-stats-api"
  # verify checks that ExecStart's program is there and runnable and that man finds
  # the Documentation= page: both are in the unpacked root, so the copy checked
  # names the binary there and man looks there.
  mkdir -p "$work/verify"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/verify/nimbrel-stats-api.service"
  # systemd-analyze warns about keys it does not know or cannot parse and still
  # ends with 0: any output is a failure.
  if ! out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/verify/nimbrel-stats-api.service" 2>&1) ||
    [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
  security=$(systemd-analyze security --offline=true --threshold=$max_exposure "$unit" 2>&1) ||
    { printf '%s\n' "$security" >&2; fail "exposure above $max_exposure tenths"; }
  for setting in DynamicUser=yes SupplementaryGroups=docker NoNewPrivileges=yes ProtectSystem=strict \
    ProtectHome=yes PrivateTmp=yes CapabilityBoundingSet=; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
  done
  # The sandbox must still let it read what it answers from.
  for setting in ProcSubset=pid InaccessiblePaths ReadWritePaths PrivateNetwork=yes; do
    if grep -q "^$setting" "$unit"; then fail "the unit sets $setting"; fi
  done
  printf '%s\n' "$security" | grep 'Overall exposure level'
  ;;

*)
  fail "unknown step $step"
  ;;
esac
