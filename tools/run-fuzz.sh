#!/usr/bin/env bash
# CI: builds the fuzz targets (clang) and runs each briefly; fails on any
# finding. Seconds per target as the argument (20 by default).
set -euo pipefail
exec "$(dirname "$0")/../bench/fuzz/run.sh" "${1:-20}"
