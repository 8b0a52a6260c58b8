#!/usr/bin/env bash
# Compares bootgate with nginx and HAProxy, each a reverse proxy in front of the
# same backend on this machine, inside a private network namespace (loopback
# only: nothing on the host is touched, and the gateway's fixed port is free).
#
#   bench/run.sh [--rounds N] [--seconds S] [--scenarios 1,2,3,4,5,6,7,8]
#                [--connections N] [--baseline REV [--baseline-args A]
#                [--baseline-preload LIB] [--baseline-env E]] [--soak-seconds S]
#                [--no-wait] [--profile] [--quick]
#
#   --rounds N       rounds; each round measures bootgate, nginx, HAProxy in turn (5),
#                    and in scenarios 1 and 2 also nginx doing the gateway's work
#   --seconds S      length of each measurement (5)
#   --scenarios L    which scenarios to run (all): 1 small GET, 2 waiting page,
#                    3 64 MiB download and upload, 4 idle connections, 5 WebSocket,
#                    6 memory after a burst of 5,000 busy connections, 7 system
#                    calls per request, 8 memory after a soak (one round)
#   --connections N  idle connections held in scenario 4 (10000)
#   --baseline REV   also measures bootgate as built from git revision REV
#                    ("before"), in every scenario and round, for a change's
#                    effect measured in the same run
#   --baseline-args A  configure arguments for the baseline's build, e.g.
#                    "-DBOOTGATE_MAX_LINE_BYTES=65536" with --baseline HEAD
#   --baseline-preload LIB  runs the baseline with LD_PRELOAD=LIB (another
#                    allocator, say)
#   --baseline-env "K=V ..."  runs the baseline with these environment variables
#                    (an allocator's settings, say)
#   --soak-seconds S length of the soak in scenario 8 (180)
#   --no-wait        measure at once instead of waiting (up to 40 minutes) for a
#                    quiet machine (1-minute load average below 0.7)
#   --profile        also record bootgate with perf in scenarios 1, 2, 3 (the upload) and 5 (1 MiB frames)
#   --quick          smoke test: 1 round of 1 second, 2000 idle connections, no wait
#
# Installs what it needs with apt-get, builds the gateway variant and the load
# tools in build-bench/, and writes results to build-bench/bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build-bench
RESULTS=$BUILD/bench-results

rounds=5
seconds=5
scenarios=1,2,3,4,5,6
connections=10000
wait_quiet=1
profile=0
inside=0
baseline=""
baseline_args=""
baseline_preload=""
baseline_env=""
soak_seconds=180
original_args=("$@")
while (($#)); do
  case "$1" in
    --rounds) rounds=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --scenarios) scenarios=$2; shift ;;
    --connections) connections=$2; shift ;;
    --baseline) baseline=$2; shift ;;
    --baseline-args) baseline_args=$2; shift ;;
    --baseline-preload) baseline_preload=$2; shift ;;
    --baseline-env) baseline_env=$2; shift ;;
    --soak-seconds) soak_seconds=$2; shift ;;
    --no-wait) wait_quiet=0 ;;
    --profile) profile=1 ;;
    --quick) rounds=1; seconds=1; connections=2000; soak_seconds=10; wait_quiet=0 ;;
    --inside) inside=1 ;;
    *) sed -n '2,37p' "$0" >&2; exit 2 ;;
  esac
  shift
done

log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

load1() { cut -d' ' -f1 /proc/loadavg; }

