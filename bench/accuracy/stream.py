#!/usr/bin/env python3
"""What the operator receives: the application's /bpm and /beat stream on the development clips.

Runs ritmora-analyze --json (the engine and the controller's tempo path on simulated time) on the
clips of ../shared/audio and the generated accompaniments (built once into a cache directory), in
the two fixed halves of halves.csv, with the Auto preset and with the preset of each clip's genre,
at 44.1 and 48 kHz, and prints per clip and per half:
- Acc1 / Acc2 of the final /bpm (within 4 %; Acc2 also at x2, x1/2, x3, x1/3);
- time_acc1: share of the time from the first /bpm to the end during which the current /bpm is
  within 4 % of the truth (on a change clip, of the tempo playing at that time);
- excursions: a /bpm more than 4 % away from both the previous one and the final tempo that comes
  back within 4 % of that previous one within 5 s (counted once per excursion);
- the first /bpm: its time and its ratio to the truth ("ok" when within 4 % of x1, x2 or x1/2);
- lock: time of the first /bpm within 4 %; re-lock: from the change to the first /bpm within 4 % of
  the new tempo;
- /beat error: median distance from each /beat sent while the /bpm is right to the nearest
  annotated beat, where the first beat is known (ms); "off the beat": the clips whose median is
  over a quarter of a beat (beats sent between the annotated ones).
The peers' running tempi (../shared/audio/peers) are measured the same way and printed beside.

usage: stream.py --analyzer PATH [--shared DIR] [--cache DIR] [--rates 44100,48000]
                 [--presets auto,genre] [--variant NAME:ARGS ...] [--clips] [--jobs N]
                 [--extra DIR ...] [--only-extra] [--splices DIR] [--heldout DIR] [--half A,B,C,D]

The held-out accompaniments (heldout.list: grooves and tempos that are not in the dev list, halves C
and D in heldout-halves.csv) check that a choice made on the dev halves carries over: half C may
guide a choice, half D only checks one.
"""

import argparse
import csv
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

TOL = 0.04
OCTAVES = (1.0, 2.0, 0.5, 3.0, 1.0 / 3.0)
FIRST_OK = (1.0, 2.0, 0.5)
RETURN_S = 5.0
FIRST_BY_S = 3.0
HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = ("btrack", "qlcplus", "aubio_bpm")


def near(a, b, factors=(1.0,)):
    return a is not None and b and any(abs(a - b * f) <= TOL * b * f for f in factors)


def load_truth(shared, cache, extra=()):
    truth = {}
    for path in (os.path.join(shared, "audio", "truth.csv"), os.path.join(cache, "truth.csv"),
                 *(os.path.join(d, "truth.csv") for d in extra)):
        with open(path, newline="") as f:
            for r in csv.DictReader(f):
                num = lambda k: float(r[k]) if r.get(k) else None
                truth[r["file"]] = {
                    "dir": os.path.dirname(path), "bpm": float(r["bpm"]), "change": num("change_time_s"),
                    "before": num("bpm_before"), "after": num("bpm_after"), "first_beat": num("first_beat_s"),
                }
    return truth


def build_corpus(shared, cache, listing=None):
    script = os.path.join(shared, "audio", "mma", "build.sh")
    listing = listing or os.path.join(shared, "audio", "mma", "dev.list")
    names = [l.split()[0] for l in open(listing) if l.strip() and not l.startswith("#")]
    if all(os.path.exists(os.path.join(cache, n + ".flac")) for n in names) and \
            os.path.exists(os.path.join(cache, "truth.csv")):
        return
    print(f"building the accompaniments of {os.path.basename(listing)} into {cache} (once) ...", file=sys.stderr)
    subprocess.run(["bash", script, listing, cache], check=True)


def truth_at(t, tr):
    if tr["change"] is not None and tr["before"]:
        return tr["before"] if t < tr["change"] else tr["after"]
    return tr["bpm"]


