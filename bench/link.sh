#!/usr/bin/env bash
# Benchmarks velomet_run_ex over a shaped link between network namespaces on this machine:
# the fake service in one namespace, the client (bench/link_run) in another, a tbf bottleneck
# and, for delay, a VDE wirefilter in a third namespace that carries the link. ICMP ping runs
# alongside every measurement. The bottleneck sits on the service's own egress (--bottleneck
# sender, the default) or on the link namespace's port towards the client (--bottleneck router),
# as a router's queue would: TCP small queues keep the sender's own qdisc short, so only the
# router form lets a deep queue fill. The download targets are the fake's own (--server fake, the
# default) or five nginx in the service namespace (--server nginx: Debian's nginx-light, one
# process per target as bench/nginx_loopback.sh runs them, HTTP/1.1 only or, with --h2, HTTP/2
# offered by ALPN as well), the fake then giving only the API answer. Prints a table; docs/benchmarks.md ("Shaped link")
# explains the figures. Root only; not part of the tests or CI.
#
# usage: bench/link.sh [--build DIR] [--runs N] [--min N] [--max N] [--only NAME,...]
#                      [--bottleneck sender|router] [--trace DIR] [--iperf] [--list]
#                      [--threads N] [--pipelining 0|1] [--env NAME=VALUE]...
#                      [--server fake|nginx] [--h2] [--src DIR]
#
# --trace DIR keeps each run's trace of received bytes there (NAME.RUN.trace) for
# bench/stop_replay, with what the bottleneck sent every 0.1 s (NAME.RUN.tc); --iperf runs iperf3 -P 5 (as many flows as the client's transfers) over
# the same link right after each run, for the client's rate against a plain TCP receiver.
# --threads N passes the options' worker threads to link_run (builds without them refuse it),
# --pipelining 0|1 turns the engine's ranges asked ahead on HTTP/1.1 off or on (its default
# otherwise; builds without it refuse 1);
# --env sets a variable for link_run alone (an engine's internal switch, say). With nginx, each
# run's requests (protocol, status) are counted from nginx's access logs (those logged while it
# ran: a request cut at the end is logged when its connection closes), and the client's
# connections to nginx are counted once in mid-phase (ss, min/2 + 1.5 s after link_run starts).
# --src DIR builds link_run and the fake from another checkout (an engine branch, say) into
# --build's directory, with this checkout's scripts.
#
# Traffic stays inside the namespaces made here: they have no route but their own /24, and the
# client reaches the fake and nginx (which serve on 127.0.0.1 only, with certificates for
# 127.0.0.1) through NAT rules that match their ports alone.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-link
runs=3
min_s=5
max_s=15
only=
list=0
bottleneck=sender
trace_dir=
iperf=0
threads=
pipelining=
envs=()
server=fake
h2=0
src=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --min) min_s=$2; shift 2 ;;
    --max) max_s=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --list) list=1; shift ;;
    --bottleneck) bottleneck=$2; shift 2 ;;
    --trace) trace_dir=$2; shift 2 ;;
    --iperf) iperf=1; shift ;;
    --threads) threads=$2; shift 2 ;;
    --pipelining) pipelining=$2; shift 2 ;;
    --env) envs+=("$2"); shift 2 ;;
    --server) server=$2; shift 2 ;;
    --h2) h2=1; shift ;;
    --src) src=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--runs N] [--min N] [--max N] [--only NAME,...]" \
         "[--bottleneck sender|router] [--trace DIR] [--iperf] [--list] [--threads N]" \
         "[--pipelining 0|1] [--env NAME=VALUE]... [--server fake|nginx] [--h2] [--src DIR]" >&2
       exit 2 ;;
  esac
done

