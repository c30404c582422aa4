#!/usr/bin/env python3
"""Sets each foreign responsiveness probe of one run beside its packets and its socket.

usage: rpm_probe_wire.py PREFIX CLIENT_NS SERVICE_NS

PREFIX.probes   link_run --probe-trace: per probe, libcurl's timings (us from the transfer's
                start, wall = its start on the wall clock) and the socket's TCP_INFO at close
PREFIX.wire     tcpdump -tt -n of the client's port towards the fake (headers only)
PREFIX.tc0/.tc1 tc -s qdisc of the bottleneck before and after the run
PREFIX.nstat0.NS / .nstat1.NS  nstat -asz of both namespaces before and after

Prints one line per probe: libcurl's TCP, TLS and request times; the same spans on the wire
(SYN to SYN-ACK; ClientHello to the last segment of the server's flight; the request to the
last segment of the answer); how late libcurl took each moment after its packet arrived; the
longest wait between two of the server's segments; the client's retransmissions and RTO from
TCP_INFO; whether a server's segment came from its retransmission timer (from its TCP
timestamps). Then medians, the stalled probes, the load's receiver RTT samples (as the kernel
takes them, and from the capture), ICMP's losses, and the qdisc's and the namespaces'
counters over the run.
"""
import re
import statistics
import sys

prefix, ns_c, ns_s = sys.argv[1:4]

LINE = re.compile(
    r"^([0-9.]+) IP (\d+\.\d+\.\d+\.\d+)\.(\d+) > (\d+\.\d+\.\d+\.\d+)\.(\d+): Flags \[([^\]]*)\]"
    r"(?:, seq (\d+)(?::(\d+))?)?(?:, ack (\d+))?.*length (\d+)")


TS = re.compile(r"TS val (\d+) ecr (\d+)")


def read_wire(path):
    """Packets by the client's port: (t, out, flags, seq_end, ack, length)."""
    flows = {}
    client = None
    for line in open(path, errors="replace"):
        m = LINE.match(line)
        if not m:
            continue
        t, sa, sp, da, dp, flags, s0, s1, ack, ln = m.groups()
        t, ln = float(t), int(ln)
        if client is None and flags == "S":
            client = sa
        out = sa == client
        port = int(sp if out else dp)
        end = int(s1) if s1 else (int(s0) if s0 else None)
        ts = TS.search(line)
        flows.setdefault(port, []).append((t, out, flags, end, int(ack) if ack else None, ln,
                                           int(ts.group(1)) if ts else None))
    return flows


def spans(pkts):
    """The probe's moments on the wire, from the client's capture."""
    w = {}
    syn = [p for p in pkts if p[1] and p[2] == "S"]
    synack = [p for p in pkts if not p[1] and p[2] == "S."]
    if not syn or not synack:
        return None
    w["syn"], w["synack"] = syn[0][0], synack[0][0]
    outs = [p for p in pkts if p[1] and p[5] > 0]
    ins = [p for p in pkts if not p[1] and p[5] > 0]
    if len(outs) < 2 or not ins:
        return None
    w["hello"] = outs[0][0]
    # The server's flight: its data before the client's second write (the client's Finished).
    second = outs[1][0]
    flight = [p for p in ins if w["hello"] < p[0] <= second]
    w["flight_end"] = flight[-1][0] if flight else float("nan")
    # The request: the client's last write past a TLS alert's size (the close_notify that
    # ends the connection is 24 bytes); the answer: the server's data after it.
    ALERT = 31
    reqs = [p for p in outs if p[5] > ALERT]
    w["request"] = reqs[-1][0]
    answer = [p for p in ins if p[0] > w["request"] and p[5] > ALERT]
    w["answer_end"] = answer[-1][0] if answer else float("nan")
    # The longest wait between two of the server's segments (handshake or answer).
    ins_data = [p for p in ins if p[0] <= w["answer_end"]]
    w["answer_gap"] = max((y[0] - x[0] for x, y in zip(ins_data, ins_data[1:])), default=0.0)
    # The server's own clock (millisecond ticks): it sends each flight about one round trip
    # after its previous packet; a data segment sent 150 ms past that was sent by a
    # retransmission timer (the first copy was lost before the capture).
    srv = [p for p in pkts if not p[1] and p[6] is not None and p[0] <= w["answer_end"]]
    late = (w["synack"] - w["syn"]) * 1000 + 150
    w["timer"] = sum(1 for a, b in zip(srv, srv[1:]) if b[6] - a[6] >= late and b[5] > 0)
    gaps = [b[0] - a[0] for a, b in zip(ins, ins[1:]) if b[0] <= w["answer_end"]]
    w["answer_gap"] = max(gaps, default=0.0)
    return w


