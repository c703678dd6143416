#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt.
#   deps.sh main   the packages tagged "main": what building the release
#                  flavour and running the main job need (scripts/main.sh)
#   deps.sh test   every package (scripts/test-all.sh)
#   deps.sh services PKG...   disables the services these packages ship
#                  (of the daemons the tests start; others are skipped)
# Nothing is fetched when every package is installed already: apt-get update
# runs only when one is missing. No daemon starts while apt-get runs (a
# policy-rc.d denies every start). The daemons the tests start themselves,
# on their own ports inside their namespaces (squid, tinyproxy, iperf3,
# dnsmasq), are left neither enabled nor running when this run installed
# them: their systemd units and SysV init scripts are disabled afterwards,
# also when apt-get fails halfway. No other package's service is touched
# (a dependency such as procps keeps its boot script), nor the service of a
# daemon that was installed before. Without systemd (no systemctl) only
# the SysV scripts are disabled.
# QX_DEPS_DRY_RUN=1 prints what would be done and changes nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive
mode=${1:-test}
dry=${QX_DEPS_DRY_RUN:-}

act() {  # runs a command, or only prints it in a dry run
  if [ -n "$dry" ]; then echo "deps: would run: $*"; else "$@"; fi
}
quietly() {  # act, with the command's standard output dropped
  if [ -n "$dry" ]; then act "$@"; else "$@" >/dev/null; fi
}

# The packages whose daemons the tests start themselves.
test_daemons=(squid tinyproxy iperf3 dnsmasq)

# The services one package ships: systemd units and SysV init scripts.
services_of() {
  dpkg-query -L "$1" 2>/dev/null |
    sed -nE 's#^(/usr)?/lib/systemd/system/([^/@]+\.(service|socket|timer|path))$#unit \2#p;
             s#^/etc/init\.d/([^/]+)$#sysv \1#p' || true
}

is_test_daemon() {
  local d
  for d in "${test_daemons[@]}"; do [ "$1" = "$d" ] && return 0; done
  return 1
}

disable_services() {
  local pkg kind name booted= systemd=
  command -v systemctl >/dev/null && systemd=1
  [ -n "$systemd" ] && [ -d /run/systemd/system ] && booted=1
  for pkg in "$@"; do
    is_test_daemon "${pkg%%:*}" || continue
    while read -r kind name; do
      [ -n "$kind" ] || continue
      if [ "$kind" = unit ]; then
        [ -n "$systemd" ] || continue
        echo "deps: $pkg ships $kind $name: disabling it"
        act systemctl disable --quiet "$name" || echo "deps: systemctl disable $name failed" >&2
        [ -n "$booted" ] && { act systemctl stop "$name" || true; }
      else
        # A script without runlevel links is not enabled (update-rc.d
        # would refuse it).
        compgen -G "/etc/rc[0-6S].d/[SK][0-9][0-9]$name" >/dev/null || continue
        echo "deps: $pkg ships $kind $name: disabling it"
        quietly update-rc.d "$name" disable || echo "deps: update-rc.d $name disable failed" >&2
      fi
    done < <(services_of "$pkg")
  done
  return 0
}

if [ "$mode" = services ]; then
  shift
  disable_services "$@"
  exit 0
fi
case "$mode" in
  main|test) ;;
  *) echo "usage: deps.sh main|test|services PKG..." >&2; exit 2 ;;
esac

# One package a line, "main" after it when the main job needs it.
mapfile -t pkgs < <(sed 's/#.*//' "$here/packages.txt" |
                    awk -v mode="$mode" 'NF && (mode == "test" || $2 == "main") { print $1 }')
native=$(dpkg --print-architecture)
installed() {
  local pkg=$1 arch=$native
  case "$pkg" in *:*) arch=${pkg##*:} ;; esac
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$pkg" 2>/dev/null |
    grep -qE "^installed ($arch|all)\$"
}
missing=()
for pkg in "${pkgs[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: the ${#pkgs[@]} packages of the $mode set are installed"
  exit 0
fi
echo "deps: installing ${missing[*]}"

for pkg in "${missing[@]}"; do
  case "$pkg" in
    *:i386)
      if ! dpkg --print-foreign-architectures | grep -qx i386; then
        act dpkg --add-architecture i386
      fi
      break ;;
  esac
done

packages_now() {
  dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' | awk '$1 == "installed" { print $2 }' | sort
}
before=$(packages_now)

# No daemon starts while apt-get runs; an existing policy comes back after.
# The test daemons that came in are disabled on the way out, also when
# apt-get failed after installing some of them.
policy=/usr/sbin/policy-rc.d
saved=
restore_policy() {
  if [ -n "$saved" ]; then mv -f "$saved" "$policy"; else rm -f "$policy"; fi
}
disable_added() {
  local added
  mapfile -t added < <(comm -13 <(echo "$before") <(packages_now))
  disable_services "${added[@]}"
}
finish() {
  disable_added || true
  restore_policy
}
if [ -z "$dry" ]; then
  if [ -e "$policy" ]; then
    saved=$(mktemp "$policy.qx-saved.XXXXXX")
    cp -p "$policy" "$saved"
  fi
  trap finish EXIT
  printf '#!/bin/sh\n# Written by scripts/deps.sh while it installs: no service starts.\nexit 101\n' >"$policy"
  chmod 755 "$policy"
else
  echo "deps: would deny service starts with $policy while installing"
fi

# iperf3 must not install an enabled server of its own (the tests start
# theirs inside namespaces).
if [ -z "$dry" ]; then
  echo "iperf3 iperf3/start_daemon boolean false" | debconf-set-selections
fi
act apt-get update -qq
quietly apt-get install -y -qq --no-install-recommends "${missing[@]}"

if [ -n "$dry" ]; then
  disable_services "${missing[@]}"
fi
