#!/usr/bin/env bash
# The latency table (scripts/bench --latency): MORVA's batch run beside lftp and curl over a
# link with a real round trip, as a user of a hosting account sees it. Two network namespaces,
# each with a tap on a VDE switch of its own; the two switches are joined by wirefilter, which
# delays every frame by --delay ms each way (no netem here). vsftpd (the one the build unpacks
# for the tests) runs in the server's namespace, every client in the other. Run as root, from
# the source tree, after the release build (scripts/bench does both).
#
# The SFTP rows (--only sftp, not run by default: they add some minutes a round) put the
# tests' sshd (OpenSSH, internal-sftp) in the server's namespace beside vsftpd, with host keys
# and a client key of the run's own, and print MORVA (MORVA_FTP_PROTOCOL=sftp, the host key
# pinned) beside OpenSSH's sftp -b, which has one connection, and lftp's sftp://.
#
# Options:
#   --rounds 3            rounds per row; the tools alternate within each round; medians
#   --connections 1,2,4   the connection counts of the rows
#   --delay 20            ms each way (a round trip of twice that)
#   --site wp-admin       the part of Debian's WordPress tree published ("." for all of it)
#   --only large,small,site   some of the rows only; sftp-large, sftp-small and sftp-site
#                         (sftp for all three) are the SFTP rows, the site's at the
#                         connection counts above 1
#   --dir /dev/shm        where the files and the server's root go
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3 connections=1,2,4 delay=20 site=wp-admin only=large,small,site base=/dev/shm
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --delay) delay="$2"; shift 2 ;;
    --site) site="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --dir) base="$2"; shift 2 ;;
    *) echo "bench: unknown option $1" >&2; exit 2 ;;
  esac
done
IFS=, read -r -a counts <<<"$connections"
wants() { [[ ",$only," == *",$1,"* ]] || { [[ $1 == sftp-* ]] && [[ ",$only," == *",sftp,"* ]]; }; }
sftp_rows=0
if wants sftp-large || wants sftp-small || wants sftp-site; then sftp_rows=1; fi

morva=$PWD/build-release/morva-ftp
vsftpd=$PWD/build-release/tests/vsftpd/usr/sbin/vsftpd
sshd=$PWD/build-release/tests/ssh-daemon/usr/sbin/sshd
programs=("$morva" "$vsftpd")
[ "$sftp_rows" -eq 1 ] && programs+=("$sshd")
for program in "${programs[@]}"; do
  [ -x "$program" ] || { echo "bench: $program is missing (scripts/bench builds it)" >&2; exit 1; }
done

