#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian 12).
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libicu-dev unixodbc-dev freetds-dev libxml2-utils python3-cryptography libssl-dev postgresql odbc-postgresql tdsodbc libsqlite3-dev gcc-mingw-w64-i686 gcc-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 libunwind8 lld libsystemd-dev libcurl4-openssl-dev python3-pyftpdlib python3-aiosmtpd "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
