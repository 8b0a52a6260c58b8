#!/usr/bin/env bash
# The Debian package's test. Builds the package (scripts/package.sh), checks
# what it holds, its dependencies and lintian's verdict, then does with it what
# an operator does, on a fresh minimal Debian 12 where systemd is not running:
# installs it with apt, checks its files, its enabled unit and that the gateway
# starts there and answers, upgrades it over itself (enabled, then disabled by
# the administrator), removes it, purges it, and checks that nothing of it is
# left. Then the same steps with a systemctl that records its calls, for what
# the maintainer scripts ask of a running systemd. Last, the root boots its own
# systemd in a container (systemd-nspawn) with the package's two example
# drop-ins in place: the service runs as a user of its own and lets only
# loopback reach it; upgrading the package, and then reloading the service,
# has a new gateway take the running one over while clients keep asking,
# with the launch script untouched and its output log exact; an upgrade
# starts a service that was stopped; purging stops it.
#   tests/packaging/deb_test.sh
# Needs root, for debootstrap, chroot, namespaces and the container. The bootstrapped system
# is kept in /var/cache/bootgate/ (delete it to bootstrap afresh), so that
# later runs only unpack it; the packages apt fetches into it are kept in
# build-package/deb-test/apt-archives/. After a failure the root is left in
# build-package/deb-test/root/ to look at.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "$(id -u)" != 0 ]; then exec sudo "$0" "$@"; fi

fail() {
  echo "deb_test: FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }

scripts/install-deps.sh debootstrap lintian iproute2 systemd-container
deb=$(scripts/package.sh)
version=$(dpkg-deb --field "$deb" Version)

step "what $deb holds"
contents=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)
expected=$(sort <<'LIST'
-rwxr-xr-x root/root ./usr/bin/bootgate
-rw-r--r-- root/root ./lib/systemd/system/bootgate.service
-rw-r--r-- root/root ./usr/share/man/man8/bootgate.8.gz
-rw-r--r-- root/root ./usr/share/doc/bootgate/copyright
-rw-r--r-- root/root ./usr/share/doc/bootgate/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/bootgate/examples/address-filter.conf
-rw-r--r-- root/root ./usr/share/doc/bootgate/examples/run-as-user.conf
LIST
)
diff <(echo "$expected") <(echo "$contents") || fail "the package's files differ from the list above (< expected, > found)"
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/bootgate.service)
grep -qx 'ExecStart=/usr/bin/bootgate' <<<"$unit" || fail "the unit does not start /usr/bin/bootgate"
# dpkg-shlibdeps names each library the binary links with, with the least
# version that has every symbol it uses.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libgcc-s1 libssl3 zlib1g libboost-url1.81.0; do
  [[ ", $depends" == *", $library (>= "* ]] || fail "Depends lacks $library with its least version"
done

step "lintian"
lintian --fail-on error,warning --info "$deb" || fail "lintian found errors or warnings"

step "a fresh Debian 12"
cache_dir=/var/cache/bootgate
base=$cache_dir/bookworm-minbase.tar
work=$PWD/build-package/deb-test
root=$work/root
archives=$work/apt-archives
mkdir -p "$cache_dir" "$archives"

# The machine's own Debian mirror, from the stanza of its apt sources that
# names bookworm.
debian_mirror() {
  local mirror
  mirror=$(awk -v RS= '/\nSuites:([^\n]* )?bookworm( |\n|$)/ && match($0, /\nURIs: *[^ \n]+/) {
    print substr($0, RSTART + 1, RLENGTH - 1); exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null | sed 's/^URIs: *//')
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
  echo "${mirror:-http://deb.debian.org/debian}"
}

