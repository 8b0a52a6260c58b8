#!/usr/bin/env bash
# The output log under a flooding launch script and heavy readers, on loopback
# only. The launch script writes about MB megabytes of lines as fast as it can
# while 50 clients poll /api/script_output every 100 ms and one client asks
# /api/check_backend on a fresh connection every 50 ms.
#
#   bench/flood.sh [--mb 200] [--pollers 50] [--seed 1] [--writer bash|python]
#                  [--readers native|python] [--appliance] [--build DIR]
#                  [--limit SECONDS]
#
#   --mb N       megabytes (10^6 bytes) the script writes (200)
#   --pollers N  clients polling the script output (50)
#   --seed N     seed of the script's output (1)
#   --writer W   bash: bench/flood_script.sh, lines at bash speed (default);
#                python: bench/flood_script.py, batches of 1-64 KiB as fast as
#                Python writes (about 2-3 s for 200 MB alone)
#   --readers R  native: bench_flood_load, C++ clients that read as fast as the
#                gateway writes (default); python: bench/flood_readers.py,
#                Python clients at nice 10 that read at Python speed
#   --appliance  a chatty boot with browsers left open on the waiting page:
#                the python writer as fast as it can, the python readers at
#                nice 10 (as --writer python --readers python), held to the
#                stricter goals (script <= 2 x alone, check p99 <= 50 ms)
#   --build DIR  build folder (build-bench)
#   --limit S    longest a gateway run may take before it counts as failed (900)
#
# Measures the script alone (output to /dev/null, best of 3), then under the
# gateway with no readers, then under the gateway with the clients; reports
# the script's times, the gateway's peak resident size (VmHWM) against the
# final log, the check's latencies, and whether the final log is exactly the
# script's standard output followed by its standard error. Results also go to
# DIR/flood/results.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build-bench
mb=200
pollers=50
seed=1
limit=900
writer=bash
readers=native
goal_ratio=3
goal_p99=100
while (($#)); do
  case "$1" in
    --mb) mb=$2; shift ;;
    --pollers) pollers=$2; shift ;;
    --seed) seed=$2; shift ;;
    --writer) writer=$2; shift ;;
    --readers) readers=$2; shift ;;
    --appliance) writer=python; readers=python; goal_ratio=2; goal_p99=50 ;;
    --build) BUILD=$(realpath -m "$2"); shift ;;
    --limit) limit=$2; shift ;;
    *) sed -n '2,32p' "$0" >&2; exit 2 ;;
  esac
  shift
done
bytes=$((mb * 1000000))
case "$writer" in
  bash) flood_script=(bash "$ROOT/bench/flood_script.sh") ;;
  python) flood_script=(python3 "$ROOT/bench/flood_script.py") ;;
  *) echo "bench/flood.sh: --writer is bash or python" >&2; exit 2 ;;
esac
case "$readers" in
  native | python) ;;
  *) echo "bench/flood.sh: --readers is native or python" >&2; exit 2 ;;
esac

log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

scripts/install-deps.sh
log "building the flood variant and its tools in $BUILD"
cmake --preset bench -B "$BUILD" >/dev/null
timeout 1800 cmake --build "$BUILD" -j1 --target flood_tools >/dev/null

port=$(grep -o '127.0.0.1:[0-9]*' "$BUILD/generated/bootgate-flood/settings.hpp" | head -n1 | cut -d: -f2)
DIR=$BUILD/flood
mkdir -p "$DIR"
RESULTS=$DIR/results.txt

