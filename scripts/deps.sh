#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian 12).
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/deps.sh [package...]

Installs with apt-get (through sudo when not root) the Debian packages that
the build, the tests and the scripts need and that are not installed yet,
and the packages named; nothing when all are there.

  -h, --help   this text
EOF
}
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    -*) echo "scripts/deps.sh: unknown option '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done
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