bootstrap() {
  local mirror tmp
  mirror=$(debian_mirror)
  tmp=$(mktemp -d "$cache_dir/bootstrap.XXXXXX")
  echo "bootstrapping a minimal Debian 12 from $mirror into $base (once)"
  # debootstrap mounts file systems in the new root; its own mount namespace
  # takes them away whatever happens.
  unshare --mount --propagation private debootstrap --variant=minbase bookworm "$tmp/root" "$mirror" \
    >"$tmp.log" 2>&1 || { tail -n 30 "$tmp.log" >&2; fail "debootstrap failed (log: $tmp.log)"; }
  rm -f "$tmp"/root/var/cache/apt/archives/*.deb
  tar -C "$tmp/root" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf --one-file-system "$tmp" "$tmp.log"
}
(
  flock 9
  [ -s "$base" ] || bootstrap
) 9>"$base.lock"

rm -rf --one-file-system "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/bootgate.deb"

# The package under another version, as another build would bring it: the
# same files and maintainer scripts, for upgrades (and a downgrade) between
# versions.
repack() { # version path-in-root
  local tree=$work/repack
  rm -rf "$tree"
  dpkg-deb --raw-extract "$deb" "$tree"
  sed -i "s/^Version: .*/Version: $1/" "$tree/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$tree" "$root$2" >/dev/null
  rm -rf "$tree"
}

# Runs a command in the fresh root, with the host's network and apt's
# downloads kept in $archives. Mounts live in a namespace of the command's
# own, so none outlives it.
in_root() {
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  unshare --mount --propagation private -- /bin/sh -c '
    mount -t proc proc "$1/proc" && mount --bind "$2" "$1/var/cache/apt/archives" && root=$1 && shift 2 &&
    exec chroot "$root" /usr/bin/env -i LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"' sh "$root" "$archives" "$@"
}

# Starts the installed gateway in the root, in a network of its own (its port
# is fixed at 8080), and asks it what a browser asks first. The launch script
# does not exist there: the gateway serves the waiting page all the same, and
# its output log holds bash's complaint.
check_serving() {
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  unshare --mount --net --pid --fork --propagation private -- /bin/bash -c '
    set -u
    root=$1
    ip link set lo up && mount -t proc proc "$root/proc" || exit 1
    chroot "$root" /usr/bin/bootgate >"$root/tmp/bootgate.log" 2>&1 &
    for _ in $(seq 100); do
      answer=$(curl -s --max-time 5 http://127.0.0.1:8080/api/check_backend) && break
      sleep 0.1
    done
    [ "${answer:-}" = false ] || { echo "/api/check_backend answered \"${answer:-nothing}\", not \"false\""; exit 1; }
    output=$(curl -sf --max-time 5 http://127.0.0.1:8080/api/script_output)
    [[ "$output" == *": No such file or directory"* ]] ||
      { echo "/api/script_output does not tell that the launch script is missing: $output"; exit 1; }
    curl -sf --max-time 5 -o /dev/null http://127.0.0.1:8080/ || { echo "no waiting page"; exit 1; }
  ' bash "$root" || { cat "$root/tmp/bootgate.log" >&2; fail "the installed gateway does not serve"; }
}

# Every path of the root with its type and link target, but for what dpkg and
# apt keep about themselves, logs and scratch space.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache/apt -o \
    -path ./var/cache/debconf -o -path ./var/log -o -path ./tmp -o -path ./proc \) -prune -o -printf '%y %p %l\n' |
    sort)
}

# dpkg's output without a terminal of its own, which the root does not have.
apt_get() { in_root apt-get -o Dpkg::Use-Pty=0 "$@"; }
# shellcheck disable=SC2016 # dpkg-query's field, not the shell's
status() { in_root dpkg-query -W -f '${Status}' bootgate 2>/dev/null || true; }
enable_link=$root/etc/systemd/system/multi-user.target.wants/bootgate.service

apt_get update -qq
# The package's dependencies first, so that the root's state before the
# package is known and compared with the state after its purge.
needed=$(dpkg-deb --field "$deb" Depends Recommends | sed 's/^[A-Za-z-]*://; s/([^)]*)//g; s/|[^,]*//g; s/,/ /g')
# shellcheck disable=SC2086
apt_get install -y -qq --no-install-recommends $needed >/dev/null
before=$(snapshot)

