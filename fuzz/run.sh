#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (fuzz/) and prints, for each, the
# executions, the coverage reached and the findings.
#
#   fuzz/run.sh [options] [seconds] [target ...]
#
#   seconds     how long each target runs (60), or each slice with --until
#               (600)
#   --runs N    stop each target after N executions instead (seconds still
#               bound the run when given)
#   --until N   run each target in slices of `seconds` until fuzz/runs.log
#               holds N executions of it on its current code (e.g. 1e7);
#               implies --log; an interrupted run loses only its last slice
#   --log       append a line per run to fuzz/runs.log
#   --merge     after running (with 0 seconds: instead of running), minimise
#               the corpus into fuzz/corpus/<target> (see below)
#   --status    print what fuzz/runs.log holds for each target, run nothing
#
# Targets: sntp_reply ntp_timestamp version_data inifile sync_result
# instance_request (all by default; instance_request needs Qt Core).
#
# Builds build-fuzz with clang (-DSELVORA_FUZZ=ON). Each target works on its
# own corpus in build-fuzz/fuzz-work/<target>/corpus, kept from run to run, and
# also reads the corpus kept in the repository, fuzz/corpus/<target> (and, for
# the version data, the fixtures of its tests). The kept corpus is the named
# seeds (fuzz/make_seeds.py writes them; found inputs are kept among them as
# regression cases) and, under their SHA-1 names, the inputs that --merge
# found to add coverage beyond the seeds (libFuzzer's -merge=1 into a fresh
# folder that holds the seeds alone).
#
# fuzz/runs.log, one line per run: date (UTC), target, the code (a digest of
# every source file of ours the target is built from, so that a count belongs
# to the code it ran on), commit, seconds, executions, executions on that
# code so far, executions a second, coverage (edges and features), working
# corpus, findings.
#
# Findings (inputs that crash or break a property) are kept in
# build-fuzz/fuzz-work/<target>/findings and can be replayed with
# build-fuzz/fuzz/fuzz_<target> <file>. Exit code 1 when anything was found.
# The fuzzers run with nice 10, one process each, one target at a time. The
# full test run (tools/run-tests.sh) gives each target 20 s without logging.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
all=(sntp_reply ntp_timestamp version_data inifile sync_result instance_request)

seconds=
runs=
until=
log=0
merge=0
status=0
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --until) until=$(awk -v n="$2" 'BEGIN { printf "%d", n }'); log=1; shift 2 ;;
    --log) log=1; shift ;;
    --merge) merge=1; shift ;;
    --status) status=1; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *)
      if [ -z "$seconds" ] && [[ $1 =~ ^[0-9]+$ ]]; then seconds=$1; else targets+=("$1"); fi
      shift ;;
  esac
done
if [ -z "$seconds" ]; then
  if [ -n "$runs" ]; then seconds=0; elif [ -n "$until" ]; then seconds=600; else seconds=60; fi
fi
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
runlog=$root/fuzz/runs.log

dir=build-fuzz
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSELVORA_FUZZ=ON -DSELVORA_WITH_QT=OFF -DSELVORA_TESTS=OFF >/dev/null
fi
# A target the build cannot make (instance_request without Qt Core) is left out.
present=()
for t in "${targets[@]}"; do
  if ninja -C "$dir" -t query "fuzz/fuzz_$t" >/dev/null 2>&1; then
    present+=("$t")
  else
    echo "fuzz_$t is not in $dir (for instance_request: Qt Core missing?): left out" >&2
  fi
