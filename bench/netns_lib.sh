# shellcheck shell=bash
# bench/netns_lib.sh, sourced by bench/link.sh, bench/responsiveness_beds.sh and
# bench/nginx_loopback.sh. For all three: need_packages (what is missing, from Debian's
# archive), build_bench (the bench programs in a build directory of their own) and
# wait_listening (the port a fake prints once it listens). For link.sh and nginx_loopback.sh:
# make_pki, make_www and nginx_conf (nginx's CA, file and configuration). For the two
# shaped-link scripts: three network namespaces (client, service, link) joined by veths, a tbf
# bottleneck, the fake service in the service namespace and NAT rules that point the client's
# 127.0.0.1:PORT at it across the link (nat_ports for more ports). The namespaces have no route
# but their own /24, so traffic stays inside them.
# The sourcing script sets: who (its name, for messages) and here (the checkout); the shaped-link
# scripts also NS_C NS_S NS_L; ADDR_C ADDR_S; DEV_C DEV_S (the client's and the service's veth)
# and DEV_C_PEER DEV_S_PEER (their ends in the link namespace); NFT_TABLE; BN_NS BN_DEV (where
# the bottleneck sits); work; fake.

# need_packages PACKAGE...: installs them from Debian's archive (root only); nothing when none
# is named. The callers name only the packages whose commands are missing.
need_packages() {
  [ $# -gt 0 ] || return 0
  [ "$(id -u)" = 0 ] || { echo "$who: needs $* (root installs them)" >&2; exit 1; }
  echo "$who: installing $*" >&2
  timeout 300 apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -q -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "$@" >/dev/null
}

# build_bench DIR TARGET...: a Release build of the library without its tests in DIR, and the
# named targets in it, from the checkout $src when the caller sets it (another branch's engine
# under this checkout's scripts), else from $here.
build_bench() {
  local dir=$1
  shift
  echo "$who: building $* in $dir" >&2
  timeout 300 cmake -S "${src:-$here}" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVELOMET_BUILD_TESTS=OFF \
    >/dev/null
  timeout 900 cmake --build "$dir" -j6 --target "$@" >/dev/null
}

# wait_listening FILE: prints the port of the fake's "listening 127.0.0.1:PORT ..." line in FILE
# once it is there; fails after 10 s without it.
wait_listening() {
  local i p
  for i in $(seq 100); do
    p=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9][0-9]*\) .*/\1/p' "$1" 2>/dev/null)
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.1
  done
  return 1
}

# make_pki DIR: a CA made for this run (DIR/ca.pem) and a leaf for 127.0.0.1 that nginx serves
# (DIR/leaf.pem, DIR/leaf.key).
make_pki() {
  local pki=$1
  mkdir -p "$pki"
  timeout 30 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 -subj /CN=velomet-bench-ca 2>/dev/null
  timeout 30 openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$pki/leaf.key" -out "$pki/leaf.csr" -subj /CN=127.0.0.1 2>/dev/null
  printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=digitalSignature" "extendedKeyUsage=serverAuth" >"$pki/leaf.ext"
  timeout 30 openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 2 -extfile "$pki/leaf.ext" -out "$pki/leaf.pem" 2>/dev/null
}

# make_www DIR: one file a little larger than a range, under every target's path (/t/0../t/4).
make_www() {
  local www=$1 i
  mkdir -p "$www"
  head -c 26000000 /dev/urandom >"$www/0"
  for i in 1 2 3 4; do ln "$www/0" "$www/$i"; done
  chmod 644 "$www/0"
}

# nginx_conf DIR PORT PKI WWW H2 [ACCESS_LOG]: DIR/nginx.conf for one nginx with one worker on
# 127.0.0.1:PORT serving WWW under /t/ with PKI's leaf; H2 1 offers HTTP/2 as well (ALPN), 0
# HTTP/1.1 only. ACCESS_LOG, when given, logs each request's protocol, status, range and body
# bytes there. Every connection of the client gets a server process of its own when each target
# has an nginx like this: one nginx's workers would share connections by chance.
nginx_conf() {
  local nd=$1 port=$2 pki=$3 www=$4 h2=$5 access=${6:-} listen_extra= log="access_log off;"
  [ "$h2" = 0 ] || listen_extra=" http2"
  [ -z "$access" ] ||
    log="log_format vl '\$server_protocol \$status \"\$http_range\" \$body_bytes_sent'; access_log $access vl;"
  mkdir -p "$nd"
  cat >"$nd/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $nd/nginx.pid;
error_log $nd/error.log warn;
events { worker_connections 1024; }
http {
  $log
  default_type application/octet-stream;
  client_body_temp_path $nd/body;
  proxy_temp_path $nd/proxy;
  fastcgi_temp_path $nd/fastcgi;
  uwsgi_temp_path $nd/uwsgi;
  scgi_temp_path $nd/scgi;
  keepalive_requests 100000;
  keepalive_timeout 60s;
  sendfile off;
  output_buffers 2 1m;
  server {
    listen 127.0.0.1:$port ssl$listen_extra;
    ssl_certificate $pki/leaf.pem;
    ssl_certificate_key $pki/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location /t/ { alias $www/; }
  }
}
EOF
}