gateway_pid=""
load_pid=""
cleanup() {
  local pid
  for pid in $load_pid $gateway_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$DIR"/log "$DIR"/expected.*
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$DIR/launch.sh" <<SCRIPT
date +%s%N >"$DIR/script-start"
FLOOD_BYTES=$bytes FLOOD_SEED=$seed ${flood_script[*]}
date +%s%N >"$DIR/script-end"
SCRIPT

script_seconds() { awk -v a="$(cat "$DIR/script-start")" -v b="$(cat "$DIR/script-end")" 'BEGIN { printf "%.2f", (b - a) / 1e9 }'; }

log "the script alone, writing to /dev/null"
alone=""
for _ in 1 2 3; do
  rm -f "$DIR"/script-{start,end}
  timeout "$limit" bash "$DIR/launch.sh" >/dev/null 2>&1
  t=$(script_seconds)
  if [ -z "$alone" ] || awk -v t="$t" -v a="$alone" 'BEGIN { exit !(t < a) }'; then alone=$t; fi
done

FLOOD_BYTES=$bytes FLOOD_SEED=$seed "${flood_script[@]}" >"$DIR/expected.out" 2>"$DIR/expected.err"
out_bytes=$(stat -c %s "$DIR/expected.out")
err_bytes=$(stat -c %s "$DIR/expected.err")
total=$((out_bytes + err_bytes))
out_sha=$(sha256sum <"$DIR/expected.out" | cut -d' ' -f1)
err_sha=$(sha256sum <"$DIR/expected.err" | cut -d' ' -f1)
rm -f "$DIR"/expected.*

# One gateway run; sets run_seconds, run_peak_kb, run_log_check and, with
# clients, run_load (the load tool's report).
gateway_run() {  # clients: 0 or 1
  local clients=$1
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "bench/flood.sh: something already listens on 127.0.0.1:$port" >&2
    exit 1
  fi
  rm -f "$DIR"/script-{start,end} "$DIR/log"
  "$BUILD/bootgate-flood" >"$DIR/gateway.log" 2>&1 &
  gateway_pid=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
  done
  if ((clients)); then
    local load_tool=("$BUILD/bench/bench_flood_load")
    [ "$readers" = python ] && load_tool=(python3 "$ROOT/bench/flood_readers.py")
    "${load_tool[@]}" --port "$port" --pollers "$pollers" --poll-ms 100 --check-ms 50 \
      --stop-file "$DIR/script-end" --seconds "$limit" >"$DIR/load.txt" &
    load_pid=$!
  fi
  local waited=0
  until [ -e "$DIR/script-end" ]; do
    sleep 0.1
    waited=$((waited + 1))
    if ((waited > limit * 10)) || ! kill -0 "$gateway_pid" 2>/dev/null; then
      echo "bench/flood.sh: the script did not finish within $limit s" >&2
      exit 1
    fi
  done
  run_seconds=$(script_seconds)
  if ((clients)); then
    wait "$load_pid"
    load_pid=""
    run_load=$(cat "$DIR/load.txt")
  fi
  # The log is complete once the collector has taken the last line.
  local size=0
  for _ in $(seq 120); do
    curl -s --max-time 60 "http://127.0.0.1:$port/api/script_output" -o "$DIR/log" || true
    size=$(stat -c %s "$DIR/log" 2>/dev/null || echo 0)
    ((size >= total)) && break
    sleep 1
  done
  run_peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$gateway_pid/status")
  local got_out got_err
  got_out=$(head -c "$out_bytes" "$DIR/log" | sha256sum | cut -d' ' -f1)
  got_err=$(tail -c +"$((out_bytes + 1))" "$DIR/log" | sha256sum | cut -d' ' -f1)
  if ((size == total)) && [ "$got_out" = "$out_sha" ] && [ "$got_err" = "$err_sha" ]; then
    run_log_check="exact: $size bytes, stdout part $out_bytes bytes sha256 $out_sha, stderr part $err_bytes bytes sha256 $err_sha"
  else
    run_log_check="WRONG: $size of $total bytes, stdout sha256 $got_out (want $out_sha), stderr sha256 $got_err (want $err_sha)"
  fi
  kill -TERM "$gateway_pid"
  wait "$gateway_pid" 2>/dev/null || true
  gateway_pid=""
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

log "the script under the gateway, no readers"
gateway_run 0
quiet_seconds=$run_seconds
quiet_peak=$run_peak_kb
quiet_check=$run_log_check

log "the script under the gateway, $pollers pollers and the checker"
gateway_run 1
log_mib=$(awk -v b="$total" 'BEGIN { printf "%.0f", b / 1048576 }')
read -r _ checks _ failures _ p50 _ p99 _ max <<<"$(sed -n 1p <<<"$run_load")"
{
  echo "flood: $mb MB from the $writer script, $pollers $readers pollers every 100 ms, a check every 50 ms; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "script alone (to /dev/null, best of 3): $alone s"
  echo "script under the gateway, no readers:   $quiet_seconds s ($(ratio "$quiet_seconds" "$alone") x alone); peak $(mib "$quiet_peak") MiB; log $quiet_check"
  echo "script under the gateway, with clients: $run_seconds s ($(ratio "$run_seconds" "$alone") x alone; goal <= $goal_ratio x)"
  echo "gateway peak resident (VmHWM): $(mib "$run_peak_kb") MiB; final log $log_mib MiB (goal <= $((log_mib + 64)) MiB)"
  echo "check_backend: $checks checks, $failures failed, p50 $p50 ms, p99 $p99 ms, max $max ms (goal p99 <= $goal_p99 ms, none failing)"
  echo "pollers: $(sed -n 2p <<<"$run_load")"
  echo "final log: $run_log_check"
} | tee "$RESULTS"
