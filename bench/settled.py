#!/usr/bin/env python3
"""Whether a run stopped on a settled rate: the last seconds of its trace of received bytes.

usage: bench/settled.py TRACE...   (NAME.RUN.trace files from bench/link.sh --trace DIR)

For each trace: where the phase ended, the rate of each of the last three whole seconds before
it, and the rise from the second-to-last second to the last. A rate that still climbs when the
run stops rises by more than a percent or two there; a settled one moves by a few tenths either
way (bbr's probing included).
"""
import sys


def rate_between(points, lo, hi):
    """Mbit/s between the samples nearest lo and hi, or None."""
    a = [p for p in points if p[0] <= lo]
    b = [p for p in points if p[0] >= hi]
    if not a or not b or b[0][0] <= a[-1][0]:
        return None
    (t0, b0), (t1, b1) = a[-1], b[0]
    return (b1 - b0) * 8 / (t1 - t0) / 1e6


def main(paths):
    print("trace\tend_s\tmbps[-3,-2]\tmbps[-2,-1]\tmbps[-1,0]\trise_last_s")
    for path in paths:
        points = []
        for line in open(path):
            f = line.split()
            if len(f) >= 2:
                points.append((float(f[0]), int(f[1])))
        if len(points) < 2:
            print(f"{path}\t(empty)")
            continue
        end = points[-1][0]
        rates = [rate_between(points, end - k - 1, end - k) for k in (2, 1, 0)]
        cells = [f"{r:.1f}" if r else "-" for r in rates]
        rise = f"{rates[2] / rates[1] - 1:+.2%}" if rates[1] and rates[2] else "-"
        print(f"{path}\t{end:.2f}\t" + "\t".join(cells) + f"\t{rise}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
