#!/usr/bin/env bash
# Installs every Debian package the project builds and tests with.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
# iperf3 must not install an enabled server of its own (the tests start
# theirs inside namespaces); dnsmasq-base brings no daemon at all.
echo "iperf3 iperf3/start_daemon boolean false" | debconf-set-selections
apt-get update -qq
mapfile -t pkgs < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
apt-get install -y -qq --no-install-recommends "${pkgs[@]}" >/dev/null
