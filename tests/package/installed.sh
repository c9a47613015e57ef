#!/usr/bin/env bash
# Runs as root inside a throwaway root with a private network namespace (made
# by tests/package/run.sh): the Debian package installed with dpkg, its
# maintainer scripts starting the service through a systemctl stand-in
# (tests/package/systemctl-stub.sh; no systemd runs here). The service is
# controlled with root's kelvimoran-ctl, its CA exported and trusted; then
# the package goes through the sequences of its life, each ending with the
# unit enabled and answering, or gone after a purge.
# Usage: installed.sh <package> <the same package as the previous build>
set -euo pipefail
deb=$1
previous=$2
unit=/lib/systemd/system/kelvimoran.service
wants=/etc/systemd/system/multi-user.target.wants/kelvimoran.service
pidfile=/run/kv-unit.pid
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok   $*"; }
trap '[ -s $pidfile ] && kill "$(cat $pidfile)" 2>/dev/null || true' EXIT

install -m 755 /tmp/systemctl-stub.sh /usr/sbin/systemctl
mkdir -p /run/systemd/system
# A container's policy that forbids starting services does not hold here.
rm -f /usr/sbin/policy-rc.d

setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
running() { [ -s $pidfile ] && kill -0 "$(cat $pidfile)" 2>/dev/null; }
answering() {
  for _ in $(seq 100); do
    curl -sf -o /tmp/answer http://127.0.0.1/ && cmp -s /tmp/answer /usr/lib/kelvimoran/pqx.dat &&
      return 0
    sleep 0.1
  done
  return 1
}
step() {
  case $1 in
  install) dpkg -i "$deb" >/tmp/dpkg.log 2>&1 || fail "dpkg -i: $(tail -n 25 /tmp/dpkg.log)" ;;
  install-previous) dpkg -i "$previous" >/tmp/dpkg.log 2>&1 || fail "dpkg -i previous: $(tail -n 25 /tmp/dpkg.log)" ;;
  remove) dpkg -r kelvimoran >/tmp/dpkg.log 2>&1 || fail "dpkg -r: $(tail -n 25 /tmp/dpkg.log)" ;;
  purge) dpkg --purge kelvimoran >/tmp/dpkg.log 2>&1 || fail "dpkg --purge: $(tail -n 25 /tmp/dpkg.log)" ;;
  esac
}
# Installed, enabled, not masked, running and answering in version $1.
serving() {
  [ "$(dpkg-query -W -f='${Version}' kelvimoran)" = "$1" ] || fail "$2: not version $1 installed"
  [ -L "$wants" ] || fail "$2: not enabled"
  [ ! -L /etc/systemd/system/kelvimoran.service ] || fail "$2: masked"
  running || fail "$2: the service is not running (exit code: $(cat /run/kv-unit.exit 2>/dev/null || echo none); $(tail -n 3 /tmp/dpkg.log))"
  answering || fail "$2: no payload on 127.0.0.1:80"
}
gone() {
  for left in /usr/lib/kelvimoran /usr/bin/kelvimoran-ctl /etc/kelvimoran "$state" \
    "$unit" "$wants" /etc/systemd/system/kelvimoran.service; do
    [ ! -e "$left" ] && [ ! -L "$left" ] || fail "$1: $left left after purge"
  done
  ! running || fail "$1: still running"
}
version=$(dpkg-deb -f "$deb" Version)

step install
serving "$version" install
user=$(setting User)
state=/var/lib/$(setting StateDirectory)
getent passwd "$user" | grep -q ":/nonexistent:/usr/sbin/nologin$" ||
  fail "no system user $user: $(getent passwd "$user")"
[ "$(id -u "$user")" -lt 1000 ] || fail "$user is not a system user"
[ -d /etc/kelvimoran ] || fail "no /etc/kelvimoran"
ok "installed: system user $user, service enabled and started by postinst, /etc/kelvimoran"

pid=$(cat $pidfile)
[ "$(stat -c %U /proc/$pid)" = "$user" ] || fail "runs as $(stat -c %U /proc/$pid)"
grep -q "^CapEff:.*0000000000000400$" /proc/$pid/status || fail "capabilities other than binding"
ok "the service answers on 127.0.0.1:80 as $user with only the bind capability"

if setpriv --reuid=nobody --regid=nogroup --clear-groups kelvimoran-ctl stop 2>/dev/null; then
  fail "another user stopped the service"
fi
kelvimoran-ctl status >/dev/null || fail "root does not find the service"
kelvimoran-ctl stats --json | grep -q '"banners":{"http":[1-9]' ||
  fail "root does not read the service's statistics"
