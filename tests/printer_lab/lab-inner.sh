#!/usr/bin/env bash
# The inside of the printer lab, run by run-in-lab.sh in a fresh network
# namespace and a private mount namespace. Ports are fixed because the
# namespace is new for every run, so nothing else can hold them.
#
# Exports for the command:
#   DBUS_SYSTEM_BUS_ADDRESS       the lab's own system bus (avahi-daemon on it)
#   TOLVASKE_LAB_PDF_URI          takes PDF, PWG raster and URF; duplex, colour
#   TOLVASKE_LAB_RASTER_URI       takes only PWG raster and URF
#   TOLVASKE_LAB_PS_URI           takes only PostScript
#   TOLVASKE_LAB_FAIL_URI         its print command fails: jobs end aborted
#   TOLVASKE_LAB_SLOW_URI         its print command takes 4 s (a cancelled job ends then)
#   TOLVASKE_LAB_KEEP_URI         like the PDF printer, and keeps each document as
#                                 <jobs>/keep/job-<id>.pdf (not announced)
#   TOLVASKE_LAB_HOLD_URI         takes PDF; keeps documents like the keep printer; each job
#                                 stays processing until a file "job-<id>" or "all" appears
#                                 in TOLVASKE_LAB_HOLD_RELEASE (not announced)
#   TOLVASKE_LAB_SILENT_URI       accepts connections and never answers
#   TOLVASKE_LAB_REFUSED_URI      nothing listens there
#   TOLVASKE_LAB_JOBS             <dir>/<printer>/job-<id>.env: the IPP_* environment
#                                 each print command saw; job-<id>.doc: size and magic
#   TOLVASKE_LAB_PDF              a three-page PDF
#   TOLVASKE_LAB_GHOST_NAME       announced with crafted TXT, pointing at a closed port
#   TOLVASKE_LAB_QUIET_NAME       announced with crafted TXT, pointing at the silent peer
#   TOLVASKE_LAB_ALIAS_NAME       a second announcement of the PDF printer ("rp=///ipp/print")
set -uo pipefail

work=$1
shift

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap stop_all EXIT

fail() {
  echo "printer lab: $*" >&2
  for log in "$work"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}

# Waits up to ~5 s for a condition given as a command.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 1 100); do
    "$@" && return 0
    sleep 0.05
  done
  fail "timed out waiting for $what"
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# avahi-daemon keeps its pid file and socket here; a private tmpfs keeps the
# host's own daemon (if any) apart from ours.
mkdir -p /run/avahi-daemon
mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon || fail "cannot mount a tmpfs on /run/avahi-daemon"

bus="$work/system_bus_socket"
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/dbus.log" 2>&1 &
pids+=($!)
wait_for "the lab's system bus" test -S "$bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus"

cat >"$work/avahi.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits >"$work/avahi.log" 2>&1 &
pids+=($!)
wait_for "avahi-daemon" grep -q "Server startup complete" "$work/avahi.log"

# Three-page test document.
gs -q -sDEVICE=pdfwrite -o "$work/three.pdf" \
  -c '/Helvetica findfont 24 scalefont setfont 3 { 72 700 moveto (page) show showpage } repeat' ||
  fail "ghostscript could not make the test PDF"

jobs_dir="$work/jobs"
mkdir -p "$jobs_dir"

# A print command that records what the printer handed it, then ends with
# the given shell code (exit 0, exit 1, sleep ...). With "keep" it also keeps
# a copy of the document.
make_command() {
  local name=$1 tail=$2 keep=${3:-}
  local copy=""
  [ "$keep" = keep ] && copy='cp "$1" "$out.pdf.tmp" && mv "$out.pdf.tmp" "$out.pdf"'
  mkdir -p "$jobs_dir/$name"
  cat >"$work/$name.sh" <<EOF
#!/bin/sh
out="$jobs_dir/$name/job-\$IPP_JOB_ID"
$copy
env | grep -E '^(IPP_|CONTENT_TYPE=)' | sort >"\$out.env.tmp" && mv "\$out.env.tmp" "\$out.env"
{ wc -c <"\$1"; head -c 4 "\$1"; echo; } >"\$out.doc.tmp" && mv "\$out.doc.tmp" "\$out.doc"
$tail
EOF
  chmod 0755 "$work/$name.sh"
}

