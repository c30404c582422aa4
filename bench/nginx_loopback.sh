#!/usr/bin/env bash
# Benchmarks the download engine where the client's cores are the limit: HTTPS on 127.0.0.1
# against nginx, which serves the 25 MB ranges of a large file with a certificate from a CA made
# here (one nginx per target); the fake service gives the API answer, whose target URLs point at
# them. The client is
# pinned to a few cores (taskset), nginx and the fake to others. Compares the library
# (bench/link_run, fixed time, with the options' worker threads where the build has them) with a
# raw libcurl loop of our own (bench/raw_curl: N threads, one easy handle each). Prints Gbit/s
# and CPU seconds (user + system, the whole client process) per GB; docs/benchmarks.md explains
# the figures. Root only to install what is missing; not part of the tests or CI.
#
# usage: bench/nginx_loopback.sh [--build DIR] [--runs N] [--seconds S] [--client-cpus LIST]
#                                [--server-cpus LIST] [--only CONFIG,...] [--h2]
#                                [--pipelining 0|1] [--env NAME=VALUE]... [--src DIR]
#
# CONFIG is vN (the library with threads N; v1 leaves the options' default) or rawN (the raw
# loop with N threads); the default is v1,v2,v3,raw3,raw5,raw1. Configurations run in turn within
# each round, so a change in the machine's load spreads over all of them. --h2 lets nginx offer
# HTTP/2 as well (ALPN); otherwise it speaks HTTP/1.1 only. One TLS connection is one nginx
# process's work, about as costly per byte as the client's, so rawN for N below the library's
# five connections can be the servers' limit: raw5 (five connections on the same cores) is the
# client-bound loop, and nginx_max_s in the table shows which side was busy. --env sets a variable for the
# library's runs only; --pipelining passes link_run's switch of the same name; --src DIR builds
# the programs from another checkout (an engine branch, say) into --build's directory.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build-link
runs=3
seconds=10
client_cpus=0-2
server_cpus=3-8
only=v1,v2,v3,raw3,raw5,raw1
h2=0
envs=()
pipelining=
src=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --h2) h2=1; shift ;;
    --env) envs+=("$2"); shift 2 ;;
    --pipelining) pipelining=$2; shift 2 ;;
    --src) src=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--runs N] [--seconds S] [--client-cpus LIST]" \
         "[--server-cpus LIST] [--only CONFIG,...] [--h2] [--pipelining 0|1]" \
         "[--env NAME=VALUE]... [--src DIR]" >&2
       exit 2 ;;
  esac
done
case $runs in ''|*[!0-9]*) echo "nginx_loopback.sh: --runs is a number" >&2; exit 2 ;; esac
case $seconds in ''|*[!0-9]*) echo "nginx_loopback.sh: --seconds is whole seconds" >&2; exit 2 ;; esac

who=nginx_loopback.sh
# shellcheck source=bench/netns_lib.sh
. "$here/bench/netns_lib.sh"

# Installs only what is missing, from Debian's archive.
need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v openssl >/dev/null || need+=(openssl)
command -v taskset >/dev/null || need+=(util-linux)
command -v python3 >/dev/null || need+=(python3)
command -v cmake >/dev/null || need+=(cmake)
need_packages "${need[@]}"

build_bench "$build" bench_link_run bench_raw_curl velomet-fake-service
driver=$build/bench/link_run
raw=$build/bench/raw_curl
fake=$build/tests/support/velomet-fake-service