def rcv_rtt_samples(path, min_bytes=1_000_000):
    """The receiver's RTT samples of the load connections, as the kernel takes them and finer.

    The kernel times a full-sized data segment that echoes a new timestamp of the receiver's
    (TSecr) with its own millisecond timestamp clock: now - TSecr, whole milliseconds. The same
    sample from the capture: the segment's arrival minus the last ACK the client sent with that
    TSval, in microseconds. Returns (ms-clock samples, capture samples) of connections past
    min_bytes received."""
    last_ack = {}  # (port, tsval) -> time of the client's last packet with it
    clock = {}     # port -> (t, tsval) of the client's last packet
    seen, got, coarse, fine = {}, {}, {}, {}
    for line in open(path, errors="replace"):
        m = LINE.match(line)
        t = TS.search(line)
        if not m or not t:
            continue
        tt, sa, sp, da, dp, flags, s0, s1, ack, ln = m.groups()
        tt, ln, val, ecr = float(tt), int(ln), int(t.group(1)), int(t.group(2))
        if sa.endswith(".2"):  # the client's address ends the /24 in .2
            port = int(sp)
            last_ack[(port, val)] = tt
            clock[port] = (tt, val)
            continue
        port = int(dp)
        got[port] = got.get(port, 0) + ln
        if ln < 1400 or seen.get(port) == ecr or port not in clock:
            continue
        seen[port] = ecr
        c0, v0 = clock[port]
        now_ms = v0 + int((tt - c0) * 1000)  # the client's timestamp clock at the arrival
        if (port, ecr) in last_ack:
            coarse.setdefault(port, []).append(float(now_ms - ecr))
            fine.setdefault(port, []).append((tt - last_ack[(port, ecr)]) * 1000)
    ports = [p for p in got if got[p] >= min_bytes]
    return ([x for p in ports for x in coarse.get(p, [])],
            [x for p in ports for x in fine.get(p, [])])


def kv(line):
    return {k: v for k, v in re.findall(r"(\w+)=([0-9a-fx.-]+)", line)}


def med(v):
    v = [x for x in v if x == x]
    return statistics.median(v) if v else float("nan")


flows = read_wire(prefix + ".wire")
probes = [kv(l) for l in open(prefix + ".probes") if l.startswith("probe ")]
rows = []
print("port  curl tcp/tls/req ms | wire tcp/tls/req ms | curl late connect/app/total ms |"
      " longest server gap ms | client retrans (rto) | server timer | counted")
for p in probes:
    port = int(p["port"])
    wall = float(p["wall"])
    pk = [x for x in flows.get(port, []) if wall - 0.01 <= x[0] <= wall + 10]
    w = spans(pk) if pk else None
    c_tcp = int(p["connect"]) / 1000
    c_tls = (int(p["appconnect"]) - int(p["connect"])) / 1000
    c_req = (int(p["total"]) - int(p["appconnect"])) / 1000
    if not w:
        print(f"{port}  {c_tcp:.1f}/{c_tls:.1f}/{c_req:.1f} | no packets (rc {p['rc']})")
        continue
    t0 = wall
    late_c = (t0 + int(p["connect"]) / 1e6 - w["synack"]) * 1000
    late_a = (t0 + int(p["appconnect"]) / 1e6 - w["flight_end"]) * 1000
    late_t = (t0 + int(p["total"]) / 1e6 - w["answer_end"]) * 1000
    wt = (w["synack"] - w["syn"]) * 1000
    wl = (w["flight_end"] - w["hello"]) * 1000
    wr = (w["answer_end"] - w["request"]) * 1000
    rows.append((c_tcp, c_tls, c_req, wt, wl, wr, late_c, late_a, late_t, w["answer_gap"] * 1000,
                 int(p["total_retrans"]), w["timer"]))
    print(f"{port}  {c_tcp:.1f}/{c_tls:.1f}/{c_req:.1f} | {wt:.1f}/{wl:.1f}/{wr:.1f} |"
          f" {late_c:+.1f}/{late_a:+.1f}/{late_t:+.1f} | {w['answer_gap'] * 1000:.1f} |"
          f" {p['total_retrans']} ({int(p['rto']) / 1000:.0f}) | {w['timer']} |"
          f" {p['counted']}")
