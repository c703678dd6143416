#!/usr/bin/env bash
# Checks the README's two commands on a fresh Debian 12: makes minimal
# bookworm roots with mmdebstrap (installed first when missing), clones the
# committed tree (HEAD) into each, makes it the real root of a private
# mount namespace and runs, from the clone's top, the commands below. Two
# roots, one after the other:
#   release  the release's main suite alone (no -security, no -updates), as
#            a machine installed from the point release and not yet upgraded
#            has it:                 bash scripts/main.sh
#   full     mmdebstrap's default sources (main, -updates, -security):
#            bash scripts/main.sh    then    bash scripts/test-all.sh
# It prints which roots it ran and how long each step took. Each root and
# every mount under it are removed when its commands end, also when the
# check fails or is interrupted.
# Downloads every package, so it is not part of the test command. Needs root.
#   QX_FRESH_ROOTS  the roots to run, in order (default "release full");
#                   QX_FRESH_ROOTS=release alone takes minutes, full ~30
#   QX_FRESH_MIRROR the Debian archive of the release root (default
#                   http://deb.debian.org/debian, mmdebstrap's own default)
#   QX_FRESH_DIR    where the roots are made (default /var/tmp)
#   QX_JOBS         build jobs inside (default 4)
# Exit status 0 when every command of every root run passed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "fresh-check: needs root" >&2; exit 2; }
commit=$(git -C "$top" rev-parse HEAD) || exit 2

roots=${QX_FRESH_ROOTS-release full}
for r in $roots; do
  case "$r" in
    release|full) ;;
    *) echo "fresh-check: unknown root '$r' in QX_FRESH_ROOTS (release, full)" >&2; exit 2 ;;
  esac
done
[ -n "${roots// /}" ] || { echo "fresh-check: QX_FRESH_ROOTS names no root" >&2; exit 2; }
mirror=${QX_FRESH_MIRROR:-http://deb.debian.org/debian}

if ! command -v mmdebstrap >/dev/null; then
  echo "fresh-check: installing mmdebstrap"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null || exit 2
fi

root=   # the root being checked, empty between roots
inner=  # the process group running inside the root

mounts_under() {  # mount points at or below the root, deepest first
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}
remove_root() {
  [ -n "$root" ] || return 0
  # The namespace's own mounts go with it; these are mmdebstrap's, left
  # when it was interrupted.
  local m
  for m in $(mounts_under); do umount -R -l "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
  if [ -n "$(mounts_under)" ]; then
    echo "fresh-check: still mounted under $root; left in place:" >&2
    mounts_under >&2
  else
    rm -rf --one-file-system "$root"
  fi
  root=
}
clean_up() {
  trap - EXIT INT TERM HUP
  if [ -n "$inner" ] && kill -0 -- "-$inner" 2>/dev/null; then
    kill -TERM -- "-$inner" 2>/dev/null
    for _ in $(seq 50); do kill -0 -- "-$inner" 2>/dev/null || break; sleep 0.2; done
    kill -KILL -- "-$inner" 2>/dev/null
  fi
  remove_root
}
trap clean_up EXIT
trap 'echo "fresh-check: interrupted"; exit 130' INT TERM HUP

now() { date +%s; }
times=()
set -m  # each step in a process group of its own, so it can be ended whole
step() {  # step <name> <command...>
  local name=$1 started status; shift
  echo "=== fresh-check: $name"
  started=$(now)
  "$@" &
  inner=$!
  wait "$inner"; status=$?
  inner=
  times+=("$(printf '%-38s %5d s  status %d' "$name" $(($(now) - started)) "$status")")
  return $status
}

# The root's own shell: a private mount namespace whose root is the fresh
# tree (pivot_root, not chroot, so that nsenter into the tests' namespaces
# stays inside it), with its own /proc and the host's /sys and /dev.
enter() {
  unshare --mount --propagation private -- /bin/bash -euc '
    root=$1; shift
    mount --bind "$root" "$root"
    cd "$root"
    mount -t proc proc proc
    mount --rbind /sys sys
    mount --rbind /dev dev
    mkdir -p oldroot
    pivot_root . oldroot
    umount -l /oldroot
    rmdir /oldroot
    cd /root/quexa
    exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 QX_JOBS="${QX_JOBS:-4}" ${CI:+CI=$CI} "$@"' enter "$root" "$@"
}

# check_root <name>: makes the root, runs its commands in it, removes it.
check_root() {
  local name=$1 ok=0 sources
  case "$name" in
    # Given a mirror, mmdebstrap takes that source alone.
    release) sources=("$mirror") ;;
    full)    sources=() ;;
  esac
  root=$(mktemp -d "${QX_FRESH_DIR:-/var/tmp}/qx-fresh.XXXXXX") || return 1
  step "$name: mmdebstrap" mmdebstrap --quiet --variant=minbase --include=ca-certificates,git \
    bookworm "$root" "${sources[@]}" || ok=1
  if [ $ok -eq 0 ]; then
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    git clone --quiet --no-checkout "$top" "$root/root/quexa" &&
      git -C "$root/root/quexa" checkout --quiet "$commit" || ok=1
  fi
  if [ $ok -eq 0 ]; then
    echo "fresh-check: $name root, tree $commit in $root"
    step "$name: bash scripts/main.sh" enter bash scripts/main.sh || ok=1
    # What the build compiled against: the C library's headers differ
    # between the roots.
    enter dpkg-query -W -f '${Package} ${Version}\n' libc6-dev 2>/dev/null |
      sed "s/^/fresh-check: $name root has /"
  fi
  if [ $ok -eq 0 ] && [ "$name" = full ]; then
    step "$name: bash scripts/test-all.sh" enter bash scripts/test-all.sh || ok=1
  fi
  remove_root
  return $ok
}

status=0
ran=()
for r in $roots; do
  if check_root "$r"; then ran+=("$r: passed"); else ran+=("$r: FAILED"); status=1; fi
done

echo "=== fresh-check: roots run"
printf '  %s\n' "${ran[@]}"
echo "=== fresh-check: times"
printf '  %s\n' "${times[@]}"
if [ $status -eq 0 ]; then echo "fresh-check: PASSED"; else echo "fresh-check: FAILED"; fi
exit $status