def measure(reports, beats, tr, duration):
    """reports: [(t, bpm)], beats: [t] or None."""
    m = {"final": reports[-1][1] if reports else None}
    final_truth = tr["after"] if tr["change"] is not None else tr["bpm"]
    m["acc1"] = near(m["final"], final_truth)
    m["acc2"] = near(m["final"], final_truth, OCTAVES)
    if not reports:
        m.update(time_acc1=0.0, excursions=0, first_t=None, first_ratio=None, first_ok=False, lock=None,
                 relock=None, beat_ms=None, beat_off=False)
        return m
    # time within 4 %, in steps of 10 ms
    t0 = reports[0][0]
    right = total = 0
    i = 0
    t = t0
    while t < duration:
        while i + 1 < len(reports) and reports[i + 1][0] <= t:
            i += 1
        total += 1
        right += near(reports[i][1], truth_at(t, tr))
        t += 0.01
    m["time_acc1"] = right / total if total else 0.0
    # excursions
    exc = 0
    k = 1
    while k < len(reports):
        prev, (tk, r) = reports[k - 1][1], reports[k]
        if not near(r, prev) and not near(r, m["final"]):
            back = next((j for j in range(k + 1, len(reports))
                         if reports[j][0] - tk <= RETURN_S and near(reports[j][1], prev)), None)
            if back is not None:
                exc += 1
                k = back + 1
                continue
        k += 1
    m["excursions"] = exc
    m["first_t"], first = reports[0]
    m["first_ratio"] = first / truth_at(m["first_t"], tr)
    m["first_ok"] = near(first, truth_at(m["first_t"], tr), FIRST_OK)
    m["lock"] = next((t for t, b in reports if near(b, truth_at(t, tr)) and
                      (tr["change"] is None or t < tr["change"])), None)
    m["relock"] = None
    if tr["change"] is not None:
        m["relock"] = next((t - tr["change"] for t, b in reports if t >= tr["change"] and near(b, tr["after"])), None)
    m["beat_ms"] = None
    m["beat_off"] = False
    if beats is not None and tr["first_beat"] is not None and tr["change"] is None:
        period = 60.0 / tr["bpm"]
        errs = []
        j = 0
        for bt in beats:
            while j + 1 < len(reports) and reports[j + 1][0] <= bt:
                j += 1
            if reports[j][0] > bt or not near(reports[j][1], tr["bpm"]):
                continue
            x = (bt - tr["first_beat"]) / period
            errs.append(abs(x - round(x)) * period * 1000.0)
        m["beat_ms"] = statistics.median(errs) if errs else None
        m["beat_off"] = bool(errs) and m["beat_ms"] > 250.0 * period
    return m


def run_clip(analyzer, args, path, rate, preset):
    cmd = [analyzer, "--json", "--preset", preset, *args]
    if rate != 44100:
        cmd += ["--rate", str(rate)]
    out = subprocess.run([*cmd, path], check=True, capture_output=True, text=True).stdout
    reports, beats, duration = [], [], 0.0
    for line in out.splitlines():
        e = json.loads(line)
        if e["event"] == "/bpm" and e["bpm"] is not None:
            reports.append((e["t"], e["bpm"]))
        elif e["event"] == "/beat":
            beats.append(e["t"])
        elif e["event"] == "end":
            duration = e["t"]
    return reports, beats, duration


def peer_reports(shared, peer, f):
    sub = "mma" if f.startswith("mma_") else ""
    path = os.path.join(shared, "audio", "peers", peer, sub, f.rsplit(".", 1)[0] + ".txt")
    reports = []
    if os.path.exists(path):
        for line in open(path):
            p = line.split()
            if len(p) >= 2 and float(p[1]) > 0:
                reports.append((float(p[0]), float(p[1])))
    return reports


def peer_durations(shared, peer):
    out = {}
    for sub in ("", "mma"):
        path = os.path.join(shared, "audio", "peers", peer, sub, "summary.csv")
        if os.path.exists(path):
            with open(path, newline="") as f:
                for r in csv.DictReader(f):
                    out[r["file"]] = float(r["duration_s"])
    return out


