#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build and test dependencies is missing.
# Runs as root, or through sudo when that is available.
set -euo pipefail

packages=(g++ make cmake ccache pkg-config ca-certificates curl
  libboost1.81-dev libboost-url1.81-dev zlib1g-dev libssl-dev libgtest-dev libsystemd-dev)
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
((${#missing[@]})) || exit 0

as_root=()
[ "$(id -u)" = 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