start_printer() {
  local name=$1 port=$2 title=$3
  shift 3
  mkdir -p "$work/spool-$name"
  ippeveprinter -p "$port" -n localhost -d "$work/spool-$name" "$@" -c "$work/$name.sh" "$title" \
    >"$work/printer-$name.log" 2>&1 &
  pids+=($!)
}

make_command pdf "exit 0"
make_command raster "exit 0"
make_command ps "exit 0"
make_command fail "exit 1"
make_command slow "sleep 4"
make_command keep "exit 0" keep
hold_release="$work/release-hold"
mkdir -p "$hold_release"
make_command hold "while [ ! -e '$hold_release/all' ] && [ ! -e '$hold_release/job-'\$IPP_JOB_ID ]; do sleep 0.1; done" keep

start_printer pdf 8631 "Lab PDF" -f application/pdf,image/pwg-raster,image/urf -2 -s 10,10
start_printer raster 8632 "Lab Raster"
start_printer ps 8633 "Lab PostScript" -f application/postscript
start_printer fail 8634 "Lab Failing" -f application/pdf
start_printer slow 8635 "Lab Slow" -f application/pdf
# Not announced ("-r off"): the discovery tests see the printers above only.
start_printer keep 8636 "Lab Keep" -r off -f application/pdf,image/pwg-raster,image/urf -2 -s 10,10
start_printer hold 8637 "Lab Hold" -r off -f application/pdf

# A peer that accepts connections and never answers.
perl -MIO::Socket::INET -e '
  my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 8640, Listen => 64, ReuseAddr => 1)
    or die "listen: $!";
  my @held;
  while (1) { my $c = $s->accept; push @held, $c if $c; }' >"$work/silent.log" 2>&1 &
pids+=($!)

for port in 8631 8632 8633 8634 8635 8636 8637 8640; do
  wait_for "port $port" port_open "$port"
done

# Crafted announcements.
publish() {
  local log=$1
  shift
  avahi-publish -s "$@" >"$work/$log.log" 2>&1 &
  pids+=($!)
}
publish ghost "Lab Ghost" _ipp._tcp 8641 "rp=/ghost" "ty=Crafted"
publish quiet "lab quiet" _ipp._tcp 8640 "rp="
publish alias "Lab PDF Alias" _ipp._tcp 8631 "rp=///ipp/print"

# True once avahi lists every lab service.
all_announced() {
  local listing title
  listing=$(avahi-browse -tp _ipp._tcp 2>/dev/null)
  for title in "Lab PDF" "Lab Raster" "Lab PostScript" "Lab Failing" "Lab Slow" \
    "Lab Ghost" "lab quiet" "Lab PDF Alias"; do
    grep -qF ";${title// /\\032};" <<<"$listing" || return 1
  done
}
wait_for "the printers' announcements" all_announced

export TOLVASKE_LAB_PDF_URI=http://127.0.0.1:8631/ipp/print
export TOLVASKE_LAB_RASTER_URI=http://127.0.0.1:8632/ipp/print
export TOLVASKE_LAB_PS_URI=http://127.0.0.1:8633/ipp/print
export TOLVASKE_LAB_FAIL_URI=http://127.0.0.1:8634/ipp/print
export TOLVASKE_LAB_SLOW_URI=http://127.0.0.1:8635/ipp/print
export TOLVASKE_LAB_KEEP_URI=http://127.0.0.1:8636/ipp/print
export TOLVASKE_LAB_HOLD_URI=http://127.0.0.1:8637/ipp/print
export TOLVASKE_LAB_HOLD_RELEASE="$hold_release"
export TOLVASKE_LAB_SILENT_URI=http://127.0.0.1:8640/ipp/print
export TOLVASKE_LAB_REFUSED_URI=http://127.0.0.1:8641/ipp/print
export TOLVASKE_LAB_JOBS="$jobs_dir"
export TOLVASKE_LAB_PDF="$work/three.pdf"
export TOLVASKE_LAB_GHOST_NAME="Lab Ghost._ipp._tcp.local."
export TOLVASKE_LAB_QUIET_NAME="lab quiet._ipp._tcp.local."
export TOLVASKE_LAB_ALIAS_NAME="Lab PDF Alias._ipp._tcp.local."

"$@"