# ---------------------------------------------------------------- outside ---
if ((!inside)); then
  packages=(nginx libnginx-mod-http-echo haproxy wrk iproute2 util-linux procps curl strace)
  ((profile)) && packages+=(linux-perf)
  scripts/install-deps.sh "${packages[@]}"

  log "building the gateway variant and the load tools in $BUILD"
  cmake --preset bench >/dev/null
  timeout 1800 cmake --build --preset bench >/dev/null
  if [ -n "$baseline" ]; then
    # The same variant from another revision, in a checkout of its own.
    revision=$(git rev-parse --verify "$baseline^{commit}")
    base=$BUILD/baseline
    log "building bootgate at $(git rev-parse --short "$revision") as the baseline in $base"
    [ -d "$base/src" ] || git worktree add --detach "$base/src" "$revision" >/dev/null
    git -C "$base/src" checkout -q --detach "$revision"
    read -ra extra <<<"$baseline_args"
    # The preset's folder is the checkout's own, and a configure cache remembers its arguments:
    # both are given anew.
    rm -f "$base/build/CMakeCache.txt"
    cmake -S "$base/src" -B "$base/build" --preset bench -DBOOTGATE_BUILD_TESTS=OFF "${extra[@]}" >/dev/null
    timeout 1800 cmake --build "$base/build" -j2 --target bootgate-bench >/dev/null
    label=$(git rev-parse --short "$revision")
    [ -n "$baseline_args" ] && label+=" with $baseline_args"
    [ -n "$baseline_preload" ] && label+=" with LD_PRELOAD=$baseline_preload"
    [ -n "$baseline_env" ] && label+=" with $baseline_env"
    export BENCH_BASELINE_BIN=$base/build/bootgate-bench BENCH_BASELINE_REV=$label \
      BENCH_BASELINE_PRELOAD=$baseline_preload BENCH_BASELINE_ENV=$baseline_env
  fi

  namespace=(unshare --net --pid --fork --mount-proc --kill-child=SIGTERM)
  if ! timeout 10 "${namespace[@]}" true 2>/dev/null; then
    namespace=(unshare -r --net --pid --fork --mount-proc --kill-child=SIGTERM)
    if ! timeout 10 "${namespace[@]}" true 2>/dev/null; then
      echo "bench/run.sh: cannot create a private network namespace here (unshare --net failed, also as" \
        "a user namespace with -r); the benchmark needs one to use the fixed port 8080 without touching" \
        "the host, so it does not run." >&2
      exit 1
    fi
  fi

  quiet_note="load average $(load1) at the start of measuring; quiet-machine wait skipped"
  if ((wait_quiet)); then
    for minute in $(seq 0 40); do
      if awk -v l="$(load1)" 'BEGIN { exit !(l < 0.7) }'; then
        quiet_note="quiet machine: 1-minute load average $(load1) at the start of measuring (waited $minute min)"
        break
      fi
      if ((minute == 40)); then
        quiet_note="the machine never became quiet: 1-minute load average still $(load1) after waiting 40 min"
        break
      fi
      log "1-minute load average $(load1), waiting for it to drop below 0.7 ($minute of 40 min)"
      sleep 60
    done
  fi
  log "$quiet_note"
  export BENCH_QUIET_NOTE=$quiet_note
  # Everything started inside goes when the namespace's first process ends.
  exec timeout --kill-after=20 7200 "${namespace[@]}" bash "$0" --inside "${original_args[@]}"
fi

# ----------------------------------------------------------------- inside ---
ip link set lo up
# These belong to the new namespace alone: room for many short backend
# connections and for the idle-connection scenario. The client ports stay
# above the listening ones, or a client could hold a port a server needs next.
sysctl -q -w net.ipv4.ip_local_port_range="10000 65000" net.core.somaxconn=8192 \
  net.ipv4.tcp_max_syn_backlog=8192 net.ipv4.tcp_tw_reuse=1 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d /dev/shm/bootgate-bench.XXXXXX 2>/dev/null || mktemp -d)
mkdir -p "$RESULTS"
TSV=$RESULTS/results.tsv
: >"$TSV"
PROCMON=$BUILD/bench/bench_procmon
started=()

stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${started[@]}"; do stop_pid "$pid"; done
  [ -n "${BENCH_KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits (20 s at most) until something listens on the port; with a pid and a
# log, fails at once when that process ends first, showing the log.
wait_port() {  # port [pid log]
  local port=$1
  for _ in $(seq 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    if [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null; then
      break
    fi
    sleep 0.05
  done
  echo "nothing listens on port $port" >&2
  [ -n "${3:-}" ] && tail -n 20 "$3" >&2
  return 1
}

# An nginx configuration from bench/conf/, written into its own folder under WORK.
nginx_config() {
  local template=$1 name=$2 dir=$WORK/$2
  mkdir -p "$dir"/{body,proxy,fastcgi,uwsgi,scgi}
  local user=""
  [ "$(id -u)" = 0 ] && user="user root;"
  sed -e "s|@WORK@|$WORK|g" -e "s|@NAME@|$name|g" -e "s|@USER@|$user|" \
    "$ROOT/bench/conf/nginx-common.conf" >"$dir/common.conf"
  sed -e "s|@WORK@|$WORK|g" -e "s|@NAME@|$name|g" -e "s|@USER@|$user|" "$ROOT/bench/conf/$template" >"$dir/nginx.conf"
  echo "$dir/nginx.conf"
}

# Starts nginx with a configuration from bench/conf/; sets pid.
launch_nginx() {  # template name
  local conf
  conf=$(nginx_config "$1" "$2")
  nginx -p "$WORK/$2" -c "$conf" -e "$WORK/$2/error.log" >"$WORK/$2/stdout.log" 2>&1 &
  pid=$!
  started+=("$pid")
  log_file=$WORK/$2/error.log
}

start_backend() {  # nginx | demo
  if [ "$1" = demo ]; then
    log_file=$WORK/demo-backend.log
    "$BUILD/demo/demo_backend" 8123 >"$log_file" 2>&1 &
    pid=$!
    started+=("$pid")
  else
    launch_nginx backend-nginx.conf backend
  fi
  backend_pid=$pid
  wait_port 8123 "$pid" "$log_file"
}

port_of() {
  case "$1" in bootgate | before) echo 8080 ;; nginx) echo 8081 ;; haproxy) echo 8082 ;; samework) echo 8083 ;; esac
}

# Starts a contender as a proxy (or, for nginx and HAProxy, as the waiting
# page's static server); sets contender_pid and port.
start_contender() {  # name proxy|page
  local name=$1 role=$2
  port=$(port_of "$name")
  case "$name" in
    bootgate | before)
      local binary=$BUILD/bootgate-bench
      [ "$name" = before ] && binary=$BENCH_BASELINE_BIN
      mkdir -p "$WORK/$name"
      log_file=$WORK/$name/output.log
      local environment=()
      if [ "$name" = before ]; then
        [ -n "${BENCH_BASELINE_PRELOAD:-}" ] && environment+=("LD_PRELOAD=$BENCH_BASELINE_PRELOAD")
        read -ra extra_environment <<<"${BENCH_BASELINE_ENV:-}"
        environment+=("${extra_environment[@]}")
      fi
      (cd "$WORK/$name" && exec env "${environment[@]}" "$binary") >"$log_file" 2>&1 &
      pid=$!
      started+=("$pid")
      ;;
    nginx)
      launch_nginx "$role-nginx.conf" "nginx-$role"
      ;;
    samework)
      launch_nginx samework-nginx.conf nginx-samework
      ;;
    haproxy)
      sed -e "s|@WORK@|$WORK|g" "$ROOT/bench/conf/$role-haproxy.cfg" >"$WORK/haproxy-$role.cfg"
      log_file=$WORK/haproxy-$role.log
      haproxy -db -f "$WORK/haproxy-$role.cfg" >"$log_file" 2>&1 &
      pid=$!
      started+=("$pid")
      ;;
  esac
  contender_pid=$pid
  wait_port "$port" "$pid" "$log_file"
}

stop_contender() {
  stop_pid "$contender_pid"
}

expect_200() {  # url
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$1" || true)
  if [ "$code" != 200 ]; then
    echo "expected 200 from $1, got ${code:-nothing}" >&2
    return 1
  fi
}

record() {  # scenario metric round contender value
  printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$TSV"
}