def fmt(v, spec="{:.2f}", none="-"):
    return none if v is None else spec.format(v)


def summary(rows, steady):
    n = len(rows)
    pct = lambda k: 100.0 * sum(1 for r in rows if r[k]) / n if n else 0.0
    firsts = [r for r in rows if r["first_t"] is not None]
    relocks = [r["relock"] for r in rows if r["relock"] is not None]
    n_change = sum(1 for f, _ in steady if not _)
    beat = [r["beat_ms"] for r in rows if r["beat_ms"] is not None]
    exc_clips = sum(1 for (f, st), r in zip(steady, rows) if st and r["excursions"] > 0)
    first_in_time = sum(1 for r in rows if r["first_ok"] and r["first_t"] is not None and r["first_t"] <= FIRST_BY_S)
    return {
        "n": n, "acc1": pct("acc1"), "acc2": pct("acc2"),
        "time_acc1": statistics.median([r["time_acc1"] for r in rows]) if rows else 0.0,
        "exc": f"{exc_clips}/{sum(1 for _, st in steady if st)}",
        "first_ok": pct("first_ok"), "first_3s": 100.0 * first_in_time / n if n else 0.0,
        "first_t": statistics.median([r["first_t"] for r in firsts]) if firsts else None,
        "relock": statistics.median(relocks) if relocks else None,
        "relock_n": f"{len(relocks)}/{n_change}",
        "beat": statistics.median(beat) if beat else None,
        "beat_off": f"{sum(1 for r in rows if r['beat_off'])}/{len(beat)}",
    }