step "install"
apt_get install -y -qq /tmp/bootgate.deb
[ "$(status)" = "install ok installed" ] || fail "bootgate is not installed: $(status)"
[ -x "$root/usr/bin/bootgate" ] || fail "no /usr/bin/bootgate"
cmp -s <(echo "$unit") "$root/lib/systemd/system/bootgate.service" || fail "the unit is not the package's"
[ "$(readlink "$enable_link")" = /lib/systemd/system/bootgate.service ] || fail "the unit was not enabled"
check_serving

step "upgrade over itself"
apt_get install -y -qq --reinstall /tmp/bootgate.deb
[ "$(status)" = "install ok installed" ] || fail "bootgate is not installed after the upgrade: $(status)"
[ -L "$enable_link" ] || fail "the upgrade disabled the unit"
check_serving

step "upgrade after the administrator disabled the unit"
rm "$enable_link" # what "systemctl disable bootgate" does
apt_get install -y -qq --reinstall /tmp/bootgate.deb
[ ! -e "$enable_link" ] || fail "the upgrade enabled the unit again"

step "remove"
apt_get remove -y -qq bootgate
[ "$(status)" = "deinstall ok config-files" ] || fail "bootgate is not removed: $(status)"
for file in /usr/bin/bootgate /lib/systemd/system/bootgate.service; do
  [ ! -e "$root$file" ] || fail "$file is left after removing"
done

step "purge"
apt_get purge -y -qq bootgate
[ -z "$(status)" ] || [ "$(status)" = "unknown ok not-installed" ] || fail "bootgate is not purged: $(status)"
diff <(echo "$before") <(snapshot) || fail "purging left the root changed (< before installing, > after purging)"

step "what the maintainer scripts ask of a running systemd"
mkdir -p "$root/run/systemd/system"
cat >"$root/usr/local/sbin/systemctl" <<'SCRIPT'
#!/bin/sh
# Records its arguments. The unit counts as enabled while its link is there,
# as running while /run/bootgate.active is there, and its reload fails while
# /run/bootgate.reload-fails is there.
echo "$*" >>/run/systemctl.log
case " $* " in
  *" is-enabled "*)
    if [ -e /etc/systemd/system/multi-user.target.wants/bootgate.service ]; then echo enabled; else echo disabled; exit 1; fi ;;
  *" is-active "*) [ -e /run/bootgate.active ] || exit 3 ;;
  *" reload "*)
    if [ -e /run/bootgate.reload-fails ]; then echo "Job for bootgate.service failed." >&2; exit 1; fi ;;