done
[ ${#present[@]} -gt 0 ] || exit 2
targets=("${present[@]}")
cmake --build "$dir" -j2 --target "${targets[@]/#/fuzz_}" >/dev/null

# The seed folders of a target besides the kept corpus: for the version-data
# readers, the small executables the version-data tests read.
seeds_of() {
  case $1 in
    version_data) echo "$root/tests/platform/fixtures" ;;
  esac
}

# A digest of the sources of ours that fuzz_<target> is built from (sources
# and the headers they include, found in the build's dependency records), by
# path within the repository and content.
code_of() {
  local bin=fuzz/fuzz_$1 inputs
  inputs=$(ninja -C "$dir" -t inputs "$bin")
  { echo "$inputs"; ninja -C "$dir" -t deps $(grep '\.o$' <<<"$inputs") | sed -n 's/^    //p'; } |
    grep "^$root/" | grep -v "^$root/$dir/" | sort -u |
    while read -r f; do
      echo "${f#"$root"/}"
      sha256sum <"$f"
    done | sha256sum | cut -c1-12
}

# Executions fuzz/runs.log holds for a target: on the given code, or on any.
logged() {
  [ -f "$runlog" ] || { echo 0; return; }
  awk -v t="$1" -v c="${2:-}" '!/^#/ && $2 == t && (c == "" || $3 == c) { n += $6 } END { printf "%d", n }' "$runlog"
}

if [ "$status" = 1 ]; then
  printf '%-17s %-12s %15s %15s\n' target code 'on this code' 'on any code'
  for t in "${targets[@]}"; do
    code=$(code_of "$t")
    printf '%-17s %-12s %15s %15s\n' "$t" "$code" "$(logged "$t" "$code")" "$(logged "$t")"
  done
  exit 0
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ "$log" = 1 ] && [ ! -f "$runlog" ]; then
  printf '# %-18s %-16s %-12s %-10s %7s %11s %11s %6s %5s %6s %6s %8s\n' date target code commit \
    seconds executions cumulative exec/s cov ft corpus findings >"$runlog"
fi
commit=$(git rev-parse --short=10 HEAD 2>/dev/null || echo none)
git diff --quiet HEAD -- . ':!fuzz/runs.log' ':!fuzz/corpus' 2>/dev/null || commit+="+"

