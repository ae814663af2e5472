#!/usr/bin/env python3
"""Tempo accuracy over the clips with known tempo.

Runs ritmora-analyze --json on every clip of truth.csv and prints, per clip and in total, the final
reported tempo, its error, MIREX Accuracy1 (within 4 %) and Accuracy2 (also at x2, x1/2, x3, x1/3),
and the time from the clip's start to the first report within 4 % of the truth (for the clips with a
tempo change: from the change to the first such report after it). With aubio on the machine, aubio's
tempo is printed beside.

usage: accuracy.py --analyzer PATH [--clips DIR] [--buffer-size N] [--no-aubio]
"""

import argparse
import csv
import json
import math
import os
import shutil
import statistics
import subprocess
import sys

TOLERANCE = 0.04
OCTAVES = (1.0, 2.0, 0.5, 3.0, 1.0 / 3.0)


def within(bpm, truth, factors=(1.0,)):
    return bpm is not None and any(abs(bpm - truth * f) <= TOLERANCE * truth * f for f in factors)


def run_analyzer(analyzer, clip, buffer_size):
    out = subprocess.run([analyzer, "--json", "--buffer-size", str(buffer_size), clip],
                         check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def run_aubio(clip):
    try:
        out = subprocess.run(["aubio", "tempo", clip], capture_output=True, text=True, timeout=120).stdout
        for line in reversed(out.splitlines()):
            if line.endswith("bpm"):
                return float(line.split()[0])
    except (OSError, subprocess.SubprocessError, ValueError):
        pass
    return None


def fmt(v, spec="{:7.2f}", none="      -"):
    return none if v is None else spec.format(v)


def percentile(values, q):
    s = sorted(values)
    if not s:
        return float("nan")
    k = (len(s) - 1) * q
    lo, hi = math.floor(k), math.ceil(k)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--analyzer", required=True)
    ap.add_argument("--clips", default=os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "audio"))
    ap.add_argument("--buffer-size", type=int, default=512)
    ap.add_argument("--no-aubio", action="store_true")
    args = ap.parse_args()

    truth_csv = os.path.join(args.clips, "truth.csv")
    if not os.path.exists(truth_csv):
        sys.exit(f"accuracy.py: no truth.csv in {args.clips}")
    with open(truth_csv, newline="") as f:
        rows = list(csv.DictReader(f))
    use_aubio = not args.no_aubio and shutil.which("aubio") is not None

    head = f"{'clip':34} {'truth':>7} {'final':>7} {'error':>7} {'A1':>3} {'A2':>3} {'lock s':>7}"
    head += f" {'conf median [p10 p90]':>22} {'aubio':>7}" if use_aubio else f" {'conf median [p10 p90]':>22}"
    print(head)
    totals = {"steady": [], "change": []}
    for row in rows:
        clip = os.path.join(args.clips, row["file"])
        truth = float(row["bpm"])
        change = float(row["change_time_s"]) if row.get("change_time_s") else None
        events = run_analyzer(args.analyzer, clip, args.buffer_size)
        final = events[-1]["bpm"] if events and events[-1]["event"] == "end" else None
        start = change if change is not None else 0.0
        lock = next((e["t"] - start for e in events
                     if e["event"] == "bpm" and e["t"] >= start and within(e["bpm"], truth)), None)
        confs = [e["conf"] for e in events if e["event"] == "acf"]
        a1, a2 = within(final, truth), within(final, truth, OCTAVES)
        err = None if final is None else final - truth
        totals["change" if change is not None else "steady"].append((a1, a2, lock))
        conf_txt = (f"{statistics.median(confs):.2f} [{percentile(confs, 0.1):.2f} {percentile(confs, 0.9):.2f}]"
                    if confs else "-")
        line = (f"{row['file']:34} {truth:7.2f} {fmt(final)} {fmt(err, '{:+7.2f}')} {'y' if a1 else '.':>3}"
                f" {'y' if a2 else '.':>3} {fmt(lock, '{:7.2f}')} {conf_txt:>22}")
        if use_aubio:
            line += f" {fmt(run_aubio(clip))}"
        print(line)

    print()
    for name, results in (("steady", totals["steady"]), ("change", totals["change"]),
                          ("all", totals["steady"] + totals["change"])):
        if not results:
            continue
        n = len(results)
        locks = [r[2] for r in results if r[2] is not None]
        lock_txt = f"median lock {statistics.median(locks):.2f} s ({len(locks)} of {n} lock)" if locks else "no lock"
        print(f"{name:7} {n:3} clips  Accuracy1 {100.0 * sum(r[0] for r in results) / n:5.1f} %"
              f"  Accuracy2 {100.0 * sum(r[1] for r in results) / n:5.1f} %  {lock_txt}")


if __name__ == "__main__":
    main()