work=$(mktemp -d /tmp/velomet-nginx.XXXXXX)
chmod 755 "$work"  # nginx's workers read the files as another user
# The namespaces' stop_all of bench/netns_lib.sh does not apply here: only processes.
pids=()
stop_all() {
  set +e
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do timeout 5 tail --pid="$p" -f /dev/null 2>/dev/null; done
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  pids=()
  set -e
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# A CA made for this run and a leaf for 127.0.0.1 that nginx serves; the file it serves.
pki=$work/pki
make_pki "$pki"
www=$work/www
make_www "$www"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {  # PORT: until something listens on 127.0.0.1:PORT, at most 5 s
  local i
  for i in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# One nginx per target, each with one worker (see nginx_conf); the scheduler spreads them over
# the server's cores.
n_server=$(taskset -c "$server_cpus" nproc)
limit_s=$(((seconds + 60) * runs * 6 + 120))
nports=()
for i in 0 1 2 3 4; do
  nd=$work/nginx$i
  nports+=("$(free_port)")
  nginx_conf "$nd" "${nports[$i]}" "$pki" "$www" "$h2"
  timeout "$limit_s" taskset -c "$server_cpus" nginx -p "$nd" -e "$nd/error.log" \
    -c "$nd/nginx.conf" >"$nd/out" 2>&1 &
  pids+=($!)
done
for i in 0 1 2 3 4; do
  wait_port "${nports[$i]}" || { echo "nginx_loopback.sh: nginx $i did not start" >&2
    cat "$work/nginx$i/out" "$work/nginx$i/error.log" >&2; exit 1; }
done
targets_at=
for i in 0 1 2 3 4; do targets_at+="${targets_at:+,}127.0.0.1:${nports[$i]}"; done

# The fake answers the API with target URLs on nginx.
mkdir -p "$work/fake"
timeout "$limit_s" taskset -c "$server_cpus" "$fake" --listen 127.0.0.1:0 --dir "$work/fake" \
  --scenario bench --targets 5 --targets-at "$targets_at" --max-seconds "$limit_s" \
  >"$work/fake/out" 2>"$work/fake/err" &
pids+=($!)
fport=$(wait_listening "$work/fake/out") ||
  { echo "nginx_loopback.sh: the fake did not start" >&2; cat "$work/fake/err" >&2; exit 1; }
# Both CAs: the fake's for the API, this run's for nginx.
cat "$work/fake/ca.pem" "$pki/ca.pem" >"$work/bundle.pem"
# CPU seconds of each nginx worker, one per line, to see whether the server was the limit.
masters=()
for i in 0 1 2 3 4; do
  for _ in $(seq 50); do [ -s "$work/nginx$i/nginx.pid" ] && break; sleep 0.1; done
  masters+=("$(cat "$work/nginx$i/nginx.pid")")
done
clk=$(getconf CLK_TCK)
workers_cpu() {
  local m w
  for m in "${masters[@]}"; do
    for w in $(pgrep -P "$m"); do
      awk -v t="$clk" '{ print $1, ($14 + $15) / t }' "/proc/$w/stat" 2>/dev/null
    done
  done
}
urls=()
for i in 0 1 2 3 4; do urls+=("https://127.0.0.1:${nports[$i]}/t/$i"); done

machine="client cpus $client_cpus, server cpus $server_cpus ($n_server cores, 5 nginx of one worker),"
machine+=" $(nproc --all) cores, load $(cut -d' ' -f1-3 /proc/loadavg), kernel $(uname -r),"
machine+=" built from $(git -C "${src:-$here}" rev-parse --short HEAD 2>/dev/null || echo '?'),"
machine+=" nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'), $([ "$h2" = 1 ] && echo 'h2 and http/1.1' || echo 'http/1.1 only')"
[ -z "$pipelining" ] || machine+=", pipelining $pipelining"
[ ${#envs[@]} -eq 0 ] || machine+=", env ${envs[*]}"

results=$work/results.tsv
: >"$results"
skip=,
IFS=, read -r -a configs <<<"$only"
for r in $(seq "$runs"); do
  for c in "${configs[@]}"; do
    case ",$skip," in *",$c,"*) continue ;; esac
    out=$work/$c.$r
    rc=0
    workers_cpu >"$out.w0"
    t_start=$(date +%s.%N)
    case $c in
      v[0-9]*)
        t=${c#v}
        targs=()
        [ "$t" = 1 ] || targs=(--threads "$t")
        [ -z "$pipelining" ] || targs+=(--pipelining "$pipelining")
        taskset -c "$client_cpus" timeout $((seconds + 40)) env "${envs[@]}" "$driver" \
          --service "127.0.0.1:$fport" --ca "$work/bundle.pem" --min "$seconds" \
          --max "$seconds" "${targs[@]}" >"$out.json" 2>"$out.err" || rc=$?
        if [ "$rc" = 3 ]; then
          echo "nginx_loopback.sh: $c: this build refuses its options; skipped" >&2
          skip+="$c,"
          continue
        fi
        ;;
      raw[0-9]*)
        taskset -c "$client_cpus" timeout $((seconds + 20)) "$raw" --ca "$work/bundle.pem" \
          --threads "${c#raw}" --seconds "$seconds" "${urls[@]}" >"$out.json" 2>"$out.err" || rc=$?
        ;;
      *) echo "nginx_loopback.sh: unknown config $c" >&2; exit 2 ;;
    esac
    t_end=$(date +%s.%N)
    workers_cpu >"$out.w1"
    echo "$t_start $t_end" >"$out.wall"
    [ "$rc" = 0 ] || { echo "nginx_loopback.sh: $c run $r failed (rc $rc):" >&2; cat "$out.err" >&2; }
    printf '%s\t%s\t%s\t%s\n' "$c" "$r" "$rc" "$out" >>"$results"
    sleep 1
  done
done
stop_all

python3 - "$results" "$machine" <<'PY'
import json, re, statistics, sys

rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
print(f"# {sys.argv[2]}")
print("# gbps: the library's headline (raw: bytes over the fixed time); phase: download_bytes over"
      " download_ms; cpu_s/GB: user + system seconds of the whole client process per 1e9 body bytes")
print("# nginx: the busiest worker's CPU seconds and all workers' over the client process's whole"
      " life (near wall_s: that server was the limit)")
print("config\trun\tgbps\tphase_gbps\tcpu_s\tcpu_s/GB\tclient_limited\tstop\twall_s\tnginx_max_s"
      "\tnginx_all_s")

def workers(path):
    out = {}
    for line in open(path):
        f = line.split()
        if len(f) == 2:
            out[f[0]] = float(f[1])
    return out
per = {}
for c, run, rc, out in rows:
    try:
        doc = json.loads(open(out + ".json").read().strip().splitlines()[-1])
    except Exception:
        print(f"{c}\t{run}\tfailed (rc {rc})")
        continue
    if c.startswith("raw"):
        g = doc["gbps"]
        ph = g
        cpu = doc["cpu_s"]
        gb = doc["bytes"] / 1e9
        lim = stop = "-"
    else:
        if doc.get("status") != "complete":
            print(f"{c}\t{run}\tnot complete: {doc.get('error')}")
            continue
        m = re.search(r"cpu_s=([0-9.]+)", open(out + ".err").read())
        cpu = float(m.group(1)) if m else float("nan")
        g = doc["download_mbps"] / 1000
        gb = doc["download_bytes"] / 1e9
        ph = doc["download_bytes"] * 8 / doc["download_ms"] / 1e6
        lim = str(doc.get("client_limited"))
        stop = doc.get("stop")
    w0, w1 = workers(out + ".w0"), workers(out + ".w1")
    used = [w1[k] - w0.get(k, 0.0) for k in w1]
    t0, t1 = (float(x) for x in open(out + ".wall").read().split())
    print(f"{c}\t{run}\t{g:.3f}\t{ph:.3f}\t{cpu:.2f}\t{cpu / gb:.4f}\t{lim}\t{stop}\t{t1 - t0:.1f}"
          f"\t{max(used, default=0):.1f}\t{sum(used):.1f}")
    per.setdefault(c, []).append((g, ph, cpu / gb))

print()
print("# per config: median of the runs (range)")
print("config\truns\tgbps\tphase_gbps\tcpu_s/GB\tgbps/v1\tgbps/raw3\tgbps/raw5\tcpu/v1")
med = {c: [statistics.median(x[k] for x in v) for k in range(3)] for c, v in per.items()}
for c, v in per.items():
    g, ph, cpg = med[c]
    lo, hi = min(x[0] for x in v), max(x[0] for x in v)
    rel = lambda base, k: f"{med[c][k] / med[base][k]:.3f}" if base in med else "-"
    print(f"{c}\t{len(v)}\t{g:.2f} ({lo:.2f}-{hi:.2f})\t{ph:.2f}\t{cpg:.4f}\t{rel('v1', 0)}"
          f"\t{rel('raw3', 0)}\t{rel('raw5', 0)}\t{rel('v1', 2)}")
PY