# Runs wrk and sets wrk_requests, wrk_bytes, wrk_seconds.
run_wrk() {  # threads connections seconds url
  local script=$ROOT/bench/wrk/report.lua out
  out=$(timeout $(($3 + 60)) wrk -t"$1" -c"$2" -d"$3s" --timeout 10s -s "$script" "$4" 2>&1) || {
    echo "$out" >&2
    return 1
  }
  local line
  line=$(grep '^WRK ' <<<"$out") || {
    echo "$out" >&2
    return 1
  }
  wrk_requests=$(sed -E 's/.* requests=([0-9]+).*/\1/' <<<"$line")
  wrk_bytes=$(sed -E 's/.* bytes=([0-9]+).*/\1/' <<<"$line")
  wrk_seconds=$(sed -E 's/.* duration_us=([0-9]+).*/\1/' <<<"$line" | awk '{ printf "%.6f", $1 / 1e6 }')
  local errors
  errors=$(sed -E 's/.* socket_errors=([0-9]+) status_errors=([0-9]+) timeouts=([0-9]+).*/\1 \2 \3/' <<<"$line")
  [ "$errors" = "0 0 0" ] || log "wrk against $4: errors (socket, status, timeout): $errors"
}

calc() { awk "BEGIN { printf \"%.6g\", $1 }"; }

contenders=(bootgate nginx haproxy)
[ -n "${BENCH_BASELINE_BIN:-}" ] && contenders=(bootgate before nginx haproxy)
want() { [[ ",$scenarios," == *",$1,"* ]]; }
# The gateways, and nginx doing the gateway's work, where that work shows.
gateways=(bootgate)
[ -n "${BENCH_BASELINE_BIN:-}" ] && gateways+=(before)

# ------------------------------------------------------------------ data ---
mkdir -p "$WORK/data" "$WORK/page"
printf 'bootgate benchmark: a small static file of about one hundred bytes, served by the backend.%*s\n' 8 '' \
  >"$WORK/data/small.txt"
head -c $((64 << 20)) /dev/urandom >"$WORK/data/large.bin"

log "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), Linux $(uname -r)"
log "$rounds rounds of ${seconds}s; scenarios $scenarios"