pids=()    # processes started here, ended by id
groups=()  # process groups (link.sh's VDE switch and wirefilter), ended by id

in_ns() { local ns=$1; shift; timeout 10 ip netns exec "$ns" "$@"; }

stop_all() {
  set +e
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${groups[@]}"; do kill -TERM -- "-$p" 2>/dev/null; done
  for p in "${pids[@]}"; do timeout 5 tail --pid="$p" -f /dev/null 2>/dev/null; done
  pids=()
  groups=()
  # Anything still inside the namespaces was started by this script.
  for ns in $NS_C $NS_S $NS_L; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    timeout 10 ip netns del "$ns" 2>/dev/null
  done
  set -e
}
cleanup() {
  stop_all
  rm -rf "$work"
}

# Makes the three namespaces afresh and the two veth pairs, the client's and the service's ends
# addressed and up; joining the link namespace's ends is the caller's.
netns_veths() {
  stop_all
  for ns in $NS_C $NS_S $NS_L; do timeout 10 ip netns add "$ns"; in_ns "$ns" ip link set lo up; done
  timeout 10 ip link add "$DEV_C" netns $NS_C type veth peer name "$DEV_C_PEER" netns $NS_L
  timeout 10 ip link add "$DEV_S" netns $NS_S type veth peer name "$DEV_S_PEER" netns $NS_L
  in_ns $NS_C ip addr add $ADDR_C/24 dev "$DEV_C"
  in_ns $NS_S ip addr add $ADDR_S/24 dev "$DEV_S"
  in_ns $NS_C ip link set "$DEV_C" up
  in_ns $NS_S ip link set "$DEV_S" up
}

# netns_shape RATE_MBIT QUEUE_MS BURST CC: the bottleneck and the service's congestion control,
# then waits until the link carries packets.
netns_shape() {
  local rate=$1 queue_ms=$2 burst=$3 cc=$4
  # The queue's byte limit is what the rate drains in queue_ms (tbf's "latency" would add the
  # burst on top).
  in_ns $BN_NS tc qdisc replace dev $BN_DEV root tbf rate "${rate}mbit" burst "$burst" \
    limit $((rate * 125 * queue_ms))
  in_ns $NS_S sysctl -q -w net.ipv4.tcp_congestion_control="$cc"
  # Loopback addresses may cross the veths only inside these namespaces (see the NAT below).
  in_ns $NS_C sysctl -q -w net.ipv4.conf.all.route_localnet=1
  in_ns $NS_S sysctl -q -w net.ipv4.conf.all.route_localnet=1
  # The link must carry frames before anything is measured (VDE hub learning, taps up).
  local i
  for i in $(seq 50); do
    in_ns $NS_C ping -n -q -c 1 -W 1 $ADDR_S >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "$who: the link does not carry packets" >&2
  return 1
}

# start_fake LIMIT_S MAX_S [ARG...]: starts the fake in the service namespace (ended after
# LIMIT_S, its runs at most MAX_S, ARGs passed on) and points 127.0.0.1:$port of the client
# namespace at it across the link; sets $port and $ca.
start_fake() {
  local limit_s=$1 max_s=$2 dir=$work/fake
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir"
  ip netns exec $NS_S timeout "$limit_s" "$fake" --listen 127.0.0.1:0 --dir "$dir" \
    --scenario bench --max-seconds "$max_s" "$@" >"$dir/server.out" 2>"$dir/server.err" &
  pids+=($!)
  port=$(wait_listening "$dir/server.out") ||
    { echo "$who: the fake did not start" >&2; cat "$dir/server.err" >&2; return 1; }
  ca=$dir/ca.pem
  nat_ports "$port"
}

# nat_ports PORT...: points 127.0.0.1:PORT of the client namespace at 127.0.0.1:PORT of the
# service namespace across the link, for each PORT.
nat_ports() {
  local set
  set=$(IFS=,; echo "$*")
  in_ns $NS_C nft -f - <<EOF
table ip $NFT_TABLE {
  chain out { type nat hook output priority -100; ip daddr 127.0.0.1 tcp dport { $set } dnat to $ADDR_S; }
  chain post { type nat hook postrouting priority 100; ip daddr $ADDR_S tcp dport { $set } snat to $ADDR_C; }
}
EOF
  in_ns $NS_S nft -f - <<EOF
table ip $NFT_TABLE {
  chain pre { type nat hook prerouting priority -100; iifname "$DEV_S" ip daddr $ADDR_S tcp dport { $set } dnat to 127.0.0.1; }
}
EOF
}
