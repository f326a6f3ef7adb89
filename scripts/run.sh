#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"
if [ -x build/app/cadenzo ]; then
  exec build/app/cadenzo "$@"
fi
echo "Built the libraries and tests; the program has no window yet."
