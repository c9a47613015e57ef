#!/usr/bin/env bash
# Builds OpenSSL as static libraries for a mingw-w64 target from the newest
# OpenSSL 3 source package that Debian's archive serves (its version need not
# be the installed headers' one: the Windows build carries its own library),
# once per build folder: usage: openssl-mingw.sh <mingw|mingw64> <prefix>.
# The source entries are this machine's own apt entries with their type
# changed to deb-src. A failure says why on standard error.
set -euo pipefail
fail() {
  echo "openssl-mingw.sh: $*" >&2
  exit 1
}
[ $# -eq 2 ] || fail "usage: openssl-mingw.sh <mingw|mingw64> <prefix>"
target=$1   # mingw (32-bit) or mingw64
prefix=$2
[ -f "$prefix/lib/libssl.a" ] && exit 0
cross=$([ "$target" = mingw ] && echo i686-w64-mingw32 || echo x86_64-w64-mingw32)
work=$prefix.src
rm -rf "$work" && mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"

# deb-src twins of the machine's own entries (deb822 and one-line forms).
sources=$work/apt/sources.list
: >"$sources"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' "$f" >>"$sources"
done
parts=$work/apt/parts && mkdir -p "$parts"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$parts/$(basename "$f")"
done
apt_opts=(-o "Dir::Etc::SourceList=$sources" -o "Dir::Etc::SourceParts=$parts"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)")
[ -s "$sources" ] || ls "$parts"/*.sources >/dev/null 2>&1 ||
  fail "no Debian entries in /etc/apt/sources.list{,.d} to take the source package from"
apt-get "${apt_opts[@]}" update -qq >"$work/apt.log" 2>&1 ||
  fail "cannot read the archive's source lists: $(tail -n 3 "$work/apt.log")"
# The newest OpenSSL 3 source that the archive really serves: an index may
# still list a version whose files are gone, so each is tried, newest first.
versions=$(apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' |
  sort -Vru)
[ -n "$versions" ] || fail "the archive lists no openssl source package"
version=
tried=
for v in $versions; do
  case $v in
  3.*) ;;
  *) continue ;;
  esac
  rm -rf "$work/fetch" && mkdir "$work/fetch"
  if (cd "$work/fetch" && apt-get "${apt_opts[@]}" source --download-only -qq "openssl=$v" \
    >"$work/apt.log" 2>&1); then
    version=$v
    break
  fi
  # Debian's own changes gone but the upstream tarball, which the package
  # carries unchanged, still served: that is enough to build from.
  if ls "$work"/fetch/openssl_*.orig.tar.gz >/dev/null 2>&1; then
    version=$v
    break
  fi
  tried="$tried $v ($(grep -m 1 -o '[0-9]\{3\} .*' "$work/apt.log" || tail -n 1 "$work/apt.log"))"
done
[ -n "$version" ] || fail "no OpenSSL 3 source could be fetched from the archive; tried:${tried:- none listed}"
[ -z "$tried" ] || echo "openssl-mingw.sh: not served:$tried; using $version" >&2
dsc=$(ls "$work"/fetch/openssl_*.dsc 2>/dev/null | head -n 1 || true)
if [ -n "$dsc" ] && [ -z "$(ls "$work"/fetch/*.partial "$work"/fetch/*.FAILED 2>/dev/null)" ] &&
  (cd "$work/fetch" && dpkg-source --no-check -x "$dsc" ../src >"$work/unpack.log" 2>&1); then
  :
else
  rm -rf "$work/src" && mkdir "$work/src"
  tar -xzf "$work"/fetch/openssl_*.orig.tar.gz -C "$work/src" --strip-components=1 \
    2>"$work/unpack.log" || fail "cannot unpack openssl $version: $(tail -n 3 "$work/unpack.log")"
fi

cd "$work/src"
start=$(date +%s)
# build [options...]: configures and builds the libraries; the output goes to
# the log, shown on failure.
build() {
  make -s clean >/dev/null 2>&1 || true
  ./Configure "$target" --cross-compile-prefix="$cross-" --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-engine no-dso no-module no-legacy no-comp \
    no-ssl3 no-tls1 no-tls1_1 no-dtls no-srp no-psk no-idea no-mdc2 no-rc5 no-camellia \
    no-seed no-whirlpool no-gost no-sm2 no-sm3 no-sm4 no-ui-console no-cms no-ts no-ocsp \
    no-srtp no-ct no-async no-sock no-aria no-bf no-blake2 no-cast no-des no-dsa no-ec2m no-md4 no-ocb \
    no-rc2 no-rc4 no-rmd160 no-scrypt no-siphash no-siv -static "$@" >"$work/build.log" 2>&1 &&
    make -s -j"${KV_JOBS:-2}" build_libs >>"$work/build.log" 2>&1
}
# Some releases' assembler sources do not assemble for this target: then
# the portable C code instead.
if ! build; then
  if grep -q "Assembler messages" "$work/build.log"; then
    echo "openssl-mingw.sh: openssl $version's assembler code does not build for $target; building it without" >&2
    build no-asm ||
      { tail -n 40 "$work/build.log" >&2; fail "the build of openssl $version for $target failed"; }
  else
    tail -n 40 "$work/build.log" >&2
    fail "the build of openssl $version for $target failed"
  fi
fi
make -s install_dev >>"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; fail "the installation of openssl $version into $prefix failed"; }
echo "openssl $version for $target built in $(($(date +%s) - start)) s"
cd / && rm -rf "$work"
