#!/usr/bin/env bash
# Builds and installs tolvane into .venv, then runs the quickstart demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/quickstart.py
