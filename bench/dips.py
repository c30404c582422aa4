#!/usr/bin/env python3
"""Dips in the rate of a shaped-link run, and whose they are.

usage: bench/dips.py DIR NAME.RUN ...   (files from bench/link.sh --trace DIR --iperf)

For each run: the client's rate every 0.1 s (NAME.RUN.trace), what the bottleneck sent in the
same 0.1 s (NAME.RUN.tc, lined up by the run's wall clock in NAME.RUN.err), and iperf3's own
0.1 s intervals on the same link right after (NAME.RUN.iperf). A dip is a tick below 95% of
the run's median tick; the spacing of dips shows a period, and a dip the bottleneck shows too
is the link's (the sender did not fill it), not the client's.
"""
import json
import re
import statistics
import sys


def ticks_from_counts(points):
    """(t, bytes) points -> (t_end, mbps) per interval."""
    out = []
    for (t0, b0), (t1, b1) in zip(points, points[1:]):
        if t1 > t0:
            out.append((t1, (b1 - b0) * 8 / (t1 - t0) / 1e6))
    return out


def dips(ticks, share=0.95, skip=1.0):
    body = [m for t, m in ticks if t >= skip]
    if not body:
        return [], 0.0
    med = statistics.median(body)
    found = []
    for t, m in ticks:
        if t >= skip and m < share * med and (not found or t - found[-1] > 0.25):
            found.append(t)
    return found, med


def spacing(times):
    gaps = [b - a for a, b in zip(times, times[1:])]
    return statistics.median(gaps) if gaps else float("nan")


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    d = sys.argv[1]
    print("run\twho\tmedian_mbps\tdips\tdip_spacing_s\tshared_with_link")
    for run in sys.argv[2:]:
        base = f"{d}/{run}"
        trace = [tuple(map(float, l.split())) for l in open(base + ".trace") if l.strip()]
        m = re.search(r"wall_end=([0-9.]+)", open(base + ".err").read())
        start = float(m.group(1)) - trace[-1][0]
        client = ticks_from_counts(trace)
        link_pts = []
        for line in open(base + ".tc"):
            f = line.split()
            if len(f) >= 2:
                link_pts.append((float(f[0]) - start, int(f[1])))
        # tbf counts frames: TCP/IP/Ethernet and TLS framing, as link.sh's payload factor.
        body = 1448 / 1514 * 16384 / 16406
        link = [(t, mb * body) for t, mb in ticks_from_counts(link_pts) if 0 <= t <= trace[-1][0]]
        cd, cm = dips(client)
        ld, lm = dips(link)
        shared = sum(1 for t in cd if any(abs(t - u) <= 0.15 for u in ld))
        print(f"{run}\tclient\t{cm:.1f}\t{len(cd)}\t{spacing(cd):.2f}\t{shared}/{len(cd)}")
        print(f"{run}\tbottleneck\t{lm:.1f}\t{len(ld)}\t{spacing(ld):.2f}\t-")
        try:
            ij = json.load(open(base + ".iperf"))
            it = [(iv["sum"]["end"], iv["sum"]["bits_per_second"] / 1e6 * 16384 / 16406)
                  for iv in ij["intervals"] if not iv["sum"].get("omitted")]
            idp, im = dips(it, skip=0.0)
            print(f"{run}\tiperf3 -P 5\t{im:.1f}\t{len(idp)}\t{spacing(idp):.2f}\t-")
        except (OSError, ValueError, KeyError):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
