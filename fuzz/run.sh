#!/usr/bin/env bash
# Runs every libFuzzer target (fuzz/) for a given time and prints, for each,
# the executions, the coverage reached and the findings.
#   fuzz/run.sh [seconds per target (60)] [target ...]
# Targets: sntp_reply ntp_timestamp version_data inifile sync_result (all by default).
# Builds build-fuzz with clang (-DSELVORA_FUZZ=ON). The corpus grows in
# build-fuzz/fuzz-work/<target>/corpus from the seeds (see seeds_of below);
# findings (inputs that crash) are kept in build-fuzz/fuzz-work/<target>/findings
# and can be replayed with: build-fuzz/fuzz/fuzz_<target> <file>.
# Exit code 1 when anything was found. The full test run (tools/run-tests.sh)
# gives each target 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(sntp_reply ntp_timestamp version_data inifile sync_result)

# The seed folders of a target: its own inputs in fuzz/corpus/<target>
# (fuzz/make_seeds.py writes them), and for the version-data readers the
# small executables the version-data tests read.
seeds_of() {
  case $1 in
    version_data) echo "$root/tests/platform/fixtures" ;;
    *) echo "$root/fuzz/corpus/$1" ;;
  esac
}

dir=build-fuzz
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSELVORA_FUZZ=ON -DSELVORA_WITH_QT=OFF -DSELVORA_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j2 --target "${targets[@]/#/fuzz_}" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
total=0
printf '%-14s %6s %12s %9s %8s %8s %9s\n' target seconds executions exec/s coverage corpus findings
for t in "${targets[@]}"; do
  work=$root/$dir/fuzz-work/$t
  mkdir -p "$work/corpus" "$work/findings"
  log=$work/last-run.log
  before=$(ls "$work/findings" | wc -l)
  # libFuzzer stops at the first finding; its exit code is then non-zero.
  (cd "$work" && "$root/$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/findings/" \
      "$work/corpus" $(seeds_of "$t")) >"$log" 2>&1 || true
  after=$(ls "$work/findings" | wc -l)
  found=$((after - before))
  total=$((total + found))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corp=$(ls "$work/corpus" | wc -l)
  rate='?'  # unknown when a finding stopped the run early
  [ -z "$took" ] || rate=$(( ${runs:-0} / (took > 0 ? took : 1) ))
  printf '%-14s %6s %12s %9s %8s %8s %9s\n' "$t" "${took:-?}" "${runs:-?}" "$rate" "${cov:-?}" "$corp" "$found"
  if [ "$found" -gt 0 ]; then
    grep -E 'ERROR|SUMMARY|: [A-Za-z].*(failed|differ|changed|not|beyond)' "$log" | head -5 | sed 's/^/    /'
    ls -t "$work/findings" | head -"$found" | sed "s|^|    $work/findings/|"
  fi
done
[ "$total" -eq 0 ]
