#!/usr/bin/env bash
# Runs as root inside a throwaway root with a private network namespace (made
# by tests/package/run.sh): installs the Debian package with dpkg, starts the
# installed executable as its unit starts it, controls it with root's
# kelvimoran-ctl, then purges the package and checks what is left.
set -euo pipefail
deb=$1
unit=/lib/systemd/system/kelvimoran.service
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok   $*"; }

dpkg -i "$deb" >/dev/null 2>&1 || fail "dpkg -i"
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
user=$(setting User)
runtime=/run/$(setting RuntimeDirectory)
getent passwd "$user" | grep -q ":/nonexistent:/usr/sbin/nologin$" ||
  fail "no system user $user: $(getent passwd "$user")"
[ "$(id -u "$user")" -lt 1000 ] || fail "$user is not a system user"
[ -L /etc/systemd/system/multi-user.target.wants/kelvimoran.service ] || fail "not enabled"
[ -d /etc/kelvimoran ] || fail "no /etc/kelvimoran"
ok "installed: system user $user, service enabled, /etc/kelvimoran"

# As the unit starts it: its user and group, its environment, only the bind
# capability, no new privileges, its runtime directory.
environment=$(setting Environment)
[[ " $environment " == *" XDG_RUNTIME_DIR=$runtime "* ]] || fail "XDG_RUNTIME_DIR is not $runtime"
state=/var/lib/$(setting StateDirectory)
install -d -m "$(setting RuntimeDirectoryMode)" -o "$user" -g "$(setting Group)" "$runtime"
install -d -m "$(setting StateDirectoryMode)" -o "$user" -g "$(setting Group)" "$state"
# shellcheck disable=SC2086 # the unit's assignments, one word each
env -i $environment setpriv --reuid="$user" --regid="$(setting Group)" \
  --clear-groups --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
  --bounding-set=-all,+net_bind_service --no-new-privs "$(setting ExecStart)" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  curl -sf -o /tmp/answer http://127.0.0.1/ && break
  sleep 0.1
done
cmp -s /tmp/answer /usr/lib/kelvimoran/pqx.dat || fail "no payload on 127.0.0.1:80"
[ "$(stat -c %U /proc/$pid)" = "$user" ] || fail "runs as $(stat -c %U /proc/$pid)"
grep -q "^CapEff:.*0000000000000400$" /proc/$pid/status || fail "capabilities other than binding"
ok "the installed executable answers on 127.0.0.1:80 as $user with only the bind capability"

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
kelvimoran-ctl stop >/dev/null || fail "root cannot stop the service"
for _ in $(seq 100); do
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
kill -0 $pid 2>/dev/null && fail "still running after stop"
wait $pid || fail "exit code $?"
ok "root controls the service with kelvimoran-ctl (status, stats, popup, stop); another user cannot"

dpkg --purge kelvimoran >/dev/null 2>&1 || fail "dpkg --purge"
for left in /usr/lib/kelvimoran /usr/bin/kelvimoran-ctl /etc/kelvimoran "$state" "$unit" \
  /etc/systemd/system/multi-user.target.wants/kelvimoran.service; do
  [ ! -e "$left" ] && [ ! -L "$left" ] || fail "$left left after purge"
done
ok "purged: files, options, enablement gone"