# name | tbf rate (Mbit/s) | queue (ms at that rate) | tbf burst | congestion control of the
# service | one-way delay (ms, both directions) | min,max seconds (empty: --min/--max) |
# rate step: S:RATE sets the tbf rate to RATE Mbit/s S seconds after the client starts
scenarios="
r200-bbr|200|20|32kb|bbr|20|
r200-reno|200|20|32kb|reno|20|
r400-bbr|400|10|64kb|bbr|5|
r400-reno|400|10|64kb|reno|5|
g1-bbr|1000|10|128kb|bbr|0|
g1-reno|1000|10|128kb|reno|0|
r200-reno-rtt200|200|20|32kb|reno|100|
r200-bbr-rtt200|200|20|32kb|bbr|100|
r200-bbr-10s|200|20|32kb|bbr|20|10,10
r200-bbr-def|200|20|32kb|bbr|20|5,30
r200-bbr-rtt200-10s|200|20|32kb|bbr|100|10,10
r200-bbr-rtt200-def|200|20|32kb|bbr|100|5,30
r200-reno-10s|200|20|32kb|reno|20|10,10
g1-bbr-10s|1000|10|128kb|bbr|0|10,10
g1-reno-10s|1000|10|128kb|reno|0|10,10
step100-200-reno|100|20|32kb|reno|20||1.5:200
g1-q100-reno|1000|100|128kb|reno|0|
q200-reno|50|200|16kb|reno|0|
q200-reno-15s|50|200|16kb|reno|0|15,15
q5-reno|50|5|16kb|reno|0|
q200-reno-d40|50|200|16kb|reno|20|
q200-reno-d40-15s|50|200|16kb|reno|20|15,15
q5-reno-d40|50|5|16kb|reno|20|
"
case $bottleneck in
  sender) BN_NS=vlk-service BN_DEV=s0 ;;
  router) BN_NS=vlk-link BN_DEV=c1 ;;
  *) echo "link.sh: --bottleneck is sender or router" >&2; exit 2 ;;
esac
case $server in
  fake|nginx) ;;
  *) echo "link.sh: --server is fake or nginx" >&2; exit 2 ;;
esac
[ "$h2" = 0 ] || [ "$server" = nginx ] || { echo "link.sh: --h2 needs --server nginx" >&2; exit 2; }
if [ "$list" = 1 ]; then
  echo "$scenarios" | sed '/^$/d'
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "link.sh: needs root (network namespaces, tc)" >&2; exit 1; }

who=link.sh
# shellcheck source=bench/netns_lib.sh
. "$here/bench/netns_lib.sh"

# Installs only what is missing, from Debian's archive.
need=()
command -v ip >/dev/null || need+=(iproute2)
command -v tc >/dev/null || need+=(iproute2)
command -v nft >/dev/null || need+=(nftables)
command -v ping >/dev/null || need+=(iputils-ping)
command -v vde_switch >/dev/null || need+=(vde-switch)
command -v wirefilter >/dev/null || need+=(vde-wirefilter)
command -v python3 >/dev/null || need+=(python3)
[ "$iperf" = 0 ] || command -v iperf3 >/dev/null || need+=(iperf3)
command -v cmake >/dev/null || need+=(cmake)
if [ "$server" = nginx ]; then
  command -v nginx >/dev/null || need+=(nginx-light)
  command -v openssl >/dev/null || need+=(openssl)
fi
need_packages "${need[@]}"

build_bench "$build" bench_link_run velomet-fake-service
driver=$build/bench/link_run
fake=$build/tests/support/velomet-fake-service

NS_C=vlk-client
NS_S=vlk-service
NS_L=vlk-link
ADDR_S=10.201.0.1
ADDR_C=10.201.0.2
DEV_C=c0 DEV_C_PEER=c1 DEV_S=s0 DEV_S_PEER=s1
NFT_TABLE=vlk
work=$(mktemp -d /tmp/velomet-link.XXXXXX)
trap cleanup EXIT
trap 'exit 130' INT TERM

# --server nginx: a CA of this run and the file nginx serves, made once; one nginx per target,
# started afresh in each scenario's service namespace on these ports (nothing else listens there).
NGINX_PORTS=(8441 8442 8443 8444 8445)
if [ "$server" = nginx ]; then
  chmod 755 "$work"  # nginx's workers read the files as another user
  make_pki "$work/pki"
  make_www "$work/www"
  for i in 0 1 2 3 4; do
    nginx_conf "$work/nginx$i" "${NGINX_PORTS[$i]}" "$work/pki" "$work/www" "$h2" \
      "$work/nginx$i/access.log"
  done
fi

