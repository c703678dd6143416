#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt.
#   deps.sh main   the packages tagged "main": what building the release
#                  flavour and running the main job need (scripts/main.sh)
#   deps.sh test   every package (scripts/test-all.sh)
#   deps.sh services PKG...   disables the services these packages ship
# Nothing is fetched when every package is installed already: apt-get update
# runs only when one is missing. No service of a package installed here is
# left enabled or running: a policy-rc.d denies every start while apt-get
# runs, and the units and init scripts of every newly installed package
# (dependencies too) are disabled afterwards. Tests start their own
# instances (squid, tinyproxy, ...) on their own ports. Services of packages
# that were installed before are left as they are.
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

# The services one package ships: systemd units and SysV init scripts.
services_of() {
  dpkg-query -L "$1" 2>/dev/null |
    sed -nE 's#^(/usr)?/lib/systemd/system/([^/@]+\.(service|socket|timer|path))$#unit \2#p;
             s#^/etc/init\.d/([^/]+)$#sysv \1#p' || true
}

disable_services() {
  local pkg kind name booted=
  [ -d /run/systemd/system ] && booted=1
  for pkg in "$@"; do
    while read -r kind name; do
      [ -n "$kind" ] || continue
      echo "deps: $pkg ships $kind $name: disabling it"
      if [ "$kind" = unit ]; then
        act systemctl disable --quiet "$name" || echo "deps: systemctl disable $name failed" >&2
        [ -n "$booted" ] && { act systemctl stop "$name" || true; }
      else
        quietly update-rc.d "$name" disable || true
      fi
    done < <(services_of "$pkg")
  done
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
policy=/usr/sbin/policy-rc.d
saved=
restore_policy() {
  if [ -n "$saved" ]; then mv -f "$saved" "$policy"; else rm -f "$policy"; fi
}
if [ -z "$dry" ]; then
  if [ -e "$policy" ]; then
    saved=$(mktemp "$policy.qx-saved.XXXXXX")
    cp -p "$policy" "$saved"
  fi
  trap restore_policy EXIT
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

if [ -z "$dry" ]; then
  mapfile -t added < <(comm -13 <(echo "$before") <(packages_now))
else
  added=("${missing[@]}")
fi
disable_services "${added[@]}"
