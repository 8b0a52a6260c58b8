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
# loopback reach it.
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
# and never as running.
echo "$*" >>/run/systemctl.log
case " $* " in
  *" is-enabled "*)
    if [ -e /etc/systemd/system/multi-user.target.wants/bootgate.service ]; then echo enabled; else echo disabled; exit 1; fi ;;
  *" is-active "*) exit 3 ;;
esac
SCRIPT
chmod 755 "$root/usr/local/sbin/systemctl"
calls=$root/run/systemctl.log
# Runs dpkg with ARGS, then checks that systemctl was called with each of the
# lines CALLS, and with no line matching NEVER.
expect_calls() { # 'dpkg args' 'calls' 'never'
  : >"$calls"
  # shellcheck disable=SC2086
  in_root dpkg $1 >/dev/null
  local call
  while read -r call; do
    [ -z "$call" ] || grep -qxF -- "$call" "$calls" || fail "dpkg $1 did not call systemctl $call; it called: $(cat "$calls")"
  done <<<"$2"
  ! grep -Eq -- "$3" "$calls" || fail "dpkg $1 called: $(grep -E -- "$3" "$calls")"
}
expect_calls "-i /tmp/bootgate.deb" $'--system daemon-reload\n--quiet --system start bootgate.service' '(^| )(stop|restart) '
expect_calls "-i /tmp/bootgate.deb" $'--system daemon-reload\n--quiet --system restart bootgate.service' '(^| )(stop|start) '
expect_calls "-r bootgate" $'stop bootgate.service\n--system daemon-reload' '(^| )(start|restart) '
expect_calls "-P bootgate" '' '(^| )(start|restart|stop) '
rm -r "$root/run/systemd" "$calls" "$root/usr/local/sbin/systemctl"
diff <(echo "$before") <(snapshot) || fail "purging left the root changed (< before installing, > after purging)"

step "under systemd, as a user of its own, behind its address filter"
# The root's own systemd, booted in a container whose network is a namespace
# of the test's: loopback, and 192.0.2.1 standing for another address of the
# machine. The service starts at boot (the package enabled it) with the
# example drop-ins, as the README tells an administrator to use them, and a
# launch script that says who runs it and tries to reach 192.0.2.1 itself.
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
timeout 2 bash -c 'exec 3<>/dev/tcp/192.0.2.1/8080' && echo "192.0.2.1 reached" || echo "192.0.2.1 not reached"
echo "launch script done"
SCRIPT
boot_log=$work/boot.log
# shellcheck disable=SC2016 # the inner shell expands its own arguments
unshare --mount --net --propagation private -- /bin/bash -c '
  set -u
  root=$1
  # nspawn keeps its state under /run, here a file system of this namespace
  # alone, which goes with it.
  ip link set lo up && ip address add 192.0.2.1/32 dev lo && mount -t tmpfs tmpfs /run || exit 1
  # The address filter is a BPF program, whose system call the container
  # refuses unless told otherwise.
  systemd-nspawn --quiet --register=no --keep-unit --system-call-filter=bpf --directory="$root" --boot >"$2" 2>&1 &
  container=$!
  # Powers the container off (nspawn passes SIGTERM on to its systemd).
  stop() {
    kill -TERM "$container"
    for _ in $(seq 300); do kill -0 "$container" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$container" 2>/dev/null
    wait "$container"
  }
  trap stop EXIT
  for _ in $(seq 600); do
    output=$(curl -s --max-time 2 http://127.0.0.1:8080/api/script_output) && [[ "$output" == *"launch script done"* ]] && break
    sleep 0.1
  done
  echo "$output"
  for line in "launch script run by bootgate" "NoNewPrivs:	1" "192.0.2.1 not reached"; do
    [[ "$output" == *"$line"* ]] || { echo "/api/script_output lacks the line: $line"; exit 1; }
  done
  curl -sf --max-time 5 -o /dev/null http://127.0.0.1:8080/ || { echo "no waiting page over loopback"; exit 1; }
  status=0
  curl -s --max-time 3 -o /dev/null http://192.0.2.1:8080/api/check_backend || status=$?
  # 28: the time limit passed, the filter having dropped the connection.
  [ "$status" = 28 ] || { echo "from 192.0.2.1, curl ended with $status, not 28 (no answer in time)"; exit 1; }
  # The same request answers once the filter is lifted: the filter, nothing
  # else, kept it out.
  in_container() { nsenter --target "$(pgrep -P "$container" -o)" --mount --pid -- "$@"; }
  in_container systemd-analyze security --no-pager bootgate.service | tail -n 1
  in_container systemctl set-property --runtime bootgate.service IPAddressDeny= || exit 1
  answer=$(curl -s --max-time 3 http://192.0.2.1:8080/api/check_backend)
  [ "$answer" = false ] || { echo "from 192.0.2.1 without the filter, /api/check_backend answered: ${answer:-nothing}"; exit 1; }
' bash "$root" "$boot_log" || { cat "$boot_log" >&2; fail "the service under systemd does not do what its drop-ins say"; }

rm -rf --one-file-system "$root"
step "the package installs, upgrades, removes and purges cleanly"
