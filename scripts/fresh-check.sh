#!/usr/bin/env bash
# Checks the README's two commands on a fresh Debian 12: makes a minimal
# bookworm root with mmdebstrap (installed first when missing), clones the
# committed tree (HEAD) into it, makes that root the real root of a private
# mount namespace and runs, from the clone's top,
#     bash scripts/main.sh        then    bash scripts/test-all.sh
# and prints how long each step took. The root and every mount under it are
# removed at the end, also when the check fails or is interrupted.
# Downloads every package, so it is not part of the test command. Needs root.
#   QX_FRESH_DIR   where the root is made (default /var/tmp)
#   QX_JOBS        build jobs inside (default 4)
# Exit status 0 when both commands passed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "fresh-check: needs root" >&2; exit 2; }
commit=$(git -C "$top" rev-parse HEAD) || exit 2

if ! command -v mmdebstrap >/dev/null; then
  echo "fresh-check: installing mmdebstrap"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null || exit 2
fi

root=$(mktemp -d "${QX_FRESH_DIR:-/var/tmp}/qx-fresh.XXXXXX") || exit 2
inner=  # the process group running inside the root

mounts_under() {  # mount points at or below the root, deepest first
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}
clean_up() {
  trap - EXIT INT TERM HUP
  if [ -n "$inner" ] && kill -0 -- "-$inner" 2>/dev/null; then
    kill -TERM -- "-$inner" 2>/dev/null
    for _ in $(seq 50); do kill -0 -- "-$inner" 2>/dev/null || break; sleep 0.2; done
    kill -KILL -- "-$inner" 2>/dev/null
  fi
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
  times+=("$(printf '%-28s %5d s  status %d' "$name" $(($(now) - started)) "$status")")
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

status=0
step "mmdebstrap" mmdebstrap --quiet --variant=minbase --include=ca-certificates,git \
  bookworm "$root" || status=1
if [ $status -eq 0 ]; then
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  git clone --quiet --no-checkout "$top" "$root/root/quexa" &&
    git -C "$root/root/quexa" checkout --quiet "$commit" || status=1
fi
if [ $status -eq 0 ]; then
  echo "fresh-check: tree $commit in $root"
  step "bash scripts/main.sh" enter bash scripts/main.sh || status=1
fi
if [ $status -eq 0 ]; then
  step "bash scripts/test-all.sh" enter bash scripts/test-all.sh || status=1
fi

echo "=== fresh-check: times"
printf '  %s\n' "${times[@]}"
if [ $status -eq 0 ]; then echo "fresh-check: PASSED"; else echo "fresh-check: FAILED"; fi
exit $status
