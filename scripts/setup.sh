#!/usr/bin/env bash
# Installs the system packages, creates .venv in the checkout and installs the
# module into it. Safe to run again: each step is skipped or incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

# Compilers and CMake, Python with its headers (the module builds against
# them) and venv, then the libraries CMakeLists.txt finds; gtest is for the
# C++ unit tests.
PKGS="build-essential cmake pkg-config python3-venv python3-dev libzstd-dev zlib1g-dev \
uuid-dev libabsl-dev libgtest-dev libicu-dev libroaring-dev libcurl4-openssl-dev"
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
# The build tools at versions this build is known to work with, networkx,
# the tests' reference for graph reachability, shapely, their reference for
# planar geometry, and moto's S3 server with boto3, which the remote-open
# tests run against and publish images with.
.venv/bin/python -m pip install -q --disable-pip-version-check \
  scikit-build-core==1.1.2 nanobind==3.1.0 pytest==9.2.0 ninja==1.13.2 networkx==3.6.1 \
  shapely==2.2.0 'moto[server]==5.2.7' boto3==1.44.23
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
