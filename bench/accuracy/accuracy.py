#!/usr/bin/env python3
"""Tempo accuracy over the clips with known tempo.

Runs ritmora-analyze --json on every clip of truth.csv and prints, per clip and in total:
- the final reported tempo, its error, MIREX Accuracy1 (within 4 %) and Accuracy2 (also at x2, x1/2,
  x3, x1/3);
- lock: seconds from the clip's start to the first report within 4 % of the truth; for the clips with
  a tempo change, re-lock: seconds from the change to the first such report after it; "hold" is the
  peers' measure: the first report within 4 % after which every report stays within 4 % for 3 s;
- the beat-phase error for the clips with a known first beat: the median and 90th percentile of the
  absolute distance between each predicted beat and the nearest annotated beat (ms), and the median
  signed distance (positive: late);
- counts from the timeline: fast-adaptation commits (tempo_change events), octave commits (the
  correction label changing to "÷2", "×2" or "4:3"), flip-backs (a fast-adaptation commit within 3 s
  after an octave commit), and pull-backs (a commit that moved the report by more than 8 %, followed
  within 3 s by a report back within 4 % of the tempo reported before it).

Several engine variants can be compared (--variant "NAME:ANALYZER ARGS", repeatable); the summary
then gives each clip's Acc1/Acc2 per variant and the totals beside the peers' published figures.

--mends-table runs the engine as specified, each mend alone and all together (the names come from
the analyzer's help).

usage: accuracy.py --analyzer PATH [--clips DIR] [--buffer-size N] [--variant NAME:ARGS ...]
                   [--mends-table] [--brief]
"""

import argparse
import csv
import json
import math
import os
import shlex
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

TOLERANCE = 0.04
OCTAVES = (1.0, 2.0, 0.5, 3.0, 1.0 / 3.0)
HOLD_S = 3.0          # a lock must hold this long (the peers' measure)
FLIP_S = 3.0          # a fast commit this soon after an octave commit is a flip-back
PULL_S = 3.0          # a report back at the old tempo this soon after a commit is a pull-back
MOVE = 0.08           # a commit that moves the report by more than this is a real move

# Published figures of the peers on the same clips (../shared/audio/README.md).
PEERS = [
    ("BTrack 1.0.7", "13 / 17", "1.0 s (14 of 20)", "1.4, 2.3, 7.5 s"),
    ("QLC+ BeatTracker", "10 / 17", "8.1 s (13 of 20)", "10.1, 8.1 s, never"),
    ("aubio tempo 0.4.9", "9 / 9", "-", "-"),
]


def within(bpm, truth, factors=(1.0,)):
    return bpm is not None and any(abs(bpm - truth * f) <= TOLERANCE * truth * f for f in factors)