if rows:
    m = lambda i: med([r[i] for r in rows])
    print(f"median  {m(0):.1f}/{m(1):.1f}/{m(2):.1f} | {m(3):.1f}/{m(4):.1f}/{m(5):.1f} |"
          f" {m(6):+.1f}/{m(7):+.1f}/{m(8):+.1f} | gap {m(9):.1f}")
    n = len(rows)
    slow = [r for r in rows if r[1] > 2 * m(3) + 5 or r[2] > 2 * m(3) + 5]
    print(f"probes {n}; stalled (TLS or request over twice the TCP handshake + 5 ms)"
          f" {len(slow)}, of which waited for a retransmission timer of the server"
          f" {sum(1 for r in slow if r[11] > 0)}; the client retransmitted on"
          f" {sum(1 for r in rows if r[10] > 0)}")
    fast = [r for r in rows if r not in slow]
    if fast:
        f = lambda i: med([r[i] for r in fast])
        print(f"probes without a stall ({len(fast)}): curl {f(0):.1f}/{f(1):.1f}/{f(2):.1f},"
              f" wire {f(3):.1f}/{f(4):.1f}/{f(5):.1f} ms")


co, fi = rcv_rtt_samples(prefix + ".wire")
if co:
    print(f"receiver RTT samples of the load ({len(co)}): kernel-like ms clock median"
          f" {med(co):.1f} mean {statistics.fmean(co):.2f}; from the capture median"
          f" {med(fi):.2f} mean {statistics.fmean(fi):.2f} ms")
try:
    t = open(prefix + ".ping").read()
    m = re.search(r"(\d+) packets transmitted, (\d+) received", t)
    if m:
        print(f"ICMP over the run: {m.group(1)} sent, {int(m.group(1)) - int(m.group(2))} lost")
except OSError:
    pass


def qdisc(path):
    t = open(path).read()
    m = re.search(r"Sent (\d+) bytes (\d+) pkt \(dropped (\d+), overlimits (\d+)", t)
    return tuple(int(x) for x in m.groups()) if m else (0, 0, 0, 0)


try:
    a, b = qdisc(prefix + ".tc0"), qdisc(prefix + ".tc1")
    print(f"qdisc over the run: sent {b[1] - a[1]} pkts, dropped {b[2] - a[2]}"
          f" ({(b[2] - a[2]) / max(1, b[1] - a[1]):.2%}), overlimits {b[3] - a[3]}")
except OSError:
    pass


def nstat(path):
    out = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 2 and f[1].isdigit():
            out[f[0]] = int(f[1])
    return out


KEYS = ("TcpRetransSegs", "TcpExtTCPTimeouts", "TcpExtTCPLossProbes", "TcpExtTCPFastRetrans",
        "TcpExtTCPSackRecovery", "TcpExtTCPLostRetransmit", "TcpExtDelayedACKs",
        "TcpExtDelayedACKLost", "TcpExtTCPSpuriousRTOs", "TcpExtTCPSYNChallenge",
        "TcpExtTCPSynRetrans", "TcpExtTCPDSACKRecv", "TcpExtTCPOFOQueue", "TcpInSegs",
        "TcpOutSegs")
for ns in (ns_c, ns_s):
    try:
        a, b = nstat(f"{prefix}.nstat0.{ns}"), nstat(f"{prefix}.nstat1.{ns}")
    except OSError:
        continue
    print(f"nstat {ns}: " + ", ".join(f"{k[6:] if k.startswith('TcpExt') else k}"
                                      f" {b.get(k, 0) - a.get(k, 0)}" for k in KEYS))
