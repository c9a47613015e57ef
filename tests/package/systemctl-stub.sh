#!/usr/bin/env bash
# A stand-in for systemctl in the throwaway root of the package test, where
# no systemd runs (what needs none goes to the real systemctl): it keeps systemd's rules for kelvimoran.service that the
# maintainer scripts rely on (a masked unit does not start, is-enabled reads
# the enablement links) and starts the service as its unit says: its user
# and group, its environment, only the bind capability, no new privileges,
# its runtime and state directories. The service's pid goes to
# /run/kv-unit.pid, its exit code, once it ends, to /run/kv-unit.exit; while
# /run/kv-unit.fails exists every start fails.
set -euo pipefail
name=kelvimoran.service
unit=/lib/systemd/system/$name
etc=/etc/systemd/system
pidfile=/run/kv-unit.pid
exitfile=/run/kv-unit.exit

masked() { [ "$(readlink "$etc/$name" 2>/dev/null)" = /dev/null ]; }
enabled() { [ -L "$etc/multi-user.target.wants/$name" ]; }
active() { [ -s $pidfile ] && kill -0 "$(cat $pidfile)" 2>/dev/null; }
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }

start() {
  if masked; then
    echo "Failed to start $name: Unit $name is masked." >&2
    exit 1
  fi
  [ -f "$unit" ] || { echo "Failed to start $name: Unit $name not found." >&2; exit 5; }
  # The test's way to make a start fail.
  [ ! -e /run/kv-unit.fails ] || { echo "Job for $name failed." >&2; exit 1; }
  active && return 0
  local user group
  user=$(setting User)
  group=$(setting Group)
  install -d -m "$(setting RuntimeDirectoryMode)" -o "$user" -g "$group" "/run/$(setting RuntimeDirectory)"
  install -d -m "$(setting StateDirectoryMode)" -o "$user" -g "$group" "/var/lib/$(setting StateDirectory)"
  rm -f $pidfile $exitfile
  # shellcheck disable=SC2046 # the unit's assignments, one word each
  setsid bash -c '
    env -i $1 setpriv --reuid="$2" --regid="$3" --clear-groups \
      --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
      --bounding-set=-all,+net_bind_service --no-new-privs "$4" </dev/null >/dev/null 2>&1 &
    echo $! >"$5"
    code=0
    wait $! || code=$?
    echo $code >"$6"
  ' unit "$(setting Environment)" "$user" "$group" "$(setting ExecStart)" $pidfile $exitfile \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 50); do [ -s $pidfile ] && return 0; sleep 0.1; done
  echo "Failed to start $name" >&2
  exit 1
}

stop() {
  if active; then
    kill "$(cat $pidfile)"
    for _ in $(seq 100); do active || break; sleep 0.1; done
  fi
}

words=()
for a in "$@"; do
  case $a in
  --*) ;;
  *) words+=("$a") ;;
  esac
done
case ${words[0]:-} in
daemon-reload) ;;
is-enabled)
  if masked; then echo masked; exit 1; fi
  if enabled; then echo enabled; else echo disabled; exit 1; fi
  ;;
is-active) active || exit 3 ;;
start) start ;;
restart) stop; start ;;
stop) stop ;;
*) exec /usr/bin/systemctl "$@" ;; # what works without a running systemd (preset with --root)
esac
