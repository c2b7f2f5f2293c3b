#!/bin/sh
# scripts/release from the static builds of this run (BUILD_DIR/static): run
# twice, the two dist/ folders must be the same bytes; sha256sum -c accepts
# sha256sums.txt; each tarball holds one top folder with what a user installs
# from it, the binary being the one the other tests ran; each image archive is
# a docker save archive of that binary's image, named and marked for its
# architecture (image_test.sh loads and runs the image).
# Usage: release_test.sh SOURCE_DIR BUILD_DIR
set -eu
source=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
work=$build/release-test

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
for arch in amd64 arm64; do
  [ -x "$build/static/$arch/nimbrel-stats-api" ] || fail "no static $arch binary: static.build_$arch makes it"
done
rm -rf "$work" && mkdir -p "$work"
for run in 1 2; do
  "$source/scripts/release" --build-root "$build/static" --out "$work/dist-$run" >/dev/null ||
    fail "scripts/release failed (run $run)"
done
(cd "$work/dist-1" && ls -l && sha256sum -c sha256sums.txt) || fail "sha256sum -c does not accept sha256sums.txt"
diff -r "$work/dist-1" "$work/dist-2" >/dev/null || fail "two runs of scripts/release gave different bytes"
echo "two runs gave the same bytes: $(cd "$work/dist-1" && ls | tr '\n' ' ')"

version=$(cat "$build/static/amd64/release-version")
case "$version" in *" "* | "") fail "the version \"$version\" is no file name" ;; esac
for arch in amd64 arm64; do
  name=nimbrel-stats-api-$version.linux-$arch
  tarball=$work/dist-1/$name.tar.gz
  [ -f "$tarball" ] || fail "no $name.tar.gz"
  tar -tvzf "$tarball"
  tops=$(tar -tzf "$tarball" | cut -d/ -f1 | sort -u)
  [ "$tops" = "$name" ] || fail "$name.tar.gz has other top folders than $name: $tops"
  if tar -tvzf "$tarball" | awk '$2 != "0/0"' | grep -q .; then fail "$name.tar.gz holds files not owned by 0/0"; fi
  mkdir -p "$work/unpacked" && tar -C "$work/unpacked" -xzf "$tarball"
  top=$work/unpacked/$name
  for file in nimbrel-stats-api nimbrel-stats-api.1 nimbrel-stats-api.service nimbrel-alerts.yml prometheus.yml \
    nimbrel-dashboard.json README.md licenses/boost.txt licenses/spdlog.txt licenses/fmt.txt licenses/utf8proc.txt \
    licenses/zlib.txt licenses/libdeflate.txt licenses/openssl.txt licenses/libxcrypt.txt licenses/yaml-cpp.txt licenses/glibc.txt \
    licenses/gcc-runtime.txt licenses/swagger-ui.txt; do
    [ -s "$top/$file" ] || fail "$name.tar.gz lacks $file"
  done
  cmp -s "$top/nimbrel-stats-api" "$build/static/$arch/nimbrel-stats-api" || fail "the $arch binary is not the one built"
  [ -x "$top/nimbrel-stats-api" ] || fail "the $arch binary is not executable"
  grep -qx 'ExecStart=/usr/local/bin/nimbrel-stats-api' "$top/nimbrel-stats-api.service" ||
    fail "the unit does not start /usr/local/bin/nimbrel-stats-api"

  image=$work/dist-1/$name.image.tar.gz
  [ -f "$image" ] || fail "no $name.image.tar.gz"
  mkdir -p "$work/image-$arch" && tar -C "$work/image-$arch" -xzf "$image"
  manifest=$(cat "$work/image-$arch/manifest.json")
  case "$manifest" in *"\"RepoTags\":[\"nimbrel-stats-api:$version-$arch\"]"*) ;; *) fail "$name.image.tar.gz is not tagged $version-$arch: $manifest" ;; esac
  config=$(printf '%s' "$manifest" | sed -n 's/.*"Config":"\([^"]*\)".*/\1/p')
  grep -q "\"architecture\":\"$arch\"" "$work/image-$arch/$config" || fail "$name.image.tar.gz is not marked $arch"
  service_layer=$(printf '%s' "$manifest" | sed -n 's/.*,"\([0-9a-f]*\/layer.tar\)"].*/\1/p')
  tar -xOf "$work/image-$arch/$service_layer" usr/local/bin/nimbrel-stats-api | cmp -s - "$build/static/$arch/nimbrel-stats-api" ||
    fail "the $arch image does not hold the binary built"
  echo "$name.image.tar.gz: nimbrel-stats-api:$version-$arch, $arch, $(gzip -dc "$image" | wc -c) bytes as docker save writes it"
done
"$work/unpacked/nimbrel-stats-api-$version.linux-amd64/nimbrel-stats-api" --version
