#!/usr/bin/env bash
# Builds OpenSSL as static libraries for a mingw-w64 target from Debian's
# source package of the version installed on this machine, once per build
# folder: usage: openssl-mingw.sh <mingw|mingw64> <prefix>. The source entries
# are this machine's own apt entries with their type changed to deb-src.
set -euo pipefail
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
apt-get "${apt_opts[@]}" update -qq
version=$(dpkg-query -W -f='${Version}' libssl-dev)
# The whole source package when the registry has it; else its upstream
# tarball of the same version, which the package carries unchanged.
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq "openssl=$version" ||
  ls openssl_*.orig.tar.gz >/dev/null)
if ls "$work"/openssl_*.dsc >/dev/null 2>&1; then
  (cd "$work" && dpkg-source --no-check -x openssl_*.dsc src >/dev/null)
else
  mkdir "$work/src" && tar -xzf "$work"/openssl_*.orig.tar.gz -C "$work/src" --strip-components=1
fi

cd "$work/src"
start=$(date +%s)
./Configure "$target" --cross-compile-prefix="$cross-" --prefix="$prefix" --libdir=lib \
  no-shared no-tests no-engine no-dso no-module no-legacy no-comp \
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-srp no-psk no-idea no-mdc2 no-rc5 no-camellia \
  no-seed no-whirlpool no-gost no-sm2 no-sm3 no-sm4 no-ui-console no-cms no-ts no-ocsp \
  no-srtp no-ct no-async no-sock no-aria no-bf no-blake2 no-cast no-des no-dsa no-ec2m no-md4 no-ocb \
  no-rc2 no-rc4 no-rmd160 no-scrypt no-siphash no-siv -static >/dev/null
# Compiler warnings of OpenSSL's own code go to the log, shown on failure.
make -s -j"${KV_JOBS:-2}" build_libs >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }
make -s install_dev >>"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }
echo "openssl $version for $target built in $(($(date +%s) - start)) s"
cd / && rm -rf "$work"