total=0
# One run of target $1 for at most $2 seconds (0: no limit) and $3 executions
# (empty: no limit); prints its line and logs it.
run_once() {
  local t=$1 secs=$2 limit=$3 work=$root/$dir/fuzz-work/$1
  mkdir -p "$work/corpus" "$work/findings" "$root/fuzz/corpus/$t"
  local out=$work/last-run.log before after found
  before=$(ls "$work/findings" | wc -l)
  local args=(-print_final_stats=1 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/findings/")
  [ "$secs" -gt 0 ] && args+=(-max_total_time="$secs")
  [ -n "$limit" ] && args+=(-runs="$limit")
  local start=$EPOCHSECONDS
  # libFuzzer stops at the first finding; its exit code is then non-zero.
  # shellcheck disable=SC2046
  (cd "$work" && nice -n 10 "$root/$dir/fuzz/fuzz_$t" "${args[@]}" \
    "$work/corpus" "$root/fuzz/corpus/$t" $(seeds_of "$t")) >"$out" 2>&1 || true
  after=$(ls "$work/findings" | wc -l)
  found=$((after - before))
  total=$((total + found))
  local n took cov ft corp rate cumulative
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out" | tail -1)
  # Without final statistics (a crash the fuzzer could not report), the
  # last status line's count.
  [ -n "$n" ] || n=$(sed -n 's/^#\([0-9]*\)\t.*/\1/p' "$out" | tail -1)
  if [ -z "$n" ]; then
    echo "fuzz_$t did not run:" >&2
    tail -3 "$out" | sed 's/^/    /' >&2
    total=$((total + 1))
    return 1
  fi
  took=$((EPOCHSECONDS - start))
  cov=$(grep -o 'cov: [0-9]*' "$out" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$out" | tail -1 | cut -d' ' -f2)
  corp=$(ls "$work/corpus" | wc -l)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out" | tail -1)
  cumulative=$n
  if [ "$log" = 1 ]; then
    cumulative=$(($(logged "$t" "$code") + n))
    printf '%-20s %-16s %-12s %-10s %7s %11s %11s %6s %5s %6s %6s %8s\n' \
      "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$t" "$code" "$commit" "$took" "$n" "$cumulative" \
      "${rate:-?}" "${cov:-?}" "${ft:-?}" "$corp" "$found" >>"$runlog"
  fi
  printf '%-17s %7s %12s %12s %7s %6s %6s %7s %8s\n' "$t" "$took" "$n" "$cumulative" "${rate:-?}" \
    "${cov:-?}" "${ft:-?}" "$corp" "$found"
  if [ "$found" -gt 0 ]; then
    grep -E 'ERROR|SUMMARY|^[a-z_]+: [A-Za-z]' "$out" | head -5 | sed 's/^/    /'
    ls -t "$work/findings" | head -"$found" | sed "s|^|    $work/findings/|"
    return 1
  fi
}

# Minimises the corpus of target $1 into fuzz/corpus/$1: the named seeds stay;
# the SHA-1-named inputs are replaced by those of the working and the kept
# corpus that add coverage beyond the seeds.
merge_corpus() {
  local t=$1 work=$root/$dir/fuzz-work/$1 kept=$root/fuzz/corpus/$1
  local fresh=$work/merge.new seeds=() f
  rm -rf "$fresh" && mkdir -p "$fresh" "$work/corpus" "$kept"
  for f in "$kept"/* $(for s in $(seeds_of "$t"); do echo "$s"/*; done); do
    [ -f "$f" ] || continue
    [[ $(basename "$f") =~ ^[0-9a-f]{40}$ ]] && continue
    cp "$f" "$fresh/"
    seeds+=("$(basename "$f")")
  done
  local before_work before_kept
  before_work=$(ls "$work/corpus" | wc -l)
  before_kept=$(ls "$kept" | wc -l)
  (cd "$work" && nice -n 10 "$root/$dir/fuzz/fuzz_$t" -merge=1 -timeout=10 -rss_limit_mb=2048 \
    "$fresh" "$work/corpus" "$kept") >"$work/last-merge.log" 2>&1
  # The version data's seeds are read from their own folder.
  for s in $(seeds_of "$t"); do
    for f in "$s"/*; do rm -f "$fresh/$(basename "$f")"; done
  done
  find "$kept" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
  find "$fresh" -maxdepth 1 -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' \
    -exec cp {} "$kept/" \;
  printf '%-17s merged: %6s working + %4s kept -> %4s kept (%s seeds, %s found by fuzzing, %s bytes)\n' \
    "$t" "$before_work" "$before_kept" "$(ls "$kept" | wc -l)" "${#seeds[@]}" \
    "$(ls "$fresh" | grep -cE '^[0-9a-f]{40}$')" "$(du -sb "$kept" | cut -f1)"
  grep -E '^MERGE-OUTER: [0-9]+ new files' "$work/last-merge.log" | sed 's/^/    /' || true
  rm -rf "$fresh"
}

if [ "$seconds" -gt 0 ] || [ -n "$runs" ] || [ "$merge" = 0 ]; then
  printf '%-17s %7s %12s %12s %7s %6s %6s %7s %8s\n' target seconds executions cumulative \
    exec/s cov ft corpus findings
fi
for t in "${targets[@]}"; do
  code=$(code_of "$t")
  if [ -n "$until" ]; then
    while true; do
      left=$((until - $(logged "$t" "$code")))
      [ "$left" -gt 0 ] || break
      [ -z "$runs" ] || [ "$runs" -ge "$left" ] || left=$runs
      run_once "$t" "$seconds" "$left" || break
    done
  elif [ "$seconds" -gt 0 ] || [ -n "$runs" ] || [ "$merge" = 0 ]; then
    run_once "$t" "$seconds" "$runs" || true
  fi
  [ "$merge" = 0 ] || merge_corpus "$t"
done
[ "$total" -eq 0 ]