# start_nginx LIMIT_S: the five nginx in the service namespace (ended after LIMIT_S), until each
# listens, and the NAT for their ports; the fake's target list names them (start_fake's
# arguments) and $ca becomes both CAs, the fake's for the API and this run's for nginx.
start_nginx() {
  local limit_s=$1 i nd
  for i in 0 1 2 3 4; do
    nd=$work/nginx$i
    : >"$nd/access.log"
    ip netns exec $NS_S timeout "$limit_s" nginx -p "$nd" -e "$nd/error.log" -c "$nd/nginx.conf" \
      >"$nd/out" 2>&1 &
    pids+=($!)
  done
  for i in 0 1 2 3 4; do
    in_ns $NS_S bash -c 'for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null &&
      exit 0; sleep 0.1; done; exit 1' sh "${NGINX_PORTS[$i]}" ||
      { echo "link.sh: nginx $i did not start" >&2; cat "$work/nginx$i/out" "$work/nginx$i/error.log" >&2; return 1; }
  done
  nat_ports "${NGINX_PORTS[@]}"
}
nginx_targets() {  # the fake's --targets-at list
  local i out=
  for i in 0 1 2 3 4; do out+="${out:+,}127.0.0.1:${NGINX_PORTS[$i]}"; done
  echo "$out"
}

# Builds the namespaces for one scenario: veth c0 (client) and s0 (service), their peers joined
# in the link namespace either by one bridge (no delay) or through a VDE hub and a wirefilter.
build_link() {
  local rate=$1 queue_ms=$2 burst=$3 cc=$4 delay=$5
  netns_veths
  if [ "$delay" = 0 ]; then
    in_ns $NS_L ip link add br0 type bridge
    in_ns $NS_L ip link set c1 master br0
    in_ns $NS_L ip link set s1 master br0
    in_ns $NS_L ip link set br0 up
  else
    # c1 -- brc -- tapa = VDE hub = wirefilter = tapb -- brs -- s1
    in_ns $NS_L ip tuntap add tapa mode tap
    in_ns $NS_L ip tuntap add tapb mode tap
    in_ns $NS_L ip link add brc type bridge
    in_ns $NS_L ip link add brs type bridge
    in_ns $NS_L ip link set c1 master brc
    in_ns $NS_L ip link set tapa master brc
    in_ns $NS_L ip link set s1 master brs
    in_ns $NS_L ip link set tapb master brs
    for dev in tapa tapb brc brs; do in_ns $NS_L ip link set "$dev" up; done
    local vde=$work/vde
    mkdir -p "$vde"
    # Each reads a pipe from sleep, so each also ends by itself within the hour.
    ip netns exec $NS_L setsid sh -c 'echo $$ >"$1/sw.pgid"; sleep 3600 |
      vde_switch --hub --tap tapa --sock "$1/sw"' sh "$vde" </dev/null >"$vde/sw.log" 2>&1 &
    wait_file "$vde/sw.pgid" && groups+=("$(cat "$vde/sw.pgid")")
    wait_file "$vde/sw/ctl" || { echo "link.sh: vde_switch did not start" >&2; cat "$vde/sw.log" >&2; return 1; }
    ip netns exec $NS_L setsid sh -c 'echo $$ >"$1/wf.pgid"; sleep 3600 |
      wirefilter -v "$1/sw:tap://tapb" -d "$2"' sh "$vde" "$delay" </dev/null >"$vde/wf.log" 2>&1 &
    wait_file "$vde/wf.pgid" && groups+=("$(cat "$vde/wf.pgid")")
  fi
  for dev in c1 s1; do in_ns $NS_L ip link set "$dev" up; done
  netns_shape "$rate" "$queue_ms" "$burst" "$cc"
}

wait_file() {
  local i
  for i in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.05; done
  return 1
}

qdisc_sent() {  # bytes, packets, drops of the bottleneck
  in_ns $BN_NS tc -s qdisc show dev $BN_DEV |
    sed -n 's/.*Sent \([0-9]*\) bytes \([0-9]*\) pkt (dropped \([0-9]*\).*/\1 \2 \3/p' | head -1
}

