#!/usr/bin/env bash
# Package tests, each in a throwaway root: the Debian package (metadata,
# lintian, the unit under systemd-analyze, the maintainer scripts, and the
# package installed with dpkg in a private network namespace, its service
# controlled by root's kelvimoran-ctl, its CA exported and trusted, then
# removed, upgraded, purged and installed again) and the Windows release zip
# (contents, kelvimoran-ctl under wine writing and removing its start at
# log-on). Packages are made from the linux and mingw32 build trees.
set -euo pipefail
cd "$(dirname "$0")/../.."
linux_build=${KV_LINUX_BUILD:-build/linux}
mingw_build=${KV_MINGW_BUILD:-build/mingw32}
version=$(sed -n 's/^project(Kelvimoran VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)

work=$(mktemp -d /tmp/kv-package.XXXXXX)
chmod 755 "$work" # the service user must reach the unpacked files
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok   $*"; }

# ---- Debian package ---------------------------------------------------------

(cd "$linux_build" && cmake . >/dev/null && timeout 300 cpack -G DEB >/dev/null)
deb=$linux_build/packages/kelvimoran_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelvimoran ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "package version $(field Version), project $version"
for dep in adduser libc6 libstdc++6; do
  field Depends | grep -q "\b$dep\b" || fail "Depends lacks $dep: $(field Depends)"
done
ok "metadata: kelvimoran $version, Depends: $(field Depends)"

timeout 300 lintian --allow-root --fail-on error "$deb" ||
  fail "lintian reports errors"
ok "lintian without errors"

root=$work/root
dpkg-deb -x "$deb" "$root"
chmod 755 "$root"
home=$root/usr/lib/kelvimoran
unit=$root/lib/systemd/system/kelvimoran.service
for f in "$home/kelvimoran" "$home/kelvimoran-ctl"; do [ -x "$f" ] || fail "$f missing"; done
[ -f "$root/usr/share/man/man1/kelvimoran-ctl.1.gz" ] || fail "no manual page"
cmp -s "$home/pqx.dat" assets/pqx.dat || fail "pqx.dat differs from the payload"
[ "$(readlink "$home/option.ini")" = /etc/kelvimoran/option.ini ] || fail "option.ini link"
[ "$(readlink -f "$root/usr/bin/kelvimoran-ctl")" = "$(readlink -f "$home/kelvimoran-ctl")" ] ||
  fail "kelvimoran-ctl is not on the PATH"
[ "$("$root/usr/bin/kelvimoran-ctl" --version)" = "kelvimoran-ctl $version" ] ||
  fail "kelvimoran-ctl --version"
ok "contents: executables, payload, option link, kelvimoran-ctl on the PATH, version $version"

# systemd-analyze resolves the unit's dependencies inside the root: give it
# the host's units beside the packaged one. Warnings count as failures.
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
out=$(timeout 60 systemd-analyze verify --man=no --root="$root" kelvimoran.service 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
exposure=$(timeout 60 systemd-analyze security --offline=true --root="$root" kelvimoran.service |
  sed -n 's/.*Overall exposure level for kelvimoran.service: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' ||
  fail "exposure level '$exposure' above 2.0"
ok "unit verified, exposure level $exposure"

setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
[ "$(setting AmbientCapabilities)" = CAP_NET_BIND_SERVICE ] || fail "capability"
[ "$(setting CapabilityBoundingSet)" = CAP_NET_BIND_SERVICE ] || fail "bounding set"
[ "$(setting NoNewPrivileges)" = yes ] || fail "NoNewPrivileges"
[ "$(setting Restart)" = on-failure ] || fail "Restart"
[ "$(setting WantedBy)" = multi-user.target ] || fail "WantedBy"

# Maintainer scripts, run with stand-ins for the system's tools that log
# their calls; DPKG_ROOT keeps their files in the throwaway root.
control=$work/control
dpkg-deb -e "$deb" "$control"
for s in postinst prerm postrm; do
  [ -x "$control/$s" ] || fail "$s missing or not executable"
  sh -n "$control/$s" || fail "$s: syntax"
done
stubs=$work/stubs
log=$work/calls
mkdir -p "$stubs" "$work/dpkgroot/etc"
for tool in adduser deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$stubs/$tool"
done
# getent: the service user exists once KV_USER_EXISTS is set.
printf '#!/bin/sh\n[ -n "$KV_USER_EXISTS" ]\n' >"$stubs/getent"
chmod +x "$stubs"/*
script() {
  : >"$log"
  DPKG_ROOT=$work/dpkgroot PATH=$stubs:$PATH "$control/$1" "${@:2}" || fail "$1 ${*:2} failed"
}
calls() { grep -c -- "$1" "$log" || true; }

KV_USER_EXISTS= script postinst configure
[ "$(calls "adduser --system --group .* kelvimoran$")" = 1 ] || fail "postinst: no system user"
[ "$(calls "deb-systemd-helper unmask kelvimoran.service")" = 1 ] || fail "postinst: not unmasked"
[ "$(calls "deb-systemd-helper enable kelvimoran.service")" = 1 ] || fail "postinst: not enabled"
[ -d "$work/dpkgroot/etc/kelvimoran" ] || fail "postinst: no /etc/kelvimoran"
KV_USER_EXISTS=1 script postinst configure "$version"
[ "$(calls adduser)" = 0 ] || fail "postinst: user added twice"
script prerm remove
script postrm remove
[ "$(calls "deb-systemd-helper mask kelvimoran.service")" = 1 ] || fail "postrm remove: not masked"
echo "[Kelvimoran]" >"$work/dpkgroot/etc/kelvimoran/option.ini"
mkdir -p "$work/dpkgroot/var/lib/kelvimoran/kelvimoran"
script postrm purge
[ "$(calls "deb-systemd-helper purge kelvimoran.service")" = 1 ] || fail "postrm purge: not purged"
[ ! -e "$work/dpkgroot/etc/kelvimoran" ] || fail "postrm purge: /etc/kelvimoran left"
[ ! -e "$work/dpkgroot/var/lib/kelvimoran" ] || fail "postrm purge: /var/lib/kelvimoran left"
ok "maintainer scripts: user, unmasking, enablement, options folder, purge"

# Installed with dpkg into an overlay of this machine's root that vanishes
# afterwards, in a private network namespace: tests/package/installed.sh runs
# there, with the package and a previous build of it (the same files under a
# lower version) for the upgrade.
if [ "$(id -u)" -ne 0 ]; then
  echo "skip the installation in a throwaway root: needs root"
else
  dpkg-deb -R "$deb" "$work/previous"
  sed -i "s/^Version: .*/Version: ${version}~previous/" "$work/previous/DEBIAN/control"
  dpkg-deb -b --root-owner-group "$work/previous" "$work/previous.deb" >/dev/null
  cp "$deb" tests/package/installed.sh tests/package/systemctl-stub.sh "$work/"
  KV_WORK=$work KV_DEB=$(basename "$deb") timeout 300 unshare -mn bash -euo pipefail -c '
    ip link set lo up
    layers=$KV_WORK/overlay
    mkdir -p "$layers"
    mount -t tmpfs tmpfs "$layers"
    mkdir "$layers/upper" "$layers/work" "$layers/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root"
    r=$layers/root
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs tmpfs "$r/tmp"
    mount -t tmpfs -o mode=755 tmpfs "$r/run"
    cp "$KV_WORK/$KV_DEB" "$KV_WORK/previous.deb" "$KV_WORK/installed.sh" "$KV_WORK/systemctl-stub.sh" "$r/tmp/"
    chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash /tmp/installed.sh "/tmp/$KV_DEB" /tmp/previous.deb
  ' || fail "installation in a throwaway root"
fi

# ---- Windows release zip ----------------------------------------------------

(cd "$mingw_build" && cmake . >/dev/null && timeout 300 cpack -G ZIP >/dev/null)
zip=$mingw_build/packages/kelvimoran-$version-win32.zip
[ -f "$zip" ] || fail "no zip $zip"
python3 - "$zip" "kelvimoran-$version-win32" <<'EOF' || fail "zip contents"
import sys, zipfile
zip, top = sys.argv[1], sys.argv[2]
names = sorted(zipfile.ZipFile(zip).namelist())
want = sorted(top + "/" + n for n in ("kelvimoran.exe", "kelvimoran-ctl.exe", "pqx.dat", "README.txt"))
if names != want:
    sys.exit("zip holds %s" % names)
readme = zipfile.ZipFile(zip).read(top + "/README.txt")
if b"\r\n" not in readme or b"\n" in readme.replace(b"\r\n", b""):
    sys.exit("README.txt does not have Windows line ends")
for phrase in (b"hosts", b"popup on", b"autostart on", b"HTTPS"):
    if phrase not in readme:
        sys.exit("README.txt does not mention %r" % phrase)
EOF
ok "zip contents: the executables, pqx.dat, README.txt"

win=$work/win
mkdir -p "$win"
(cd "$win" && python3 -m zipfile -e "$OLDPWD/$zip" .)
folder=$win/kelvimoran-$version-win32
cmp -s "$folder/pqx.dat" assets/pqx.dat || fail "zip: pqx.dat differs"
(
  source scripts/wine-env.sh
  ctl() { timeout 120 wine "$folder/kelvimoran-ctl.exe" "$@" 2>/dev/null | tr -d '\r'; }
  run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  [ "$(ctl --version)" = "kelvimoran-ctl $version" ] || fail "kelvimoran-ctl.exe --version"
  ctl autostart on >/dev/null
  exe=$(winepath -w "$folder/kelvimoran.exe" 2>/dev/null)
  timeout 60 wine reg query "$run_key" /v Kelvimoran 2>/dev/null | tr -d '\r' |
    grep -qF "\"$exe\"" || fail "autostart on: the Run key lacks \"$exe\""
  ctl autostart off >/dev/null
  if timeout 60 wine reg query "$run_key" /v Kelvimoran >/dev/null 2>&1; then
    fail "autostart off: the Run value is left"
  fi
)
ok "zip unpacked: kelvimoran-ctl.exe $version under wine registers and removes the start at log-on"
echo "package tests passed"
