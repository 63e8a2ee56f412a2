#!/bin/bash
# Every test from a fresh Debian machine: install the packages, build all presets, run all tests.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
bash scripts/build.sh
bash tests/run-all.sh
