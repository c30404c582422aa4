#!/usr/bin/env bash
# The physical truth for responsiveness figures: 50 Mbit/s links whose tbf queue (5, 50 or
# 200 ms of buffer) reno fills, with no delay line in front (a delay line would keep the queue
# from filling). On each bed bench/link_run makes one velomet_run_ex (5 connections, loaded
# latency on, a fixed phase) against the fake service while the client's namespace pings the
# service every 0.1 s and samples the load connections' TCP_INFO with `ss -ti` every 0.2 s.
# Prints per bed: ICMP under load (median, mean), velomet's idle and loaded latency, the
# library's grade of both increases, 60000 / ICMP RTT and its class, and the kernel's RTT
# figures of the load connections (what a self probe reads). Each run is made twice: as above,
# and with the responsiveness option on (min 4 s, max --seconds, the stop rule deciding), whose
# RPM, foreign and loaded RPM, class, grade and confidence are set against ICMP under the same
# load. docs/benchmarks.md ("Responsiveness beds") explains the figures. Root only; not part of
# the tests or CI.
#
# usage: bench/responsiveness_beds.sh [--build DIR] [--runs N] [--seconds N]
#                                     [--bottleneck router|sender] [--only q5,q50,q200]
#
# Traffic stays inside the namespaces made here (vlr-*): they have no route but their own /24,
# and the client reaches the fake (on 127.0.0.1 only) through NAT rules for its port alone.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-link
runs=3
secs=10
bottleneck=router
only=
diag=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    --bottleneck) bottleneck=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --diagnose) diag=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--runs N] [--seconds N] [--bottleneck router|sender]" \
         "[--only q5,q50,q200] [--diagnose DIR]" >&2
       exit 2 ;;
  esac
done

# name | queue (ms of buffer at 50 Mbit/s)
beds="q5|5
q50|50
q200|200"
RATE=50
BURST=16kb

who=responsiveness_beds.sh
NS_C=vlr-client
NS_S=vlr-service
NS_L=vlr-link
ADDR_S=10.202.0.1
ADDR_C=10.202.0.2
DEV_C=vrc0 DEV_C_PEER=vrc1 DEV_S=vrs0 DEV_S_PEER=vrs1
NFT_TABLE=vlr
case $bottleneck in
  router) BN_NS=$NS_L BN_DEV=vrc1 ;;  # the link's port towards the client, as a router's queue
  sender) BN_NS=$NS_S BN_DEV=vrs0 ;;  # the service's own egress (TCP small queues keep it short)
  *) echo "responsiveness_beds.sh: --bottleneck is router or sender" >&2; exit 2 ;;
esac

[ "$(id -u)" = 0 ] || { echo "responsiveness_beds.sh: needs root" >&2; exit 1; }
# shellcheck source=bench/netns_lib.sh
. "$here/bench/netns_lib.sh"
need=()
command -v ip >/dev/null || need+=(iproute2)
command -v ss >/dev/null || need+=(iproute2)
command -v nft >/dev/null || need+=(nftables)
command -v ping >/dev/null || need+=(iputils-ping)
command -v python3 >/dev/null || need+=(python3)
[ -z "$diag" ] || command -v tcpdump >/dev/null || need+=(tcpdump)
need_packages "${need[@]}"

build_bench "$build" bench_link_run bench_responsiveness_grade velomet-fake-service
driver=$build/bench/link_run
grade=$build/bench/responsiveness_grade
fake=$build/tests/support/velomet-fake-service

work=$(mktemp -d /tmp/velomet-rpm-beds.XXXXXX)
trap cleanup EXIT
trap 'exit 130' INT TERM

# One bed: the peers of the veths joined by a bridge in the link namespace.
build_link() {
  local queue_ms=$1
  netns_veths
  in_ns $NS_L ip link add vrbr type bridge
  in_ns $NS_L ip link set vrc1 master vrbr
  in_ns $NS_L ip link set vrs1 master vrbr
  for dev in vrbr vrc1 vrs1; do in_ns $NS_L ip link set "$dev" up; done
  netns_shape $RATE "$queue_ms" $BURST reno
}

# --diagnose: around each run with the option on, the bottleneck's qdisc counters, the TCP
# counters of the client's and the service's namespaces (nstat, absolute, history untouched),
# and the headers of the client's packets to the fake (tcpdump); bench/rpm_probe_wire.py sets
# each probe's libcurl timings beside its packets and its socket's counters.
diag_begin() {
  local out=$1 ns
  in_ns $BN_NS tc -s qdisc show dev $BN_DEV >"$out.tc0"
  for ns in $NS_C $NS_S; do NSTAT_HISTORY=$work/nstat.$ns in_ns "$ns" nstat -asz >"$out.nstat0.$ns"; done
  ip netns exec $NS_C timeout $((secs + 40)) tcpdump -i $DEV_C -s 96 -U -n -w "$out.pcap" \
    "tcp port $port or icmp" 2>/dev/null &
  tcpdump_pid=$!
  pids+=("$tcpdump_pid")
  sleep 0.5
}
diag_end() {
  local out=$1 tag=$2 ns
  kill -INT "$tcpdump_pid" 2>/dev/null || true
  wait "$tcpdump_pid" 2>/dev/null || true
  in_ns $BN_NS tc -s qdisc show dev $BN_DEV >"$out.tc1"
  for ns in $NS_C $NS_S; do NSTAT_HISTORY=$work/nstat.$ns in_ns "$ns" nstat -asz >"$out.nstat1.$ns"; done
  mkdir -p "$diag"
  tcpdump -tt -n -r "$out.pcap" 2>/dev/null >"$out.wire" || true
  python3 "$here/bench/rpm_probe_wire.py" "$out" "$NS_C" "$NS_S" >"$diag/$tag.txt" || true
  cp "$out.probes" "$out.tc0" "$out.tc1" "$out.json" "$out.wire" "$out.ping" "$diag/" 2>/dev/null || true
  cat "$diag/$tag.txt" >&2
}

