#!/usr/bin/env bash
# kelvimoran-ctl block against the system hosts file, in a private mount
# namespace: first with a copy of /etc mounted over /etc, then with a file
# mounted over /etc/hosts alone (as containers do). Needs root; exits 77
# (skipped) without it.
set -euo pipefail
ctl=$(readlink -f "$1")
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: needs root and mount namespaces"
  exit 77
fi
exec unshare -m --propagation private bash -s "$ctl" <<'EOF'
set -euo pipefail
work=$(mktemp -d)
trap 'umount /etc/hosts 2>/dev/null || true; umount /etc 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$1" "$work/kelvimoran-ctl"
ctl=$work/kelvimoran-ctl
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc

fail() { echo "FAIL: $*" >&2; exit 1; }
routed() { [ "$(getent ahostsv4 "$1" | awk 'NR == 1 { print $1 }')" = 127.0.0.1 ]; }
same() { cmp -s "$1" "$2" || fail "$3: $1 differs from $2"; }
# refused TEXT COMMAND...: the command exits 1 and says TEXT.
refused() {
  local text=$1 out code=0
  shift
  out=$("$@" 2>&1) || code=$?
  [ "$code" = 1 ] || fail "$* exited $code: $out"
  grep -qF -- "$text" <<<"$out" || fail "$* did not say \"$text\": $out"
}
# A hand-written hosts file: a byte-order mark, CRLF, no final break.
printf '\xEF\xBB\xBF# hand-written\r\n127.0.0.1 localhost\r\n10.0.0.2 nas.example.test' > "$work/original"

echo "-- add, resolve, list, clear: the file comes back byte for byte"
cp "$work/original" /etc/hosts
routed ads.example.test && fail "routed before add"
"$ctl" block add ads.example.test Tracker.Example.Test >/dev/null
routed ads.example.test || fail "getent does not answer 127.0.0.1 after add"
routed tracker.example.test || fail "second name not routed"
[ "$("$ctl" block list)" = $'ads.example.test\ntracker.example.test' ] || fail "list"
"$ctl" block status | grep -qx 'routed names: 2' || fail "status"
same /etc/hosts.kelvimoran-backup "$work/original" "backup"
"$ctl" block clear >/dev/null
same /etc/hosts "$work/original" "clear"
routed ads.example.test && fail "still routed after clear"

echo "-- import from standard input"
printf '0.0.0.0 a.example.test b.example.test\n||c.example.test^\nlocalhost\n' |
  "$ctl" block import - | grep -q '3 name(s) added, 0 already present, 1 ignored (1 local names)' ||
  fail "import -"
routed c.example.test || fail "imported name not routed"
"$ctl" block clear >/dev/null

echo "-- commands run at once all take effect"
for i in 1 2 3 4 5 6 7 8; do "$ctl" block add "p$i.example.test" >/dev/null & done
wait
[ "$("$ctl" block list | wc -l)" = 8 ] || fail "concurrent adds lost names"
"$ctl" block clear >/dev/null
same /etc/hosts "$work/original" "clear after concurrent adds"

echo "-- without the right to write, nothing changes"
refused 'run the command as root: sudo kelvimoran-ctl' \
  setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" block add x.example.test
chmod 444 /etc/hosts
refused 'is read-only; allow changes with: chmod u+w /etc/hosts' "$ctl" block add x.example.test
chmod 644 /etc/hosts
mount -o remount,bind,ro /etc
refused 'lies on a read-only file system' "$ctl" block add x.example.test
mount -o remount,bind,rw /etc
same /etc/hosts "$work/original" "refused changes"

echo "-- a symbolic link: its target is edited, the link stays"
mv /etc/hosts /etc/hosts.real
ln -s hosts.real /etc/hosts
"$ctl" block add link.example.test >/dev/null
[ -L /etc/hosts ] || fail "the link was replaced"
routed link.example.test || fail "name behind the link not routed"
"$ctl" block clear >/dev/null
same /etc/hosts.real "$work/original" "clear through the link"
rm /etc/hosts
mv /etc/hosts.real /etc/hosts

echo "-- killed at random moments: the old file or the new one, never a mix"
seq 1 50000 | sed 's/^/0.0.0.0 n/; s/$/.example.test/' > "$work/big"
"$ctl" block import "$work/big" >/dev/null
cp /etc/hosts "$work/full"
"$ctl" block clear >/dev/null
for delay in 0.01 0.03 0.05 0.08 0.12 0.2; do
  "$ctl" block import "$work/big" >/dev/null &
  sleep "$delay"
  kill -9 $! 2>/dev/null || true
  wait $! 2>/dev/null || true
  cmp -s /etc/hosts "$work/original" || cmp -s /etc/hosts "$work/full" ||
    fail "after a kill at ${delay}s the hosts file is neither old nor new"
  "$ctl" block clear >/dev/null
done
same /etc/hosts "$work/original" "clear after kills"

echo "-- a file mounted over /etc/hosts alone: rewritten in place"
rm -f /etc/hosts.kelvimoran-backup
cp "$work/original" "$work/mounted"
mount --bind "$work/mounted" /etc/hosts
"$ctl" block add inplace.example.test | grep -q 'mount point of its own: it was rewritten in place' ||
  fail "in-place rewrite not reported"
routed inplace.example.test || fail "in-place name not routed"
same /etc/hosts.kelvimoran-backup "$work/original" "backup beside the mounted file"
"$ctl" block clear >/dev/null
same "$work/mounted" "$work/original" "clear of the mounted file"

echo "-- a missing hosts file and a directory are errors"
umount /etc/hosts
mv /etc/hosts "$work/saved"
refused 'does not exist' "$ctl" block add a.example.test
mkdir /etc/hosts
refused 'is a directory' "$ctl" block list
rmdir /etc/hosts
echo "all block cases passed"
EOF