def print_summary(label, s):
    print(f"  {label:<34} Acc1 {s['acc1']:5.1f} %  Acc2 {s['acc2']:5.1f} %  time_acc1 {s['time_acc1']:.3f}  "
          f"excursions {s['exc']:>6}  first ok {s['first_ok']:5.1f} % (<=3 s {s['first_3s']:5.1f} %, "
          f"median {fmt(s['first_t'], '{:.1f} s')})  re-lock {fmt(s['relock'], '{:.1f} s')} ({s['relock_n']})  "
          f"/beat {fmt(s['beat'], '{:.1f} ms')} ({s['beat_off']} off the beat)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--analyzer", required=True)
    ap.add_argument("--shared", default=os.path.join(HERE, "..", "..", "..", "shared"))
    ap.add_argument("--cache", default=None, help="where the accompaniments are built (default: next to the analyzer)")
    ap.add_argument("--rates", default="44100,48000")
    ap.add_argument("--presets", default="auto,genre")
    ap.add_argument("--variant", action="append", default=[], help="NAME:ANALYZER ARGS")
    ap.add_argument("--clips", action="store_true", help="print every clip")
    ap.add_argument("--half", default="A,B")
    ap.add_argument("--jobs", type=int, default=max(1, min(6, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--extra", action="append", default=[],
                    help="a directory with more clips, its truth.csv and halves.csv (e.g. splices.py's)")
    ap.add_argument("--only-extra", action="store_true", help="measure the --extra clips alone")
    ap.add_argument("--splices", default=None, metavar="DIR",
                    help="build the splices of splices.py into DIR (once) and measure them as --extra")
    ap.add_argument("--heldout", default=None, metavar="DIR",
                    help="build the held-out accompaniments of heldout.list into DIR (once) and measure "
                         "them as --extra (halves C and D: add them to --half)")
    a = ap.parse_args()
    cache = a.cache or os.path.join(os.path.dirname(os.path.abspath(a.analyzer)), "..", "..", "mma")
    cache = os.path.abspath(cache)
    build_corpus(a.shared, cache)
    if a.splices:
        subprocess.run([sys.executable, os.path.join(HERE, "splices.py"), "--shared", a.shared, "--mma", cache,
                        a.splices], check=True)
        a.extra.append(a.splices)
    if a.heldout:
        heldout = os.path.abspath(a.heldout)
        build_corpus(a.shared, heldout, os.path.join(HERE, "heldout.list"))
        shutil.copyfile(os.path.join(HERE, "heldout-halves.csv"), os.path.join(heldout, "halves.csv"))
        a.extra.append(heldout)
    truth = load_truth(a.shared, cache, a.extra)
    tables = ([] if a.only_extra else [os.path.join(HERE, "halves.csv")]) + \
        [os.path.join(d, "halves.csv") for d in a.extra]
    table = []
    for path in tables:
        with open(path, newline="") as f:
            table += [dict(r, extra=path != tables[0] or a.only_extra) for r in csv.DictReader(f)
                      if r["half"] in a.half.split(",")]
    corpora = list(dict.fromkeys(r["corpus"] for r in table))
    variants = [v.split(":", 1) for v in a.variant] or [["engine", ""]]
    rates = [int(r) for r in a.rates.split(",")]
    presets = a.presets.split(",")

    jobs = []
    for name, args in variants:
        for rate in rates:
            for pk in presets:
                for r in table:
                    preset = "Auto" if pk == "auto" else r["genre_preset"]
                    jobs.append((name, shlex.split(args), rate, pk, r["file"], preset))

    def work(j):
        name, args, rate, pk, f, preset = j
        tr = truth[f]
        reports, beats, duration = run_clip(a.analyzer, args, os.path.join(tr["dir"], f), rate, preset)
        return j, measure(reports, beats, tr, duration)

    with ThreadPoolExecutor(a.jobs) as ex:
        results = {(j[0], j[2], j[3], j[4]): m for j, m in ex.map(work, jobs)}

    halves = sorted({r["half"] for r in table})
    for name, _ in variants:
        for rate in rates:
            for pk in presets:
                print(f"\n== {name}, {rate} Hz, {'Auto preset' if pk == 'auto' else 'genre preset'}")
                for h in halves:
                    rows_h = [r for r in table if r["half"] == h]
                    if a.clips:
                        print(f"  half {h}: file, truth, final, acc1/acc2, time_acc1, excursions, first (t, ratio), "
                              f"lock, re-lock, /beat ms")
                        for r in rows_h:
                            m = results[(name, rate, pk, r["file"])]
                            tr = truth[r["file"]]
                            print(f"    {r['file']:<36} {tr['bpm']:7.2f} {fmt(m['final']):>7} "
                                  f"{int(m['acc1'])}/{int(m['acc2'])} {m['time_acc1']:.3f} {m['excursions']:2d} "
                                  f"{fmt(m['first_t'], '{:.2f}')} {fmt(m['first_ratio'], '{:.3f}')} "
                                  f"{fmt(m['lock'], '{:.1f}')} {fmt(m['relock'], '{:.1f}')} {fmt(m['beat_ms'], '{:.1f}')}")
                    for corpus in (*corpora, None):
                        rs = [r for r in rows_h if corpus is None or r["corpus"] == corpus]
                        ms = [results[(name, rate, pk, r["file"])] for r in rs]
                        steady = [(r["file"], truth[r["file"]]["change"] is None) for r in rs]
                        print_summary(f"half {h} {corpus or 'all'} ({len(rs)})", summary(ms, steady))
    if 44100 in rates and not a.only_extra:
        print("\n== peers (their running tempo, 44.1 kHz; no beat output; the clips of halves.csv)")
        for peer in PEERS:
            durations = peer_durations(a.shared, peer)
            for h in halves:
                rows_h = [r for r in table if r["half"] == h and not r["extra"]]
                ms = [measure(peer_reports(a.shared, peer, r["file"]), None, truth[r["file"]],
                              durations.get(r["file"], 30.0)) for r in rows_h]
                steady = [(r["file"], truth[r["file"]]["change"] is None) for r in rows_h]
                print_summary(f"{peer} half {h} ({len(rows_h)})", summary(ms, steady))


if __name__ == "__main__":
    main()