# Addresses of the benchmarking range, inside namespaces of our own only.
server_ip=198.18.0.1 client_ip=198.18.0.2
work=$(mktemp -d "$base/morva-latency-XXXXXX")
srv=morva-lat-srv-$$ cli=morva-lat-cli-$$
teardown() {
  set +e
  [ -f "$work/vsftpd.group" ] && kill -- "-$(cat "$work/vsftpd.group")" 2>/dev/null
  [ -f "$work/sshd.group" ] && kill -- "-$(cat "$work/sshd.group")" 2>/dev/null
  for pidfile in "$work"/*.pid; do [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null; done
  ip netns del "$srv" 2>/dev/null
  ip netns del "$cli" 2>/dev/null
  rm -rf "$work"
}
trap teardown EXIT
trap 'exit 130' INT TERM

# --- the site: Debian's wordpress package, unpacked, never installed (it pulls a web server) ---
cache=$PWD/build-release/latency
mkdir -p "$cache"
if [ ! -d "$cache/wordpress/usr/share/wordpress" ]; then
  (cd "$cache" && rm -f wordpress_*.deb && apt-get download -qq wordpress)
  rm -rf "$cache/wordpress"
  dpkg-deb -x "$cache"/wordpress_*.deb "$cache/wordpress"
fi
# Links resolved: one into the package itself becomes the file; one into another package or
# /etc (not here) is left out, as a site copied from an installed WordPress would lack it.
(cd "$cache/wordpress" && find usr/share/wordpress -type f -o -type l) | while read -r path; do
  from=$cache/wordpress/$path
  to=$work/site-all/${path#usr/share/wordpress/}
  if [ -L "$from" ]; then
    target=$(readlink "$from")
    case "$target" in /*) from=$cache/wordpress$target ;; *) from=$(dirname "$from")/$target ;; esac
  fi
  [ -f "$from" ] || continue
  mkdir -p "$(dirname "$to")"
  cp "$from" "$to"
done
sitedir=$work/site-all/$site
[ -d "$sitedir" ] || { echo "bench: no folder $site in the WordPress tree" >&2; exit 1; }
site_files=$(find "$sitedir" -type f | wc -l)

# --- the other files ---
mkdir -p "$work/large" "$work/small"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/large/large.bin"
for i in $(seq -w 1 200); do head -c 10000 /dev/urandom >"$work/small/f$i.bin"; done

# --- the link ---
ip netns add "$srv"
ip netns add "$cli"
ip netns exec "$srv" vde_switch -s "$work/sw-srv" -t tap0 -d -p "$work/sw-srv.pid" >/dev/null
ip netns exec "$cli" vde_switch -s "$work/sw-cli" -t tap0 -d -p "$work/sw-cli.pid" >/dev/null
for _ in $(seq 50); do [ -S "$work/sw-srv/ctl" ] && [ -S "$work/sw-cli/ctl" ] && break; sleep 0.1; done
wirefilter -v "$work/sw-srv:$work/sw-cli" -d "$delay" --daemon -p "$work/wirefilter.pid"
ip netns exec "$srv" sh -c "ip link set lo up && ip addr add $server_ip/24 dev tap0 && ip link set tap0 up"
ip netns exec "$cli" sh -c "ip link set lo up && ip addr add $client_ip/24 dev tap0 && ip link set tap0 up"
# Each table makes thousands of data connections.
ip netns exec "$cli" sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
sleep 1
# The first ping waits for the neighbour's address too: it is not counted.
ip netns exec "$cli" ping -c 1 -q "$server_ip" >/dev/null || { echo "bench: the link does not answer ping" >&2; exit 1; }
rtt=$(ip netns exec "$cli" ping -c 5 -i 0.2 -q "$server_ip" | awk -F/ '/^rtt/ {print $5}')
[ -n "$rtt" ] || { echo "bench: the link does not answer ping" >&2; exit 1; }
echo "bench: round trip over the link (ping, average of 5 after a first one): $rtt ms (wirefilter -d $delay each way)"

# --- the server ---
ftproot=$work/ftp
mkdir -p "$ftproot/root/pub" "$work/empty"
chmod 755 "$work" "$ftproot" "$ftproot/root"
account=daemon
chown "$account" "$ftproot/root/pub"
cat >"$ftproot/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=$server_ip
listen_port=21
background=NO
anonymous_enable=YES
local_enable=NO
no_anon_password=NO
anon_root=$ftproot/root
ftp_username=$account
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_world_readable_only=NO
anon_umask=022
nopriv_user=nobody
secure_chroot_dir=$work/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
pasv_enable=YES
port_enable=YES
connect_from_port_20=NO
dirmessage_enable=NO
use_localtime=NO
max_clients=0
max_per_ip=0
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file=$ftproot/vsftpd.log
EOF
chmod 600 "$ftproot/vsftpd.conf"
# A process group of its own, so that its session processes go with it.
setsid ip netns exec "$srv" "$vsftpd" "$ftproot/vsftpd.conf" >"$work/vsftpd.out" 2>&1 &
echo $! >"$work/vsftpd.group"
for _ in $(seq 50); do
  ip netns exec "$cli" bash -c "exec 3<>/dev/tcp/$server_ip/21" 2>/dev/null && break
  sleep 0.2
done

# --- the SFTP server: sshd as nobody, the one account it can log in when not run as root ---
sshdir=$work/ssh sftproot=$work/sftp sftplog=$work/ssh/sftp.log
if [ "$sftp_rows" -eq 1 ]; then
  mkdir -p "$sshdir" "$sftproot" "$work/olddev"
  ssh-keygen -q -t ed25519 -N "" -C "" -f "$sshdir/host_key"
  ssh-keygen -q -t ed25519 -N "" -C "" -f "$sshdir/client_key"
  cp "$sshdir/client_key.pub" "$sshdir/authorized_keys"
  host_key=$(ssh-keygen -lf "$sshdir/host_key.pub" | awk '{print $2}')
  echo "$server_ip $(cut -d' ' -f1,2 "$sshdir/host_key.pub")" >"$sshdir/known_hosts"
  # sshd takes nobody's "*" for a locked account: its own shadow file, bound over /etc/shadow
  # in its mount namespace alone, gives nobody an entry that no password matches.
  { grep -v '^nobody:' /etc/shadow; echo 'nobody:x:19000:0:99999:7:::'; } >"$sshdir/shadow"
  chmod 600 "$sshdir/shadow"
  cat >"$sshdir/sshd_config" <<EOF
ListenAddress $server_ip:22
HostKey $sshdir/host_key
AuthorizedKeysFile $sshdir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PidFile none
LogLevel INFO
Subsystem sftp internal-sftp -l DEBUG3
EOF
  : >"$sftplog"
  for file in host_key host_key.pub authorized_keys sshd_config shadow; do chown nobody "$sshdir/$file"; done
  chown nobody "$sftproot"
  # internal-sftp logs each request to syslog only: /dev/log is here a socket of the bench's,
  # on a /dev of sshd's mount namespace alone that has the devices sshd opens and /dev/shm
  # (the old /dev is reached through the working folder, since the new one covers its path).
  cat >"$sshdir/start.sh" <<EOF
set -e
mount --rbind /dev '$work/olddev'
cd '$work/olddev'
mount -t tmpfs -o mode=755 tmpfs /dev
for node in null zero full random urandom tty; do touch /dev/\$node; mount --bind ./\$node /dev/\$node; done
mkdir /dev/shm
mount --rbind ./shm /dev/shm
cd /
/usr/bin/python3 -c '
import os, socket, sys
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log.bind("/dev/log")
os.chmod("/dev/log", 0o666)
out = open(sys.argv[1], "ab", 0)
while True:
    out.write(log.recv(65536) + b"\\n")' '$sftplog' &
for _ in \$(seq 100); do [ -S /dev/log ] && break; sleep 0.05; done
mount --bind '$sshdir/shadow' /etc/shadow
exec setpriv --reuid=nobody --regid=nogroup --clear-groups '$sshd' -D -e -f '$sshdir/sshd_config'
EOF
  # Port 22 for an sshd that is not root, in the server's namespace alone.
  ip netns exec "$srv" sysctl -qw net.ipv4.ip_unprivileged_port_start=22
  setsid ip netns exec "$srv" unshare -m sh "$sshdir/start.sh" >"$work/sshd.out" 2>&1 &
  echo $! >"$work/sshd.group"
  for attempt in $(seq 50); do
    ip netns exec "$cli" bash -c "exec 3<>/dev/tcp/$server_ip/22" 2>/dev/null && break
    [ "$attempt" -lt 50 ] || { echo "bench: sshd does not listen:" >&2; cat "$work/sshd.out" >&2; exit 1; }
    sleep 0.2
  done
fi
ssh_options="-F /dev/null -i $sshdir/client_key -o IdentitiesOnly=yes -o BatchMode=yes -o UserKnownHostsFile=$sshdir/known_hosts -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes"

# --- one run of each tool; prints its seconds; the server's log counts its commands ---
home=$work/home
# Over SFTP the requests internal-sftp logged, the writes of data aside: they go many at once.
commands() {
  local ftp sftp=0
  ftp=$(grep -c 'FTP command:' "$ftproot/vsftpd.log" || true)
  [ -f "$sftplog" ] && sftp=$(grep -E ': request [0-9]+: ' "$sftplog" | grep -cvE ': request [0-9]+: (sent|write) ' || true)
  echo $((ftp + sftp))
}
timed() {
  : >"$ftproot/vsftpd.log"
  [ -f "$sftplog" ] && : >"$sftplog"
  local start end
  start=$(date +%s.%N)
  if ! ip netns exec "$cli" timeout 600 "$@" >"$work/run.out" 2>&1; then
    echo "bench: failed: $*" >&2
    tail -5 "$work/run.out" >&2
    echo fail
    return
  fi
  end=$(date +%s.%N)
  # vsftpd writes its log as it goes; the last session's lines follow its close.
  sleep 0.3
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", b - a}') $(commands)"
}
morva_run() {  # [--sftp] CONNECTIONS REMOTE_DIR ARGS...
  local server=(MORVA_FTP_HOST="$server_ip" MORVA_FTP_PORT=21 MORVA_FTP_USER=anonymous
    MORVA_FTP_PASSWORD=morva@example.org MORVA_FTP_PASSIVE=true)
  if [ "$1" = --sftp ]; then
    server=(MORVA_FTP_PROTOCOL=sftp MORVA_FTP_HOST="$server_ip" MORVA_FTP_PORT=22 MORVA_FTP_USER=nobody
      MORVA_FTP_HOST_KEY="$host_key" MORVA_FTP_KEY_FILE="$sshdir/client_key")
    shift
  fi
  local c=$1 dir=$2
  shift 2
  mkdir -p "$home"
  timed env -i PATH=/usr/bin:/bin HOME="$home" QT_QPA_PLATFORM=offscreen "${server[@]}" \
    MORVA_FTP_REMOTE_DIR="$dir" MORVA_FTP_CONNECTIONS="$c" MORVA_FTP_TIMEOUT=60 \
    "$morva" --batch "$@"
}
# lftp as it comes (ftp:sync-mode on: one command at a time), the reference of the ratios; and,
# for the re-runs, with its commands sent in packs (sync-mode off), which not every server takes.
lftp_run() {  # SCRIPT [SETTINGS]
  timed lftp -c "set cmd:fail-exit yes; set ftp:passive-mode yes; set net:max-retries 1; ${2:-}
    open -u anonymous,morva@example.org ftp://$server_ip; $1"
}
serverdir() { rm -rf "$ftproot/root/pub/$1"; mkdir -p "$ftproot/root/pub/$1"; chown -R "$account" "$ftproot/root/pub/$1"; }
# OpenSSH's sftp with a batch of commands, and lftp over SFTP as it comes (its ssh with the
# same key and known_hosts).
openssh_run() {  # COMMANDS
  printf '%s\n' "$1" >"$work/sftp.batch"
  timed sftp -q $ssh_options -b "$work/sftp.batch" "nobody@$server_ip"
}
lftp_sftp_run() {  # SCRIPT
  timed lftp -c "set cmd:fail-exit yes; set net:max-retries 1; set sftp:connect-program \"ssh -a -x $ssh_options\";
    open -u nobody, sftp://$server_ip; $1"
}
sftpdir() { rm -rf "$sftproot/$1"; mkdir -p "$sftproot/$1"; chown -R nobody "$sftproot/$1"; }

# Results: lines "ROW TOOL SECONDS COMMANDS FILES" in $work/results.
results=$work/results
: >"$results"
record() { echo "$1|$2|$3|$5" >>"$results"; echo "  $1, $2: $3 s, $4 commands"; }
note() {  # ROW TOOL FILES OUTPUT
  local seconds commands
  read -r seconds commands <<<"$4"
  record "$1" "$2" "$seconds" "${commands:-0}" "${commands:-0} $3"
}

for round in $(seq "$rounds"); do
  echo "bench: round $round of $rounds"
  if wants large; then
    serverdir large
    note "one 64 MiB file" "MORVA" 1 "$(morva_run 1 /pub/large "$work/large/large.bin")"
    serverdir large
    note "one 64 MiB file" "lftp put" 1 "$(lftp_run "cd /pub/large; put $work/large/large.bin")"
    serverdir large
    note "one 64 MiB file" "curl -T" 1 "$(timed curl -sS --ftp-pasv -T "$work/large/large.bin" -u anonymous:morva@example.org "ftp://$server_ip/pub/large/")"
  fi
  if wants small; then
    for c in "${counts[@]}"; do
      row="200 x 10 kB, $c conn."
      serverdir small
      note "$row" "MORVA" 200 "$(morva_run "$c" /pub/small "$work"/small/*.bin)"
      serverdir small
      note "$row" "lftp mput -P $c" 200 "$(lftp_run "cd /pub/small; mput -P $c $work/small/*.bin")"
      if [ "$c" -eq 1 ]; then
        serverdir small
        list=$(cd "$work/small" && ls | paste -sd,)
        note "$row" "curl -T" 200 "$(cd "$work/small" && timed curl -sS --ftp-pasv -T "{$list}" -u anonymous:morva@example.org "ftp://$server_ip/pub/small/")"
      fi
    done
  fi
  if wants site; then
    for c in "${counts[@]}"; do
      rm -rf "$home" "$work/site"
      cp -a "$sitedir" "$work/site"
      one=$(find "$work/site" -type f -name '*.php' | sort | head -1)
      serverdir "morva$c"
      serverdir "lftp$c"
      note "site, first publish, $c conn." "MORVA" "$site_files" "$(morva_run "$c" "/pub/morva$c" --mirror "$work/site")"
      note "site, first publish, $c conn." "lftp mirror -R -P $c" "$site_files" "$(lftp_run "mirror -R -P $c $work/site /pub/lftp$c")"
      note "site, nothing changed, $c conn." "MORVA" "$site_files" "$(morva_run "$c" "/pub/morva$c" --mirror "$work/site")"
      note "site, nothing changed, $c conn." "lftp mirror -R -P $c" "$site_files" "$(lftp_run "mirror -R -P $c $work/site /pub/lftp$c")"
      note "site, nothing changed, $c conn." "  (sync-mode off)" "$site_files" "$(lftp_run "mirror -R -P $c $work/site /pub/lftp$c" "set ftp:sync-mode off;")"
      echo "// changed" >>"$one"
      note "site, one change, $c conn." "MORVA" "$site_files" "$(morva_run "$c" "/pub/morva$c" --mirror "$work/site")"
      note "site, one change, $c conn." "lftp mirror -R -P $c" "$site_files" "$(lftp_run "mirror -R -P $c $work/site /pub/lftp$c")"
      touch "$one"
      note "site, one change, $c conn." "  (sync-mode off)" "$site_files" "$(lftp_run "mirror -R -P $c $work/site /pub/lftp$c" "set ftp:sync-mode off;")"
    done
  fi
  if wants sftp-large; then
    row="SFTP, one 64 MiB file"
    sftpdir large
    note "$row" "MORVA" 1 "$(morva_run --sftp 1 "$sftproot/large" "$work/large/large.bin")"
    sftpdir large
    note "$row" "OpenSSH sftp put" 1 "$(openssh_run "put $work/large/large.bin $sftproot/large/")"
    sftpdir large
    note "$row" "lftp put" 1 "$(lftp_sftp_run "cd $sftproot/large; put $work/large/large.bin")"
  fi
  if wants sftp-small; then
    for c in "${counts[@]}"; do
      row="SFTP, 200 x 10 kB, $c conn."
      sftpdir small
      note "$row" "MORVA" 200 "$(morva_run --sftp "$c" "$sftproot/small" "$work"/small/*.bin)"
      if [ "$c" -eq 1 ]; then
        sftpdir small
        note "$row" "OpenSSH sftp mput" 200 "$(openssh_run "mput $work/small/*.bin $sftproot/small/")"
      fi
      sftpdir small
      note "$row" "lftp mput -P $c" 200 "$(lftp_sftp_run "cd $sftproot/small; mput -P $c $work/small/*.bin")"
    done
  fi
  if wants sftp-site; then
    # OpenSSH's sftp has one connection: it runs once, beside the first count; it has no
    # mirror, and its re-run is put -a, which skips a file whose size is already there.
    openssh=1
    for c in "${counts[@]}"; do
      [ "$c" -gt 1 ] || continue
      rm -rf "$home" "$work/site"
      cp -a "$sitedir" "$work/site"
      sftpdir "morva$c"
      sftpdir "lftp$c"
      note "SFTP, site, first publish, $c conn." "MORVA" "$site_files" "$(morva_run --sftp "$c" "$sftproot/morva$c" --mirror "$work/site")"
      note "SFTP, site, first publish, $c conn." "lftp mirror -R -P $c" "$site_files" "$(lftp_sftp_run "mirror -R -P $c $work/site $sftproot/lftp$c")"
      if [ "$openssh" -eq 1 ]; then
        sftpdir openssh
        note "SFTP, site, first publish, $c conn." "OpenSSH sftp put -r (1 conn.)" "$site_files" "$(openssh_run "put -r $work/site $sftproot/openssh")"
      fi
      note "SFTP, site, nothing changed, $c conn." "MORVA" "$site_files" "$(morva_run --sftp "$c" "$sftproot/morva$c" --mirror "$work/site")"
      note "SFTP, site, nothing changed, $c conn." "lftp mirror -R -P $c" "$site_files" "$(lftp_sftp_run "mirror -R -P $c $work/site $sftproot/lftp$c")"
      if [ "$openssh" -eq 1 ]; then
        # A file already there is an error to put -a, which the leading "-" lets pass.
        note "SFTP, site, nothing changed, $c conn." "OpenSSH sftp put -ar (1 conn.)" "$site_files" "$(openssh_run "-put -ar $work/site $sftproot/openssh")"
        openssh=0
      fi
    done
  fi
done

# --- the table: medians, MORVA's ratio to the reference of its row ---
echo
servers=vsftpd
[ "$sftp_rows" -eq 1 ] && servers="vsftpd (sshd for SFTP)"
echo "Over a ${rtt} ms round trip, $servers, $rounds round(s), medians; the site is WordPress's $site ($site_files files)."
printf '%-38s %-30s %9s %9s %10s %9s\n' "job" "tool" "seconds" "MORVA ×" "commands" "per file"
awk -F'|' '
  { key = $1 SUBSEP $2; if (!(key in seen)) { seen[key] = 1; order[++n] = key } times[key] = times[key] " " $3; cmds[key] = $4 }
  function median(list,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    if (k == 0) return ""
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  END {
    for (i = 1; i <= n; i++) { split(order[i], p, SUBSEP); med[order[i]] = median(times[order[i]]) }
    for (i = 1; i <= n; i++) {
      split(order[i], p, SUBSEP)
      ratio = ""
      if (p[2] == "MORVA") {
        ref = 0
        for (j = 1; j <= n; j++) { split(order[j], q, SUBSEP); if (q[1] == p[1] && q[2] ~ /^lftp/) { ref = med[order[j]]; break } }
        if (p[1] ~ /64 MiB/) for (j = 1; j <= n; j++) { split(order[j], q, SUBSEP); if (q[1] == p[1] && q[2] ~ /^curl/) ref = med[order[j]] }
        if (p[1] ~ /^SFTP/ && p[1] !~ / [2-9] conn\./) for (j = 1; j <= n; j++) { split(order[j], q, SUBSEP); if (q[1] == p[1] && q[2] ~ /^OpenSSH/) ref = med[order[j]] }
        if (ref > 0) ratio = sprintf("%.2f", med[order[i]] / ref)
      }
      split(cmds[order[i]], c, " ")
      printf "%-38s %-30s %9s %9s %10s %9s\n", p[1], p[2], med[order[i]], ratio, c[1], (c[2] > 0 ? sprintf("%.1f", c[1] / c[2]) : "")
    }
  }' "$results"
echo "MORVA × is the ratio to lftp as it comes (sync-mode on) in the same row (to curl for the"
echo "large file); the commands are"
echo "those vsftpd logged for the last round's run, logins included, per file of the job."
if [ "$sftp_rows" -eq 1 ]; then
  echo "In the SFTP rows (sshd, internal-sftp) MORVA × is the ratio to OpenSSH's sftp for the large"
  echo "file and at 1 connection, to lftp's sftp:// at more; the commands are the SFTP requests"
  echo "sshd logged for the last round's run, the writes of data aside (many go at once), per file."
fi