if setpriv --reuid=nobody --regid=nogroup --clear-groups kelvimoran-ctl stats >/dev/null 2>&1; then
  fail "another user read the service's statistics"
fi
kelvimoran-ctl popup on >/dev/null || fail "root cannot switch the pop-up closer"
grep -q "^POPUP=1" /etc/kelvimoran/option.ini || fail "POPUP=1 not in /etc/kelvimoran/option.ini"

# One CA: root's kelvimoran-ctl works with the service's.
kelvimoran-ctl https on >/dev/null || fail "root cannot switch HTTPS on"
for _ in $(seq 100); do
  curl -s -o /dev/null -k --resolve ads.example.com:443:127.0.0.1 https://ads.example.com/ && break
  sleep 0.1
done
kelvimoran-ctl ca export >/tmp/root-ca.pem || fail "ca export as root"
openssl x509 -in "$state/kelvimoran/ca.pem" >/tmp/service-ca.pem || fail "no CA in $state/kelvimoran"
cmp -s /tmp/root-ca.pem /tmp/service-ca.pem || fail "root's ca export is not the service's CA"
[ ! -e /root/.config/kelvimoran/ca.pem ] || fail "root made a CA of its own"
https() { curl -sf -o /tmp/answer --resolve ads.example.com:443:127.0.0.1 "$@" https://ads.example.com/ad.gif; }
https --cacert /tmp/root-ca.pem && cmp -s /tmp/answer /usr/lib/kelvimoran/pqx.dat ||
  fail "no verified HTTPS answer with root's exported CA"
kelvimoran-ctl status | grep -q "^HTTPS is answering" || fail "status: $(kelvimoran-ctl status)"
ok "root's ca export is the service's CA, and a handshake verifies with it; status agrees"

# Trusted system-wide by ca install (curl reads the system store), and no
# longer after ca uninstall.
if https; then fail "trusted before ca install"; fi
HOME=/root kelvimoran-ctl ca install >/tmp/ctl.log 2>&1 || fail "ca install: $(cat /tmp/ctl.log)"
https || fail "not trusted after ca install: $(cat /tmp/ctl.log)"
certutil -L -d sql:/root/.pki/nssdb | grep -q "^Kelvimoran local CA" || fail "not in root's NSS database"
HOME=/root kelvimoran-ctl ca uninstall >/tmp/ctl.log 2>&1 || fail "ca uninstall: $(cat /tmp/ctl.log)"
if https; then fail "still trusted after ca uninstall"; fi
ls /usr/local/share/ca-certificates | grep -q kelvimoran && fail "a certificate is left in the system store"
certutil -L -d sql:/root/.pki/nssdb | grep -q "^Kelvimoran local CA" && fail "left in root's NSS database"
ok "ca install makes the system store and root's NSS database trust it; ca uninstall undoes it"

kelvimoran-ctl stop >/dev/null || fail "root cannot stop the service"
for _ in $(seq 100); do running || break; sleep 0.1; done
running && fail "still running after stop"
[ "$(cat /run/kv-unit.exit)" = 0 ] || fail "exit code $(cat /run/kv-unit.exit)"
ok "root controls the service with kelvimoran-ctl (status, stats, popup, https, stop); another user cannot"
systemctl start kelvimoran.service

# The package's life: each sequence starts from the package installed.
sequences=(
  "remove then install:remove install"
  "upgrade from the previous build:purge install-previous install"
  "purge then install:purge install"
  "install again over itself:install"
)
for s in "${sequences[@]}"; do
  name=${s%%:*}
  for what in ${s#*:}; do
    step "$what"
    case $what in
    remove)
      running && fail "$name: running after remove"
      [ "$(readlink /etc/systemd/system/kelvimoran.service)" = /dev/null ] || fail "$name: not masked after remove"
      ;;
    purge) gone "$name" ;;
    install-previous) serving "$(dpkg-deb -f "$previous" Version)" "$name (previous build)" ;;
    esac
  done
  serving "$version" "$name"
  ok "$name: enabled, running and answering"
done

# A start that fails fails the configuration visibly, with the reason.
touch /run/kv-unit.fails
if dpkg -i "$deb" >/tmp/dpkg.log 2>&1; then fail "a failed start went unreported"; fi
rm /run/kv-unit.fails
grep -q "kelvimoran.service did not restart" /tmp/dpkg.log ||
  fail "no reason for the failed start: $(cat /tmp/dpkg.log)"
dpkg --configure kelvimoran >/tmp/dpkg.log 2>&1 || fail "dpkg --configure: $(tail -n 25 /tmp/dpkg.log)"
serving "$version" "configured again"
ok "a start that fails fails the installation with the reason; configuring again starts it"

step purge
gone "purge"
ok "purged: files, options, state, enablement gone"