# Each scenario measures every contender once a round, in turn, so that drift
# on the machine hits all of them alike. nginx doing the gateway's work (a
# check of the backend before each request) is a contender where that work
# shows: the small GET and the waiting page.
for_each_round() {  # function [contender...]
  local round name fn=$1
  shift
  local names=("${contenders[@]}")
  (($#)) && names=("$@")
  for round in $(seq "$rounds"); do
    for name in "${names[@]}"; do
      "$fn" "$round" "$name"
    done
  done
}

# Loads for the profile: wrk's small requests, or 64 MiB uploads one after another.
wrk_load() {  # url
  timeout $((seconds * 2 + 60)) wrk -t2 -c50 -d$((seconds * 2 + 2))s "$1" >/dev/null 2>&1
}
upload_load() {  # url
  local end=$(($(date +%s) + seconds * 2 + 2))
  while (($(date +%s) < end)); do
    curl -s -o /dev/null --max-time 60 -X POST -T "$WORK/data/large.bin" -H 'Expect:' "$1" || true
  done
}

profile_bootgate() {  # label url [load]
  command -v perf >/dev/null || { log "perf is missing: no profile"; return 0; }
  start_contender bootgate proxy
  expect_200 "http://127.0.0.1:8080/"
  local data=$WORK/perf-$1.data
  "${3:-wrk_load}" "$2" &
  local load_pid=$!
  sleep 1
  timeout $((seconds + 60)) perf record -q -F 499 --call-graph dwarf,16384 -p "$contender_pid" -o "$data" \
    -- sleep "$seconds" >/dev/null 2>&1 || true
  wait "$load_pid" || true
  stop_contender
  local tidy=(sed -E 's/[ -]+$//; s/  +/ /g')
  {
    echo "## bootgate, $1: self time by symbol"
    perf report -i "$data" --no-children -g none --sort dso,symbol --percent-limit 0.8 --stdio 2>/dev/null |
      grep -v '^#' | grep -v '^$' | "${tidy[@]}" | cut -c1-160 | head -40 || true
    echo
    echo "## bootgate, $1: time including callees, for its own functions, the allocator and system calls"
    perf report -i "$data" --children -g none --sort symbol --percent-limit 1 --stdio 2>/dev/null |
      grep -v '^#' | grep -E 'bootgate::|malloc|free|operator new|\[k\] __(x64_)?sys_' | "${tidy[@]}" |
      cut -c1-160 | head -40 || true
  } >"$RESULTS/profile-$1.txt"
  log "profile written to $RESULTS/profile-$1.txt"
}

# ------------------------------------------------------ 1: small relayed GET ---
# Requests per second and CPU per 10,000 requests of one contender under wrk
# (2 threads, 50 keep-alive connections), after a one-second warm-up.
wrk_rate() {  # scenario mode path round name
  local scenario=$1 mode=$2 path=$3 round=$4 name=$5
  start_contender "$name" "$mode"
  local url=http://127.0.0.1:$port$path
  expect_200 "$url"
  run_wrk 2 50 1 "$url"
  local cpu0 cpu1
  cpu0=$("$PROCMON" cpu "$contender_pid")
  run_wrk 2 50 "$seconds" "$url"
  cpu1=$("$PROCMON" cpu "$contender_pid")
  stop_contender
  record "$scenario" rps "$round" "$name" "$(calc "$wrk_requests / $wrk_seconds")"
  record "$scenario" cpu10k "$round" "$name" "$(calc "($cpu1 - $cpu0) / $wrk_requests * 10000")"
}

small_get() { wrk_rate 1 proxy /small.txt "$@"; }

if want 1; then
  log "scenario 1: small relayed GET, 50 keep-alive connections"
  start_backend nginx
  for_each_round small_get "${contenders[@]}" samework
  ((profile)) && profile_bootgate small-get http://127.0.0.1:8080/small.txt
  stop_pid "$backend_pid"
fi

# ------------------------------------------------------- 2: waiting page ---
waiting_page() { wrk_rate 2 page / "$@"; }

if want 2; then
  log "scenario 2: waiting page (no backend), 50 keep-alive connections"
  # The others serve exactly the bytes of the gateway's page.
  start_contender bootgate proxy
  curl -s --max-time 10 -o "$WORK/page/waiting.html" http://127.0.0.1:8080/
  stop_contender
  log "waiting page: $(wc -c <"$WORK/page/waiting.html") bytes"
  for_each_round waiting_page "${contenders[@]}" samework
  ((profile)) && profile_bootgate waiting-page http://127.0.0.1:8080/
fi

# ----------------------------------------- 3: 64 MiB download and upload ---
# Transfers back to back with curl (one connection each) for the measuring
# time, at least two; a sampler keeps the contender's peak resident size
# meanwhile. Throughput is the bytes moved over the time curl spent moving them.
transfer() {  # round name download|upload url
  local peak_out=$WORK/peak.out times=$WORK/transfers.txt
  "$PROCMON" peak "$contender_pid" 5 >"$peak_out" &
  local sampler=$!
  local args=(-s -o /dev/null --max-time 60 -w '%{http_code} %{size_download} %{size_upload} %{time_total}\n')
  [ "$3" = upload ] && args+=(-X POST -T "$WORK/data/large.bin" -H 'Expect:' -H 'Content-Type: application/octet-stream')
  : >"$times"
  local count=0 deadline=$(($(date +%s%N) + seconds * 1000000000))
  while ((count < 2 || ($(date +%s%N) < deadline && count < 200))); do
    curl "${args[@]}" "$4" >>"$times" || true
    count=$((count + 1))
  done
  kill -TERM "$sampler"
  wait "$sampler" || true
  local failed
  failed=$(awk '$1 != 200' "$times" | wc -l)
  ((failed == 0)) || log "$2 $3: $failed of $count transfers failed"
  record 3 "${3}_mbps" "$1" "$2" "$(awk '$1 == 200 { bytes += $2 + $3; time += $4 }
    END { printf "%.1f", time ? bytes / time / 1e6 : 0 }' "$times")"
  record 3 "${3}_peak_rss_mib" "$1" "$2" "$(awk '{ printf "%.1f", $1 / 1024 }' "$peak_out")"
  record 3 "${3}_idle_rss_mib" "$1" "$2" "$(awk '{ printf "%.1f", $2 / 1024 }' "$peak_out")"
}

large_transfers() {
  local round=$1 name=$2
  start_contender "$name" proxy
  expect_200 "http://127.0.0.1:$port/small.txt"
  transfer "$round" "$name" download "http://127.0.0.1:$port/large.bin"
  transfer "$round" "$name" upload "http://127.0.0.1:$port/upload"
  stop_contender
}

if want 3; then
  log "scenario 3: 64 MiB downloads and uploads"
  start_backend nginx
  for_each_round large_transfers
  ((profile)) && profile_bootgate upload http://127.0.0.1:8080/upload upload_load
  stop_pid "$backend_pid"
fi

# ------------------------------------------------ 4: idle connections ---
# Runs bench_idle_hold against the contender, started afresh; sets out.
run_idle_hold() {  # name [option...]
  local name=$1
  shift
  start_contender "$name" proxy
  expect_200 "http://127.0.0.1:$port/small.txt"
  out=$(timeout 300 "$BUILD/bench/bench_idle_hold" --port "$port" --pid "$contender_pid" \
    --concurrency 100 --settle-ms 1000 --time-limit-s 240 "$@")
  stop_contender
}

idle_connections() {
  local round=$1 name=$2 out
  run_idle_hold "$name" --connections "$connections" --samples 20
  echo "$out" >"$RESULTS/idle-$name-$round.txt"
  value() { sed -n "s/^$1=//p" <<<"$out"; }
  local held open
  held=$(value held)
  open=$(value still_open)
  [ "$held" = "$connections" ] && [ "$open" = "$connections" ] ||
    log "$name: $held of $connections connections held, $open still open at the end"
  record 4 pss_per_conn "$round" "$name" "$(value pss_per_connection_bytes)"
  record 4 private_dirty_per_conn "$round" "$name" "$(value private_dirty_per_connection_bytes)"
  record 4 rss_per_conn "$round" "$name" "$(value rss_per_connection_bytes)"
  record 4 rss_at_once_per_conn "$round" "$name" "$(value rss_at_once_per_connection_bytes)"
  record 4 fresh_latency_ms "$round" "$name" "$(value fresh_latency_median_ms)"
}

if want 4; then
  log "scenario 4: $connections idle keep-alive connections"
  start_backend nginx
  for_each_round idle_connections
  stop_pid "$backend_pid"
fi

# ------------------------------------------------------- 5: WebSocket ---
websocket() {
  local round=$1 name=$2
  start_contender "$name" proxy
  expect_200 "http://127.0.0.1:$port/"
  local tool=$BUILD/bench/bench_ws_load out
  out=$(timeout $((seconds + 60)) "$tool" --port "$port" --mode echo --clients 50 --seconds "$seconds")
  record 5 ws_echo_msgs "$round" "$name" "$(sed -n 's/^messages_per_s=//p' <<<"$out")"
  local cpu0 cpu1
  cpu0=$("$PROCMON" cpu "$contender_pid")
  out=$(timeout $((seconds + 60)) "$tool" --port "$port" --mode stream --frame-bytes $((1 << 20)) --seconds "$seconds")
  cpu1=$("$PROCMON" cpu "$contender_pid")
  stop_contender
  local mbps seconds_run
  mbps=$(sed -n 's/^mb_per_s=//p' <<<"$out")
  seconds_run=$(sed -n 's/^seconds=//p' <<<"$out")
  record 5 ws_stream_mbps "$round" "$name" "$mbps"
  # The contender's CPU per GB echoed (both directions through it), which,
  # unlike the rate, does not depend on how the two cores are shared.
  record 5 ws_stream_cpu_gb "$round" "$name" "$(calc "($cpu1 - $cpu0) / ($mbps * $seconds_run / 1000)")"
}

# Load for the profile: one client streaming 1 MiB frames.
ws_stream_load() {  # url (its port is the gateway's)
  timeout $((seconds * 2 + 60)) "$BUILD/bench/bench_ws_load" --port 8080 --mode stream --frame-bytes $((1 << 20)) \
    --seconds $((seconds * 2 + 2)) >/dev/null 2>&1
}

if want 5; then
  log "scenario 5: WebSocket echo through the contender"
  start_backend demo
  for_each_round websocket
  ((profile)) && profile_bootgate ws-stream http://127.0.0.1:8080/ws ws_stream_load
  stop_pid "$backend_pid"
fi

# ------------------------------------------- 6: memory after a burst ---
# 5,000 keep-alive connections, each after one answered request, all send a
# request at once, read their answers and close; 30 s later the contender's
# resident size is compared with its size before the connections opened.
burst_memory() {
  local round=$1 name=$2 out
  run_idle_hold "$name" --connections "$burst_connections" --samples 1 --burst-wait-s "$burst_wait"
  echo "$out" >"$RESULTS/burst-$name-$round.txt"
  value() { sed -n "s/^$1=//p" <<<"$out"; }
  [ "$(value burst_answered)" = "$burst_connections" ] ||
    log "$name: $(value burst_answered) of $burst_connections burst requests answered"
  record 6 burst_rss_ratio_at_once "$round" "$name" "$(value burst_rss_ratio_at_once)"
  record 6 burst_rss_ratio "$round" "$name" "$(value burst_rss_ratio)"
  record 6 burst_rss_after_mib "$round" "$name" "$(awk -v kb="$(value rss_after_burst_kb)" 'BEGIN { printf "%.1f", kb / 1024 }')"
}

if want 6; then
  burst_connections=5000
  burst_wait=30
  ((seconds < 5)) && burst_wait=5
  log "scenario 6: memory ${burst_wait}s after $burst_connections connections were busy at once"
  start_backend nginx
  for_each_round burst_memory
  stop_pid "$backend_pid"
fi

# ------------------------------------------ 7: system calls per request ---
# strace counts every system call of the contender's processes (every thread,
# every nginx worker) while wrk sends small requests, and the count is divided
# by the requests answered meanwhile, as are connect and close alone. Tracing
# slows the contender down; the count per request is what it does, not how fast.
syscalls_per_request() {  # scenario-metric mode path round name
  local metric=$1 mode=$2 path=$3 round=$4 name=$5
  start_contender "$name" "$mode"
  local url=http://127.0.0.1:$port$path
  expect_200 "$url"
  run_wrk 1 10 1 "$url"
  local pids=() child
  pids+=(-p "$contender_pid")
  for child in $(pgrep -P "$contender_pid" || true); do pids+=(-p "$child"); done
  local trace=$WORK/strace-$name.txt
  strace -f -c -o "$trace" "${pids[@]}" 2>/dev/null &
  local tracer=$!
  sleep 1
  run_wrk 1 10 "$seconds" "$url"
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  stop_contender
  local calls
  # The summary's last line: % time, seconds, usecs/call, calls, [errors,] "total".
  calls=$(awk '$NF == "total" { print $4; exit }' "$trace")
  [ -n "$calls" ] || { log "$name: strace counted nothing"; return 0; }
  record 7 "$metric" "$round" "$name" "$(calc "$calls / $wrk_requests")"
  # Backend connections dialled and descriptors closed, per request: what
  # keeping backend connections (or not) costs.
  local call count
  for call in connect close; do
    count=$(awk -v call="$call" '$NF == call { print $4; exit }' "$trace")
    record 7 "${metric/syscalls/${call}s}" "$round" "$name" "$(calc "${count:-0} / $wrk_requests")"
  done
}

small_get_syscalls() { syscalls_per_request syscalls_small proxy /small.txt "$@"; }
waiting_page_syscalls() { syscalls_per_request syscalls_page page / "$@"; }

if want 7; then
  log "scenario 7: system calls per request (traced)"
  start_backend nginx
  for_each_round small_get_syscalls "${gateways[@]}" samework
  stop_pid "$backend_pid"
  [ -s "$WORK/page/waiting.html" ] || {
    start_contender bootgate proxy
    curl -s --max-time 10 -o "$WORK/page/waiting.html" http://127.0.0.1:8080/
    stop_contender
  }
  for_each_round waiting_page_syscalls "${gateways[@]}" samework
fi

# ------------------------------------------------------- 8: after a soak ---
# For the soak's length, 5,000 idle keep-alive connections are held while 300
# WebSocket clients echo messages and event streams are cut off mid-answer
# again and again (the demo backend serves all three); 0.3 s and 30 s after
# the load ends, the contender's resident size is compared with its size
# before, after a warm-up. One round: it is long.
soak_memory() {
  local round=$1 name=$2 out
  start_contender "$name" proxy
  expect_200 "http://127.0.0.1:$port/"
  local hold=$WORK/soak-hold-$name.txt
  timeout $((soak_seconds + 300)) "$BUILD/bench/bench_idle_hold" --port "$port" --pid "$contender_pid" --path / \
    --connections 5000 --concurrency 100 --settle-ms 1000 --samples 1 --hold-s "$soak_seconds" \
    --time-limit-s $((soak_seconds + 240)) >"$hold" &
  local holder=$!
  timeout $((soak_seconds + 60)) "$BUILD/bench/bench_ws_load" --port "$port" --mode echo --clients 300 \
    --seconds "$soak_seconds" >/dev/null &
  local echoes=$!
  local deadline=$(($(date +%s) + soak_seconds)) resets=0
  while (($(date +%s) < deadline)); do
    curl -s -o /dev/null --max-time 0.05 "http://127.0.0.1:$port/events" || true
    resets=$((resets + 1))
  done
  wait "$echoes" || true
  wait "$holder" || true
  sleep 0.3
  local before after at_once
  at_once=$("$PROCMON" mem "$contender_pid" | awk '{ print $1 }')
  sleep 29.7
  before=$(sed -n 's/^rss_before_kb=//p' "$hold")
  after=$("$PROCMON" mem "$contender_pid" | awk '{ print $1 }')
  stop_contender
  [ -n "$before" ] && [ "$before" -gt 0 ] || { log "$name: no memory before the soak"; return 0; }
  log "$name: soak of ${soak_seconds}s with $resets cut-off event streams: RSS $before kB before, $at_once kB at once, $after kB after 30 s"
  record 8 soak_rss_ratio_at_once "$round" "$name" "$(calc "$at_once / $before")"
  record 8 soak_rss_ratio "$round" "$name" "$(calc "$after / $before")"
  record 8 soak_rss_after_mib "$round" "$name" "$(calc "$after / 1024")"
}

if want 8; then
  log "scenario 8: memory 30 s after a ${soak_seconds}s soak"
  start_backend demo
  saved_rounds=$rounds
  rounds=1
  for_each_round soak_memory
  rounds=$saved_rounds
  stop_pid "$backend_pid"
fi

# ---------------------------------------------------------------- report ---
{
  echo "# bootgate benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "Machine: $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo))," \
    "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r)," \
    "$(. /etc/os-release && echo "$PRETTY_NAME")."
  echo "Contenders: bootgate $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')" \
    "(working tree$(git -C "$ROOT" diff --quiet HEAD -- src 2>/dev/null || echo ' with changes in src/')," \
    "2 threads), $(nginx -v 2>&1 | sed 's|nginx version: nginx/|nginx |') (2 workers)," \
    "${BENCH_BASELINE_REV:+bootgate $BENCH_BASELINE_REV as the baseline (before), }$(haproxy -v | head -1 | awk '{ print "HAProxy " $3 }') (2 threads), nginx doing the gateway's work" \
    "(a check of the backend before each request, 2 workers with 1 idle backend connection each); load by wrk $(wrk -v 2>&1 | head -1 |
      awk '{ print $2 }') and the tools in bench/tools/."
  echo "Rounds: $rounds, ${seconds}s each measurement; ${BENCH_QUIET_NOTE:-}; load average $(load1) at the end."
  echo
  echo "Each value is the median over the rounds; each ratio is the median of the per-round ratios," \
    "with the smallest and largest in brackets."
  echo
  awk -F'\t' -f "$ROOT/bench/report.awk" "$TSV"
} | tee "$RESULTS/summary.md"