results=$work/results.tsv
: >"$results"
machine="bottleneck $bottleneck, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg),"
machine+=" kernel $(uname -r), built from $(git -C "${src:-$here}" rev-parse --short HEAD 2>/dev/null || echo '?')"
[ -z "$threads" ] || machine+=", threads $threads"
[ -z "$pipelining" ] || machine+=", pipelining $pipelining"
[ ${#envs[@]} -eq 0 ] || machine+=", env ${envs[*]}"
[ "$server" = fake ] || machine+=", targets on nginx $(nginx -v 2>&1 | sed 's/.*nginx\///')$([ "$h2" = 1 ] && echo ' (h2 and http/1.1)' || echo ' (http/1.1 only)')"

echo "$scenarios" | sed '/^$/d' >"$work/scenarios"
while IFS='|' read -r name rate queue burst cc delay secs step; do
  if [ -n "$only" ] && ! echo ",$only," | grep -q ",$name,"; then continue; fi
  echo "link.sh: $name: tbf ${rate}mbit queue ${queue}ms burst $burst, $cc, one-way delay ${delay}ms" >&2
  build_link "$rate" "$queue" "$burst" "$cc" "$delay"
  if [ "$server" = nginx ]; then
    start_nginx 3000
    start_fake 3000 2400 --targets 5 --targets-at "$(nginx_targets)"
    cat "$ca" "$work/pki/ca.pem" >"$work/bundle.pem"
    ca=$work/bundle.pem
  else
    start_fake 3000 2400
  fi
  # The path's round trip before any load, for reference.
  in_ns $NS_C ping -n -q -i 0.2 -c 10 $ADDR_S >"$work/$name.idle" 2>&1 || true
  lo_s=$min_s
  hi_s=$max_s
  [ -z "$secs" ] || { lo_s=${secs%,*}; hi_s=${secs#*,}; }
  for r in $(seq "$runs"); do
    out=$work/$name.$r
    ip netns exec $NS_C timeout $((hi_s + 40)) ping -n -D -i 0.2 -w $((hi_s + 35)) $ADDR_S \
      >"$out.ping" 2>&1 &
    ping_pid=$!
    pids+=($ping_pid)
    # What the bottleneck sends, every 0.1 s: the link's own rate beside the client's count.
    (
      end=$((SECONDS + hi_s + 40))
      while [ $SECONDS -lt $end ]; do
        echo "$(date +%s.%N) $(qdisc_sent)"
        sleep 0.1
      done
    ) >"$out.tc" 2>/dev/null &
    tc_pid=$!
    pids+=($tc_pid)
    sleep 0.5
    before=$(qdisc_sent)
    rc=0
    extra=()
    [ -z "$trace_dir" ] || extra=(--trace "$trace_dir/$name.$r.trace")
    [ -z "$threads" ] || extra+=(--threads "$threads")
    [ -z "$pipelining" ] || extra+=(--pipelining "$pipelining")
    if [ -n "$step" ]; then
      (
        sleep "${step%%:*}"
        in_ns $BN_NS tc qdisc change dev $BN_DEV root tbf rate "${step#*:}mbit" burst "$burst" \
          limit $((${step#*:} * 125 * queue))
      ) &
      pids+=($!)
    fi
    if [ "$server" = nginx ]; then  # the client's connections to nginx, once in mid-phase
      (
        sleep "$(python3 -c "print($lo_s / 2 + 1.5)")"
        in_ns $NS_C ss -Htn state established "( dport >= :${NGINX_PORTS[0]} and dport <= :${NGINX_PORTS[4]} )"
      ) >"$out.ss" 2>/dev/null &
      pids+=($!)
    fi
    ip netns exec $NS_C timeout $((hi_s + 30)) env "${envs[@]}" "$driver" --service "127.0.0.1:$port" --ca "$ca" \
      --min "$lo_s" --max "$hi_s" "${extra[@]}" >"$out.json" 2>"$out.err" || rc=$?
    after=$(qdisc_sent)
    if [ "$server" = nginx ]; then  # this run's requests, and nginx's logs empty for the next
      for i in 0 1 2 3 4; do cat "$work/nginx$i/access.log"; : >"$work/nginx$i/access.log"; done \
        >"$out.access"
    fi
    if [ -n "$step" ]; then  # back to the bed's own rate for the next run
      in_ns $BN_NS tc qdisc change dev $BN_DEV root tbf rate "${rate}mbit" burst "$burst" \
        limit $((rate * 125 * queue))
    fi
    if [ "$iperf" = 1 ]; then
      # The same link, with iperf3's five flows for as long as the client's phase lasted.
      secs_run=$(python3 -c "import json,sys; print(max(1, round(json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])['download_ms'] / 1000)))" "$out.json" 2>/dev/null || echo "$hi_s")
      ip netns exec $NS_S timeout $((secs_run + 20)) iperf3 -s -1 -B $ADDR_S -p 5201 \
        >"$out.iperf-s" 2>&1 &
      pids+=($!)
      sleep 0.3
      ip netns exec $NS_C timeout $((secs_run + 15)) iperf3 -c $ADDR_S -p 5201 -R -P 5 \
        -t "$secs_run" -O 1 -i 0.1 -J >"$out.iperf" 2>&1 || true
    fi
    if [ -n "$trace_dir" ]; then  # the bottleneck's own count and iperf3's, beside the trace
      cp "$out.tc" "$trace_dir/$name.$r.tc"
      [ ! -f "$out.iperf" ] || cp "$out.iperf" "$trace_dir/$name.$r.iperf"
      cp "$out.err" "$trace_dir/$name.$r.err"
    fi
    kill -INT "$ping_pid" 2>/dev/null || true
    wait "$ping_pid" 2>/dev/null || true
    sleep 0.3  # one more sample after the end
    kill -TERM "$tc_pid" 2>/dev/null || true
    wait "$tc_pid" 2>/dev/null || true
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$rate" "$queue" "$cc" \
      "$delay" "$r" "$rc" "$out" "$work/$name.idle" "$before" "$after" "$lo_s" >>"$results"
    [ "$rc" = 0 ] || { echo "link.sh: $name run $r failed (rc $rc):" >&2; cat "$out.err" >&2; }
  done
done <"$work/scenarios"
stop_all

python3 - "$results" "$machine" "$h2" <<'PY'
import collections, json, os, re, statistics, sys

rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
# HTTP body per byte at the bottleneck: 1448 bytes of TCP payload per 1514-byte frame (MSS 1460
# less timestamps; tbf counts the Ethernet header), 16384 of each 16406-byte TLS 1.3 record.
BODY = 1448 / 1514 * 16384 / 16406
# HTTP/2 adds a 9-byte frame header to every DATA frame nginx sends (8 KiB of body each, its
# default chunk).
FRAME = 8192 / 8201 if sys.argv[3] == "1" else 1.0
BODY *= FRAME
print(f"# {sys.argv[2]}")
print(f"# payload = tbf rate x {BODY:.5f} (TCP/IP/Ethernet framing and TLS records"
      f"{', HTTP/2 DATA frames of 8 KiB' if FRAME != 1 else ''})")
print("# link = what the bottleneck sent from 1 s into the download phase to its end, x the same factor")
cols = ("scenario", "run", "stop", "dl_ms", "+min_s", "mbps", "phase", "payload", "mbps/payload",
        "link", "mbps/link", "ping", "loaded", "n", "icmp", "n", "loaded-icmp", "loaded/icmp",
        "icmp_idle", "beyond_turnaround", "drops")
print("\t".join(cols))

def icmp(path, lo, hi):
    out = []
    for line in open(path, errors="replace"):
        m = re.search(r"^\[([0-9.]+)\].*time=([0-9.]+) ms", line)
        if m and (lo is None or lo <= float(m.group(1)) <= hi):
            out.append(float(m.group(2)))
        m = re.search(r"= [0-9.]+/([0-9.]+)/", line)  # -q summary: min/avg/max/mdev
        if m and lo is None:
            out.append(float(m.group(1)))
    return out

def tc_bytes_between(path, lo, hi):
    pts = []
    for line in open(path):
        f = line.split()
        if len(f) >= 2:
            pts.append((float(f[0]), int(f[1])))
    a = [p for p in pts if p[0] <= lo]
    b = [p for p in pts if p[0] >= hi]
    if not a or not b:
        return None
    return a[-1], b[0]

summary = {}
for name, rate, queue, cc, delay, run, rc, out, idle, before, after, min_s in rows:
    try:
        doc = json.loads(open(out + ".json").read().strip().splitlines()[-1])
    except Exception:
        print(f"{name}\t{run}\tfailed (rc {rc})")
        continue
    err = open(out + ".err").read()
    m = re.search(r"wall_end=([0-9.]+)", err)
    pl = re.search(r"pipelined_ahead=([0-9]+) gave_up=(.*)", err)
    end = float(m.group(1)) if m else 0.0
    lo = end - doc["download_ms"] / 1000.0
    load = icmp(out + ".ping", lo, end)
    idle_ms = icmp(idle, None, None)
    payload = float(rate) * BODY
    link = float("nan")
    span = tc_bytes_between(out + ".tc", lo + 1.0, end)
    if span:
        (t0, b0), (t1, b1) = span
        link = (b1 - b0) * 8 / (t1 - t0) / 1e6 * BODY
    d0 = int(before.split()[2]) if before else 0
    d1 = int(after.split()[2]) if after else 0
    icmp_med = statistics.median(load) if load else float("nan")
    lp = doc["loaded_ping_ms"]
    mbps = doc["download_mbps"]
    print("\t".join(str(x) for x in (
        name, run, doc["stop"], doc["download_ms"], f"{doc['download_ms'] / 1000 - int(min_s):.2f}",
        f"{mbps:.2f}", f"{doc['download_mbps_phase']:.2f}", f"{payload:.2f}",
        f"{mbps / payload:.4f}", f"{link:.2f}", f"{mbps / link:.4f}", f"{doc['ping_ms']:.1f}",
        f"{lp:.1f}", doc["loaded_samples"], f"{icmp_med:.1f}", len(load), f"{lp - icmp_med:+.1f}",
        f"{lp / icmp_med:.2f}" if load else "-", f"{idle_ms[0]:.2f}" if idle_ms else "-",
        # Loaded latency beyond ICMP under load, less the idle turnaround (the idle probe
        # beyond idle ICMP: what the fake and TLS add to an echo).
        f"{(lp - icmp_med) - (doc['ping_ms'] - idle_ms[0]):+.2f}" if load and idle_ms else "-",
        d1 - d0)))
    ip = float("nan")
    try:
        ij = json.load(open(out + ".iperf"))
        # TLS records (and HTTP/2 frames)
        ip = ij["end"]["sum_received"]["bits_per_second"] / 1e6 * 16384 / 16406 * FRAME
    except Exception:
        pass
    if ip == ip:
        print(f"#   {name} run {run}: iperf3 -P 5 {ip:.2f} Mbit/s (TLS-record equivalent), "
              f"velomet/iperf3 {mbps / ip:.4f}")
    if os.path.exists(out + ".access"):
        reqs = collections.Counter()
        for line in open(out + ".access", errors="replace"):
            f = line.split()  # protocol, status, range, body bytes
            if len(f) >= 2:
                reqs[f"{f[0]} {f[1]}"] += 1
        ports = collections.Counter()
        if os.path.exists(out + ".ss"):
            for line in open(out + ".ss"):
                f = line.split()  # recv-q, send-q, local, peer
                if len(f) >= 4:
                    ports[f[3].rsplit(":", 1)[-1]] += 1
        print(f"#   {name} run {run}: nginx answered "
              + (", ".join(f"{k} x{v}" for k, v in sorted(reqs.items())) or "nothing")
              + f"; connections in mid-phase {sum(ports.values())} ("
              + " ".join(f"{p}:{n}" for p, n in sorted(ports.items())) + ")")
    if pl:
        print(f"#   {name} run {run}: ranges asked ahead {pl.group(1)}, back to libcurl's"
              f" transfers: {pl.group(2)}")
    summary.setdefault(name, []).append((mbps / payload, doc["download_mbps_phase"] / payload,
                                         doc["download_ms"], doc["stop"], lp, icmp_med,
                                         mbps / ip))

print()
print("# per scenario: median of the runs")
print("scenario\truns\tmbps/payload\tphase/payload\tdl_ms\tstops\tloaded_ms\ticmp_ms\tloaded/icmp"
      "\tmbps/iperf3 (range)")
for name, v in summary.items():
    med = lambda k: statistics.median(x[k] for x in v)
    stops = ",".join(sorted(set(x[3] for x in v)))
    print(f"{name}\t{len(v)}\t{med(0):.4f}\t{med(1):.4f}\t{med(2):.0f}\t{stops}\t{med(4):.1f}"
          f"\t{med(5):.1f}\t{statistics.median(x[4] / x[5] for x in v):.2f}", end="")
    vi = [x[6] for x in v if x[6] == x[6]]
    print(f"\t{statistics.median(vi):.4f} ({min(vi):.4f}-{max(vi):.4f})" if vi else "\t-")
PY
