#!/usr/bin/env bash
# Installs the system packages, creates .venv in the checkout and installs the
# module into it. Safe to run again: each step is skipped or incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS="build-essential cmake pkg-config python3-venv libzstd-dev zlib1g-dev libroaring-dev \
libsimdjson-dev libhowardhinnant-date-dev uuid-dev libcurl4-openssl-dev libabsl-dev \
libgtest-dev libicu-dev"
missing=""
for p in $PKGS; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check \
  scikit-build-core nanobind pytest ninja
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
