#!/usr/bin/env bash
# Runs the simulator scenarios, keeping their CSV, and plots each one.
# Usage: tests/sim/plot.sh <build dir> <output dir>
set -euo pipefail
build=${1:?build dir}
out=${2:?output dir}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out/csv"
OVRY_SIM_CSV_DIR="$out/csv" "$build/tests/sim/congestion_sim_test" || echo "some scenario assertions failed; plotting anyway" >&2
for csv in "$out"/csv/*.csv; do
  name=$(basename "$csv" .csv)
  gnuplot -e "csv='$csv'; png='$out/$name.png'; title='$name'" "$here/plot.gp"
  echo "$out/$name.png"
done