esac
SCRIPT
chmod 755 "$root/usr/local/sbin/systemctl"
calls=$root/run/systemctl.log
# Runs dpkg with ARGS, which must succeed, then checks that systemctl was
# called with each of the lines CALLS, with no line matching NEVER, and that
# dpkg's standard error holds SAID, if given.
expect_calls() { # 'dpkg args' 'calls' 'never' ['said']
  : >"$calls"
  local said
  # shellcheck disable=SC2086
  said=$(in_root dpkg $1 2>&1 >/dev/null) || fail "dpkg $1 failed: $said"
  local call
  while read -r call; do
    [ -z "$call" ] || grep -qxF -- "$call" "$calls" || fail "dpkg $1 did not call systemctl $call; it called: $(cat "$calls")"
  done <<<"$2"
  ! grep -Eq -- "$3" "$calls" || fail "dpkg $1 called: $(grep -E -- "$3" "$calls")"
  [[ "$said" == *"${4:-}"* ]] || fail "dpkg $1 did not say \"$4\"; it said: $said"
}
# A first installation starts the service, and so does an upgrade while it
# is not running.
expect_calls "-i /tmp/bootgate.deb" $'--system daemon-reload\n--quiet --system start bootgate.service' '(^| )(stop|restart|reload) '
expect_calls "-i /tmp/bootgate.deb" $'--system daemon-reload\n--quiet --system start bootgate.service' '(^| )(stop|restart|reload) '
# While it runs, an upgrade has the new binary take it over; a take-over that
# fails leaves the package configured, is told of, and restarts nothing.
touch "$root/run/bootgate.active"
expect_calls "-i /tmp/bootgate.deb" $'--system daemon-reload\nreload bootgate.service' '(^| )(stop|start|restart) '
touch "$root/run/bootgate.reload-fails"
expect_calls "-i /tmp/bootgate.deb" 'reload bootgate.service' '(^| )(stop|start|restart) ' 'was not taken over'
rm "$root/run/bootgate.reload-fails"
# A gateway of a version from before the take-over has none: the upgrade from
# it restarts the service. (The downgrade to it is a take-over, by the same
# maintainer scripts.)
repack 0.1.0 /tmp/bootgate-before-take-over.deb
expect_calls "-i /tmp/bootgate-before-take-over.deb" 'reload bootgate.service' '(^| )(stop|start|restart) '
expect_calls "-i /tmp/bootgate.deb" '--quiet --system restart bootgate.service' '(^| )(stop|start|reload) '
rm "$root/run/bootgate.active" "$root/tmp/bootgate-before-take-over.deb"
expect_calls "-r bootgate" $'stop bootgate.service\n--system daemon-reload' '(^| )(start|restart|reload) '
expect_calls "-P bootgate" '' '(^| )(start|restart|stop|reload) '
rm -r "$root/run/systemd" "$calls" "$root/usr/local/sbin/systemctl"
diff <(echo "$before") <(snapshot) || fail "purging left the root changed (< before installing, > after purging)"

step "under systemd: as a user of its own, behind its address filter, taken over on upgrade"
# The root's own systemd, booted in a container whose network is a namespace
# of the test's: loopback, and 192.0.2.1 standing for another address of the
# machine. The service starts at boot (the package enabled it) with the
# example drop-ins, as the README tells an administrator to use them, and a
# launch script that says who runs it and tries to reach 192.0.2.1 itself,
# then prints numbered lines on both streams until the test tells it to stop.
apt_get install -y -qq --no-install-recommends systemd >/dev/null
apt_get install -y -qq /tmp/bootgate.deb >/dev/null
in_root useradd --system --user-group --home-dir /nonexistent --shell /usr/sbin/nologin bootgate
mkdir -p "$root/etc/systemd/system/bootgate.service.d"
cp "$root"/usr/share/doc/bootgate/examples/{address-filter,run-as-user}.conf "$root/etc/systemd/system/bootgate.service.d/"
script=$(dpkg-deb --field "$deb" Description | sed -n 's/^ *Launch script: //p')
[ -n "$script" ] || fail "the package's description names no launch script"
mkdir -p "$root$(dirname "$script")"
cat >"$root$script" <<'SCRIPT'
echo "launch script run by $(id -un)"
grep '^NoNewPrivs:' /proc/self/status
timeout 2 bash -c 'exec 3<>/dev/tcp/192.0.2.1/8080' 2>/dev/null && echo "192.0.2.1 reached" || echo "192.0.2.1 not reached"
echo "launch script $$ numbers its lines"
n=0
while [ ! -e /run/bootgate-test.stop ] && [ "$n" -lt 20000 ]; do
  n=$((n + 1))
  echo "out $n"
  echo "err $n" >&2
  sleep 0.01
done
echo "launch script printed $n lines on each stream"
SCRIPT
# Two newer versions, for the upgrades in the container.
repack "$version+1" /var/tmp/bootgate-upgrade-1.deb
repack "$version+2" /var/tmp/bootgate-upgrade-2.deb

# The functions below run in the test's network namespace, beside the
# container ($container is systemd-nspawn's process).