machine="bottleneck $bottleneck, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r)"
results=$work/results.tsv
: >"$results"
for bed in $beds; do
  name=${bed%|*}
  queue=${bed#*|}
  if [ -n "$only" ] && ! echo ",$only," | grep -q ",$name,"; then continue; fi
  echo "responsiveness_beds.sh: $name: tbf ${RATE}mbit, ${queue} ms buffer, reno" >&2
  build_link "$queue"
  start_fake 1800 1500
  in_ns $NS_C ping -n -q -i 0.2 -c 10 $ADDR_S >"$work/$name.idle" 2>&1 || true
  for r in $(seq "$runs"); do
   for mode in plain rpm; do
    out=$work/$name.$r
    phase=(--min "$secs" --max "$secs")
    if [ "$mode" = rpm ]; then
      out=$work/$name.$r.rpm
      phase=(--min 4 --max "$secs" --responsiveness 1)
      if [ -n "$diag" ]; then
        phase+=(--probe-trace "$out.probes")
        diag_begin "$out"
      fi
    fi
    ip netns exec $NS_C timeout $((secs + 40)) ping -n -D -i 0.1 -w $((secs + 35)) $ADDR_S \
      >"$out.ping" 2>&1 &
    ping_pid=$!
    pids+=($ping_pid)
    # TCP_INFO of the client's connections to the fake, as the self probe would read it.
    (
      end=$((SECONDS + secs + 40))
      while [ $SECONDS -lt $end ]; do
        echo "T $(date +%s.%N)"
        ip netns exec $NS_C timeout 2 ss -tinH state established "( dport = :$port )" || true
        sleep 0.2
      done
    ) >"$out.ss" 2>/dev/null &
    ss_pid=$!
    pids+=($ss_pid)
    sleep 0.5
    rc=0
    ip netns exec $NS_C timeout $((secs + 30)) "$driver" --service "127.0.0.1:$port" --ca "$ca" \
      "${phase[@]}" >"$out.json" 2>"$out.err" || rc=$?
    kill -INT "$ping_pid" 2>/dev/null || true
    wait "$ping_pid" 2>/dev/null || true
    kill -TERM "$ss_pid" 2>/dev/null || true
    wait "$ss_pid" 2>/dev/null || true
    [ "$mode" = rpm ] && [ -n "$diag" ] && diag_end "$out" "$name.$r"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$queue" "$r" "$rc" "$out" "$mode" >>"$results"
    [ "$rc" = 0 ] || { echo "responsiveness_beds.sh: $name run $r ($mode) failed (rc $rc)" >&2; cat "$out.err" >&2; }
   done
  done
  cp "$work/$name.idle" "$work/$name.idle.keep"
done
stop_all

python3 - "$results" "$machine" "$grade" "$work" <<'PY'
import json, re, statistics, subprocess, sys

rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
grade_tool, work = sys.argv[3], sys.argv[4]

def lib(kind, value):  # the library's class or grade of a figure
    out = subprocess.run([grade_tool, kind, f"{value:.3f}"], capture_output=True, text=True,
                         timeout=10).stdout.split()
    return out[2] if out else "?"

def icmp(path, lo=None, hi=None):
    out = []
    for line in open(path, errors="replace"):
        m = re.search(r"^\[([0-9.]+)\].*time=([0-9.]+) ms", line)
        if m and lo is not None and lo <= float(m.group(1)) <= hi:
            out.append(float(m.group(2)))
        m = re.search(r"= ([0-9.]+)/([0-9.]+)/", line)  # -q summary: min/avg/max/mdev
        if m and lo is None:
            out.append(float(m.group(2)))
    return out

def ss_samples(path, lo, hi):
    """rtt (tcpi_rtt) and rcv_rtt of the load connections (over 1 MB received) in the phase."""
    rtt, rcv, t = [], [], None
    for line in open(path, errors="replace"):
        if line.startswith("T "):
            t = float(line.split()[1])
            continue
        if t is None or not (lo + 1.0 <= t <= hi):  # past the first second's slow start
            continue
        m = re.search(r"bytes_received:([0-9]+)", line)
        if not m or int(m.group(1)) < 1_000_000:
            continue
        m = re.search(r"\brtt:([0-9.]+)/", line)
        if m:
            rtt.append(float(m.group(1)))
        m = re.search(r"rcv_rtt:([0-9.]+)", line)
        if m:
            rcv.append(float(m.group(1)))
    return rtt, rcv

def med(v):
    return statistics.median(v) if v else float("nan")

def mean(v):
    return statistics.fmean(v) if v else float("nan")

print(f"# {sys.argv[2]}")
cols = ("bed", "run", "mbps", "icmp_idle", "icmp_med", "icmp_mean", "n", "vm_idle", "vm_loaded",
        "vm_incr", "vm_grade", "icmp_incr", "icmp_grade", "rpm_icmp", "class", "tcpi_rtt",
        "tcpi_rcv_rtt", "ss_n")
print("\t".join(cols))
per_bed = {}
rpm_rows = []
for name, queue, run, rc, out, mode in rows:
    try:
        doc = json.loads(open(out + ".json").read().strip().splitlines()[-1])
    except Exception:
        print(f"{name}\t{run}\tfailed (rc {rc})")
        continue
    m = re.search(r"wall_end=([0-9.]+)", open(out + ".err").read())
    end = float(m.group(1)) if m else 0.0
    lo = end - doc["download_ms"] / 1000.0
    load = icmp(out + ".ping", lo, end)
    idle = icmp(f"{work}/{name}.idle.keep")
    idle_ms = idle[0] if idle else float("nan")
    rtt, rcv = ss_samples(out + ".ss", lo, end)
    vi, vl = doc["ping_ms"], doc.get("loaded_ping_ms", float("nan"))
    im = med(load)
    if mode == "rpm":
        rpm_rows.append((name, run, doc, im, im - idle_ms, len(load)))
        continue
    row = (name, run, f"{doc['download_mbps']:.2f}", f"{idle_ms:.2f}", f"{im:.1f}",
           f"{mean(load):.1f}", len(load), f"{vi:.2f}", f"{vl:.1f}", f"{vl - vi:+.1f}",
           lib("grade", vl - vi), f"{im - idle_ms:+.1f}", lib("grade", im - idle_ms),
           f"{60000 / im:.0f}", lib("rpm", 60000 / im), f"{med(rtt):.1f}", f"{med(rcv):.1f}",
           len(rtt))
    print("\t".join(str(x) for x in row))
    per_bed.setdefault(name, []).append((im, mean(load), vl - vi, im - idle_ms, med(rtt),
                                         med(rcv), vl))

print()
print("# per bed: median of the runs")
print("bed\truns\ticmp_med\ticmp_mean\tvm_loaded\tvm_incr\tvm_grade\ticmp_incr\ticmp_grade"
      "\trpm_icmp\tclass\ttcpi_rtt\trpm_tcpi\ttcpi_rcv_rtt\trpm_rcv")
for name, v in per_bed.items():
    m = lambda k: statistics.median(x[k] for x in v)
    print("\t".join(str(x) for x in (
        name, len(v), f"{m(0):.1f}", f"{m(1):.1f}", f"{m(6):.1f}", f"{m(2):+.1f}",
        lib("grade", m(2)), f"{m(3):+.1f}", lib("grade", m(3)), f"{60000 / m(0):.0f}",
        lib("rpm", 60000 / m(0)), f"{m(4):.1f}", f"{60000 / m(4):.0f}", f"{m(5):.1f}",
        f"{60000 / m(5):.0f}")))

print()
print("# responsiveness on: against ICMP under the same load (err: the RPM over 60000 / ICMP - 1)")
print("bed\trun\tdownload_s\tstop\tprobes\trpm_icmp\tloaded\terr\tforeign\terr\trpm"
      "\tclass\ticmp_class\tgrade\ticmp_grade\tconfidence\tself_ms\ttcp_ms\ttls_ms\thttp_ms")
for name, run, doc, im, incr, n in rpm_rows:
    truth = 60000 / im
    if "responsiveness_rpm" not in doc:
        print(f"{name}\t{run}\tno RPM measured")
        continue
    g = lambda k: doc[k]
    print("\t".join(str(x) for x in (
        name, run, f"{doc['download_ms'] / 1000:.1f}", doc["stop"], g("responsiveness_probes"),
        f"{truth:.0f}", f"{g('responsiveness_loaded_rpm'):.0f}",
        f"{g('responsiveness_loaded_rpm') / truth - 1:+.1%}",
        f"{g('responsiveness_foreign_rpm'):.0f}",
        f"{g('responsiveness_foreign_rpm') / truth - 1:+.1%}", f"{g('responsiveness_rpm'):.0f}",
        g("responsiveness_class"), lib("rpm", truth), doc.get("bufferbloat_grade", "-"),
        lib("grade", incr), g("responsiveness_confidence"),
        f"{g('responsiveness_self_ms'):.1f}", f"{g('responsiveness_tcp_ms'):.1f}",
        f"{g('responsiveness_tls_ms'):.1f}", f"{g('responsiveness_http_ms'):.1f}")))
PY