def run_analyzer(analyzer, args, clip, buffer_size):
    out = subprocess.run([analyzer, "--json", "--buffer-size", str(buffer_size), *args, clip],
                         check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def mend_names(analyzer):
    """The mend names listed by the analyzer's --help."""
    out = subprocess.run([analyzer, "--help"], capture_output=True, text=True).stdout.splitlines()
    for i, line in enumerate(out):
        if line.lstrip().startswith("--mends LIST") and i + 1 < len(out):
            return [n for n in out[i + 1].strip().split(",") if n]
    return []


def percentile(values, q):
    s = sorted(values)
    if not s:
        return float("nan")
    k = (len(s) - 1) * q
    lo, hi = math.floor(k), math.ceil(k)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def fmt(v, pattern="{:7.2f}", none="      -"):
    return none if v is None or (isinstance(v, float) and math.isnan(v)) else pattern.format(v)


def analyse(events, row):
    truth = float(row["bpm"])
    change = float(row["change_time_s"]) if row.get("change_time_s") else None
    first_beat = float(row["first_beat_s"]) if row.get("first_beat_s") else None
    end = events[-1] if events and events[-1]["event"] == "end" else {"t": 0.0, "bpm": None}
    final = end["bpm"]
    start = change if change is not None else 0.0
    reports = [e for e in events if e["event"] == "bpm"]
    lock = next((e["t"] - start for e in reports if e["t"] >= start and within(e["bpm"], truth)), None)
    hold = None
    for i, e in enumerate(reports):
        if e["t"] < start or not within(e["bpm"], truth) or e["t"] + HOLD_S > end["t"]:
            continue
        if all(within(r["bpm"], truth) for r in reports[i:] if r["t"] <= e["t"] + HOLD_S):
            hold = e["t"] - start
            break

    commits = [e["t"] for e in events if e["event"] == "tempo_change"]
    octave_commits, last_fix = [], ""
    for e in events:
        if e["event"] == "acf":
            if e["fix"] and e["fix"] != last_fix:
                octave_commits.append(e["t"])
            last_fix = e["fix"]
    flips = sum(1 for c in commits if any(0.0 <= c - o <= FLIP_S for o in octave_commits))
    pulls = 0
    for c in commits:
        before = next((r["bpm"] for r in reversed(reports) if r["t"] <= c and r["bpm"]), None)
        after = [r for r in reports if c < r["t"] <= c + PULL_S and r["bpm"]]
        if before and after and abs(after[0]["bpm"] / before - 1.0) > MOVE:
            if any(within(r["bpm"], before) for r in after[1:]):
                pulls += 1

    phase = None
    if first_beat is not None:
        period = 60.0 / truth
        errs = []
        for e in events:
            if e["event"] == "beat_phase" and e["beat"] is not None:
                k = round((e["beat"] - first_beat) / period)
                errs.append(1000.0 * (e["beat"] - (first_beat + k * period)))
        if errs:
            absd = [abs(x) for x in errs]
            phase = (statistics.median(absd), percentile(absd, 0.9), statistics.median(errs), len(errs))
    confs = [e["conf"] for e in events if e["event"] == "acf"]
    return {
        "file": row["file"], "truth": truth, "final": final, "change": change is not None,
        "a1": within(final, truth), "a2": within(final, truth, OCTAVES), "lock": lock, "hold": hold,
        "commits": len(commits), "octave": len(octave_commits), "flips": flips, "pulls": pulls,
        "phase": phase, "conf": statistics.median(confs) if confs else None,
    }


def print_variant(name, results, brief):
    print(f"== {name}")
    if not brief:
        print(f"{'clip':32} {'truth':>7} {'final':>7} {'A1':>2} {'A2':>2} {'lock':>6} {'hold':>6}"
              f" {'conf':>5} {'fast':>4} {'oct':>3} {'flip':>4} {'pull':>4}"
              f" {'beat ms: med':>12} {'p90':>5} {'signed':>6}")
        for r in results:
            ph = r["phase"]
            print(f"{r['file']:32} {r['truth']:7.2f} {fmt(r['final'])} {'y' if r['a1'] else '.':>2}"
                  f" {'y' if r['a2'] else '.':>2} {fmt(r['lock'], '{:6.2f}', '     -')}"
                  f" {fmt(r['hold'], '{:6.2f}', '     -')} {fmt(r['conf'], '{:5.2f}', '    -')}"
                  f" {r['commits']:4d} {r['octave']:3d} {r['flips']:4d} {r['pulls']:4d}"
                  + (f" {ph[0]:12.1f} {ph[1]:5.1f} {ph[2]:+6.1f}" if ph else f" {'-':>12} {'-':>5} {'-':>6}"))
    summary = totals(results)
    print(f"steady {summary['n']:2d} clips: Acc1 {summary['a1']}/{summary['n']}  Acc2 {summary['a2']}/{summary['n']}"
          f"  lock median {fmt(summary['lock'], '{:.2f}', '-')} s ({summary['locked']} lock)"
          f"  hold median {fmt(summary['hold'], '{:.2f}', '-')} s ({summary['held']} hold)"
          f"  fast commits {summary['commits']} (max {summary['max_commits']} on one clip)"
          f"  octave commits {summary['octave']}  flip-backs {summary['flips']}  pull-backs {summary['pulls']}")
    print(f"change {len(summary['relock'])} clips: Acc1 {summary['c_a1']}  re-lock "
          + ", ".join(fmt(x, '{:.2f} s', 'never') for x in summary["relock"])
          + f"  fast commits {summary['c_commits']}  pull-backs {summary['c_pulls']}")
    print(f"beat phase ({summary['ph_n']} clips with a first beat): median of clip medians"
          f" {fmt(summary['ph_med'], '{:.1f}', '-')} ms;"
          f" on the {summary['ph_ok_n']} of them with the right final tempo (Acc1):"
          f" median of clip medians {fmt(summary['ph_ok_med'], '{:.1f}', '-')} ms,"
          f" median signed {fmt(summary['ph_ok_signed'], '{:+.1f}', '-')} ms")
    print()
    return summary


def totals(results):
    steady = [r for r in results if not r["change"]]
    change = [r for r in results if r["change"]]
    locks = [r["lock"] for r in steady if r["lock"] is not None]
    holds = [r["hold"] for r in steady if r["hold"] is not None]
    ph = [r for r in results if r["phase"]]
    ph_ok = [r for r in ph if r["a1"]]
    return {
        "n": len(steady), "a1": sum(r["a1"] for r in steady), "a2": sum(r["a2"] for r in steady),
        "lock": statistics.median(locks) if locks else None, "locked": len(locks),
        "hold": statistics.median(holds) if holds else None, "held": len(holds),
        "commits": sum(r["commits"] for r in steady), "max_commits": max((r["commits"] for r in steady), default=0),
        "octave": sum(r["octave"] for r in steady), "flips": sum(r["flips"] for r in steady),
        "pulls": sum(r["pulls"] for r in steady),
        "relock": [r["lock"] for r in change], "c_a1": sum(r["a1"] for r in change),
        "c_commits": sum(r["commits"] for r in change), "c_pulls": sum(r["pulls"] for r in change),
        "ph_n": len(ph), "ph_med": statistics.median([r["phase"][0] for r in ph]) if ph else None,
        "ph_ok_n": len(ph_ok),
        "ph_ok_med": statistics.median([r["phase"][0] for r in ph_ok]) if ph_ok else None,
        "ph_ok_signed": statistics.median([r["phase"][2] for r in ph_ok]) if ph_ok else None,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--analyzer", required=True)
    ap.add_argument("--clips", default=os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared", "audio"))
    ap.add_argument("--buffer-size", type=int, default=512)
    ap.add_argument("--variant", action="append", default=[],
                    help='"NAME:ARGS": a run of the analyzer with these extra arguments (repeatable)')
    ap.add_argument("--brief", action="store_true", help="totals only for each variant")
    ap.add_argument("--mends-table", action="store_true",
                    help="as specified, each mend alone, all mends (in addition to any --variant)")
    ap.add_argument("--no-aubio", action="store_true", help="(kept for compatibility)")
    args = ap.parse_args()

    truth_csv = os.path.join(args.clips, "truth.csv")
    if not os.path.exists(truth_csv):
        sys.exit(f"accuracy.py: no truth.csv in {args.clips}")
    with open(truth_csv, newline="") as f:
        rows = list(csv.DictReader(f))
    variants = [(v.split(":", 1)[0], shlex.split(v.split(":", 1)[1]) if ":" in v else []) for v in args.variant]
    if args.mends_table:
        variants.append(("as specified", ["--as-specified"]))
        variants += [(m, ["--mends", m]) for m in mend_names(args.analyzer)]
        variants.append(("all mends", ["--mends", "all"]))
    if not variants:
        variants = [("engine", [])]

    all_results = []
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        for name, extra in variants:
            def one(row, extra=extra):
                events = run_analyzer(args.analyzer, extra, os.path.join(args.clips, row["file"]), args.buffer_size)
                return analyse(events, row)
            results = list(pool.map(one, rows))
            all_results.append((name, results, print_variant(name, results, args.brief)))

    if len(variants) > 1:
        print("Acc1/Acc2 per clip (y = right, 2 = right only at another metrical level, . = wrong)")
        for k, (n, _, _) in enumerate(all_results):
            print(f"  column {k}: {n}")
        print(f"{'clip':32} " + " ".join(f"{k:>7}" for k in range(len(all_results))))
        for i, row in enumerate(rows):
            cells = []
            for _, results, _ in all_results:
                r = results[i]
                cells.append(("y" if r["a1"] else ("2" if r["a2"] else ".")) + f" {r['commits']:2d}c")
            print(f"{row['file']:32} " + " ".join(f"{c:>7}" for c in cells))
        print()
    print(f"{'variant':28} {'Acc1':>5} {'Acc2':>5} {'lock med':>9} {'hold med':>9} {'fast':>5} {'max':>4}"
          f" {'re-lock after the change':>26} {'beat ms (A1 clips)':>19}")
    for name, _, s in all_results:
        relock = ", ".join(fmt(x, '{:.1f}', 'never') for x in s["relock"])
        print(f"{name:28} {s['a1']:2d}/{s['n']:<2d} {s['a2']:2d}/{s['n']:<2d} {fmt(s['lock'], '{:8.2f}s', '        -')}"
              f" {fmt(s['hold'], '{:8.2f}s', '        -')} {s['commits']:5d} {s['max_commits']:4d} {relock:>26}"
              f" {fmt(s['ph_ok_med'], '{:19.1f}', '                  -')}")
    for name, acc, lock, relock in PEERS:
        print(f"{name:28} {acc:>11} {'lock ' + lock:>20} {'':10} {relock:>26}")


if __name__ == "__main__":
    main()