# Runs a command in the container, as root, in an environment of its own.
in_container() {
  nsenter --target "$(pgrep -P "$container" -o)" --mount --pid -- /usr/bin/env -i LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
service_state() { in_container systemctl is-active bootgate.service || true; }
main_pid() { in_container systemctl show --property MainPID --value bootgate.service; }
# When the container's process PID started, in clock ticks since boot; empty
# once it is gone.
started_at() { in_container cat "/proc/$1/stat" 2>/dev/null | awk '{ print $22 }'; }
# The service's journal comes with the reason of a failure.
die() {
  echo "$*"
  in_container journalctl --unit bootgate.service --no-pager --lines 40 2>/dev/null || true
  exit 1
}

# Asks the gateway for the backend's state and for the log until the file
# FLAG exists, each request on a connection of its own, and tells each wrong
# answer: the check must say "false", and each log must be the one before it,
# continued. Ends with the number of rounds.
keep_asking() { # flag
  local rounds=0 answer log previous=
  while [ ! -e "$1" ] && ((rounds < 20000)); do
    rounds=$((rounds + 1))
    answer=$(curl -s --max-time 5 http://127.0.0.1:8080/api/check_backend) || true
    [ "$answer" = false ] || echo "round $rounds: /api/check_backend answered \"$answer\""
    if log=$(curl -sf --max-time 5 http://127.0.0.1:8080/api/script_output); then
      [[ "$log" == "$previous"* ]] || echo "round $rounds: /api/script_output is not the previous answer continued"
      previous=$log
    else
      echo "round $rounds: /api/script_output failed"
    fi
  done
  echo "$rounds rounds"
}

# Runs COMMAND in the container, which must have a new gateway take the
# running one over: the command succeeds, the service stays active with a new
# main process, which names itself and the old one on its standard error (the
# journal), the old one ends once its connections are done, and the launch
# script is the same process as before.
take_over() { # what command...
  local what=$1 before after said=
  shift
  before=$(main_pid)
  in_container "$@" >/run/take-over.log 2>&1 || die "$what failed: $(cat /run/take-over.log)"
  after=$(main_pid)
  [ "$(service_state)" = active ] || die "after $what, the service is $(service_state)"
  { [ "$after" != 0 ] && [ "$after" != "$before" ]; } || die "after $what, the service's main process is $after (before: $before)"
  [ "$(in_container cat "/proc/$after/comm")" = bootgate ] || die "after $what, the main process $after is not bootgate"
  for _ in $(seq 100); do
    [ -n "$(started_at "$before")" ] || break
    sleep 0.1
  done
  [ -z "$(started_at "$before")" ] || die "the gateway that $what replaced, process $before, still runs"
  [ "$(started_at "$script_pid")" = "$script_start" ] || die "the launch script, process $script_pid, did not outlast $what"
  for _ in $(seq 50); do
    said=$(in_container journalctl --unit bootgate.service --output cat --no-pager |
      grep -F "take-over: process $after serves in place of process $before") && break
    sleep 0.1
  done
  [ -n "$said" ] || die "after $what, the journal lacks the line: take-over: process $after serves in place of process $before"
  echo "$what: the gateway $before handed over to $after; the launch script is still process $script_pid"
}

stop_container() {
  kill -TERM "$container"
  for _ in $(seq 300); do
    kill -0 "$container" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$container" 2>/dev/null
  wait "$container"
}

# Waits up to ten seconds for the log of a launch script run afresh (one that
# printed no numbered lines), and leaves it in $log.
wait_for_fresh_log() {
  for _ in $(seq 100); do
    log=$(curl -sf --max-time 5 http://127.0.0.1:8080/api/script_output) &&
      [[ "$log" == *"launch script printed 0 lines on each stream"* ]] && return
    sleep 0.1
  done
}

under_systemd() { # root boot-log version
  set -u
  local root=$1 version=$3 output line status answer log count expected
  ip link set lo up && ip address add 192.0.2.1/32 dev lo || exit 1
  # nspawn keeps its state under /run, here a file system of this namespace
  # alone, which goes with it.
  mount -t tmpfs tmpfs /run || exit 1
  # The address filter is a BPF program, whose system call the container
  # refuses unless told otherwise.
  systemd-nspawn --quiet --register=no --keep-unit --system-call-filter=bpf --directory="$root" --boot >"$2" 2>&1 &
  container=$!
  # Powers the container off (nspawn passes SIGTERM on to its systemd).
  trap 'touch /run/clients.stop; stop_container' EXIT
  for _ in $(seq 600); do
    output=$(curl -s --max-time 2 http://127.0.0.1:8080/api/script_output) &&
      [[ "$output" == *" numbers its lines"* ]] && break
    sleep 0.1
  done
  head -n 4 <<<"$output"
  for line in "launch script run by bootgate" $'NoNewPrivs:\t1' "192.0.2.1 not reached"; do
    [[ "$output" == *"$line"* ]] || die "/api/script_output lacks the line: $line"
  done
  curl -sf --max-time 5 -o /dev/null http://127.0.0.1:8080/ || die "no waiting page over loopback"
  status=0
  curl -s --max-time 3 -o /dev/null http://192.0.2.1:8080/api/check_backend || status=$?
  # 28: the time limit passed, the filter having dropped the connection.
  [ "$status" = 28 ] || die "from 192.0.2.1, curl ended with $status, not 28 (no answer in time)"
  # The same request answers once the filter is lifted: the filter, nothing
  # else, kept it out.
  in_container systemd-analyze security --no-pager bootgate.service | tail -n 1
  in_container systemctl set-property --runtime bootgate.service IPAddressDeny= || exit 1
  answer=$(curl -s --max-time 3 http://192.0.2.1:8080/api/check_backend)
  [ "$answer" = false ] || die "from 192.0.2.1 without the filter, /api/check_backend answered: ${answer:-nothing}"

  # The take-over's socket is in the service's runtime folder, which must be
  # the service user's alone.
  [ "$(in_container stat -c '%U %a' /run/bootgate)" = "bootgate 755" ] ||
    die "/run/bootgate is not the service user's with mode 755: $(in_container stat -c '%U %a' /run/bootgate)"
  # The upgrade, then a reload of the service, each while the launch script
  # prints and clients keep asking.
  script_pid=$(sed -n 's/^launch script \([0-9]*\) numbers its lines$/\1/p' <<<"$output")
  script_start=$(started_at "$script_pid")
  [ -n "$script_start" ] || die "the container has no launch script $script_pid"
  keep_asking /run/clients.stop >/run/clients.log &
  asking=$!
  take_over "the upgrade" dpkg -i /var/tmp/bootgate-upgrade-1.deb
  # shellcheck disable=SC2016 # dpkg-query's field, not the shell's
  [ "$(in_container dpkg-query -W -f '${Version}' bootgate)" = "$version+1" ] || die "the upgrade did not install $version+1"
  take_over "the reload" systemctl reload bootgate.service
  touch /run/clients.stop
  wait "$asking"
  ! grep -v ' rounds$' /run/clients.log || die "the clients got the wrong answers above"
  echo "the clients' requests through both take-overs: $(cat /run/clients.log), every answer right"
  # Once the script has ended, the log holds each of its lines once, in
  # order: standard output's, then standard error's.
  in_container touch /run/bootgate-test.stop
  for _ in $(seq 300); do
    log=$(curl -sf --max-time 5 http://127.0.0.1:8080/api/script_output) || log=
    count=$(sed -n 's/^launch script printed \([0-9]*\) lines on each stream$/\1/p' <<<"$log")
    [ -n "$count" ] && [ "${log##*$'\n'}" = "err $count" ] && break
    sleep 0.1
  done
  expected=$(
    printf '%s\n' "launch script run by bootgate" $'NoNewPrivs:\t1' "192.0.2.1 not reached" \
      "launch script $script_pid numbers its lines"
    seq -f 'out %.0f' "${count:-0}"
    echo "launch script printed ${count:-0} lines on each stream"
    seq -f 'err %.0f' "${count:-0}"
  )
  diff <(echo "$expected") <(echo "$log") >/run/log.diff ||
    die "the log is not the script's output (< expected, > /api/script_output): $(head -n 20 /run/log.diff)"
  echo "the log is exact: $count numbered lines on each stream, $(wc -l <<<"$log") lines in all"
  [ "$(service_state)" = active ] || die "the gateway did not outlast the launch script: $(service_state)"

  # A take-over that cannot be done (here the running gateway's socket is
  # gone) leaves the upgrade done, says so, and changes nothing of the
  # service: the same gateway serves the same log.
  local serving said
  serving=$(main_pid)
  in_container rm /run/bootgate/take-over.sock
  said=$(in_container dpkg -i /var/tmp/bootgate-upgrade-1.deb 2>&1 >/dev/null) || die "the upgrade failed: $said"
  for line in "bootgate.service failed" "was not taken over"; do
    [[ "$said" == *"$line"* ]] || die "the upgrade whose take-over failed did not say \"$line\"; it said: $said"
  done
  { [ "$(service_state)" = active ] && [ "$(main_pid)" = "$serving" ]; } ||
    die "the failed take-over changed the service: $(service_state), main process $(main_pid), not $serving"
  in_container journalctl --unit bootgate.service --output cat --no-pager | grep -F "take-over: no running gateway answers" ||
    die "the journal lacks the reason the take-over failed"
  log=$(curl -sf --max-time 5 http://127.0.0.1:8080/api/script_output) || die "no log after the failed take-over"
  [ "$log" = "$expected" ] || die "the log changed with the failed take-over"

  # systemd follows the gateway that took over: when it dies, the service
  # restarts (Restart=on-failure) with a gateway and a launch script afresh.
  local killed
  killed=$(main_pid)
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  in_container sh -c 'kill -KILL "$1"' sh "$killed"
  wait_for_fresh_log
  [[ "$log" == "launch script run by bootgate"*"launch script printed 0 lines on each stream" ]] ||
    die "after its gateway $killed was killed, the service did not start afresh; the log ends: $(tail -n 5 <<<"$log")"
  [ "$(service_state)" = active ] || die "after its gateway $killed was killed, the service is $(service_state)"
  echo "the killed gateway $killed was noticed: the service restarted with main process $(main_pid)"

  # An upgrade starts a service that is not running.
  in_container systemctl stop bootgate.service
  [ "$(service_state)" = inactive ] || die "the stopped service is $(service_state)"
  in_container dpkg -i /var/tmp/bootgate-upgrade-2.deb >/run/dpkg.log 2>&1 || die "the upgrade failed: $(cat /run/dpkg.log)"
  [ "$(service_state)" = active ] || die "the upgrade left the stopped service $(service_state)"
  wait_for_fresh_log
  [[ "$log" == "launch script run by bootgate"*"launch script printed 0 lines on each stream" ]] ||
    die "the service that the upgrade started does not run the launch script afresh; the log ends: $(tail -n 5 <<<"$log")"
  echo "the upgrade started the stopped service: main process $(main_pid)"

  # Purging stops the service, which takes its runtime folder and port along.
  in_container dpkg -P bootgate >/run/dpkg.log 2>&1 || die "the purge failed: $(cat /run/dpkg.log)"
  [ "$(service_state)" = inactive ] || die "after the purge the service is $(service_state)"
  ! in_container test -e /run/bootgate || die "the purge left /run/bootgate"
  status=0
  curl -s --max-time 3 -o /dev/null http://127.0.0.1:8080/ || status=$?
  # 7: the connection was refused.
  [ "$status" = 7 ] || die "after the purge, curl to port 8080 ended with $status, not 7 (refused)"
}

boot_log=$work/boot.log
unshare --mount --net --propagation private -- /bin/bash -c \
  "$(declare -f in_container service_state main_pid started_at die keep_asking take_over wait_for_fresh_log stop_container under_systemd)
  under_systemd \"\$@\"" bash "$root" "$boot_log" "$version" ||
  { cat "$boot_log" >&2; fail "the service under systemd does not do what its drop-ins and its take-over promise"; }

rm -rf --one-file-system "$root"
step "the package installs, upgrades, takes over, removes and purges cleanly"
