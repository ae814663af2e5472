#!/usr/bin/env python3
"""Splices of two development clips with a hard cut, to measure what the engine does at a change of song.

Each splice is 20 s of one steady clip followed by 20 s of another one (from its start), both from the
same half of halves.csv, so thresholds chosen on one half can be checked on the other. Three kinds:
- tempo: the second clip's own tempo, unrelated to the first (no ratio 1, 2, 1/2, 3/2, 2/3, 4/3, 3/4,
  3 or 1/3 within 6 %): a real change, re-lock is measured;
- song:  the second clip stretched (sox tempo, pitch kept) to the first one's tempo: the song changes,
  the tempo stays; nothing should move (scored as steady);
- metre: the second clip stretched to x2, x1/2, x3/2 or x2/3 of the first one's tempo: the pulse
  stays; the output must not read it as a change (scored as steady at the first clip's tempo).
Writes OUT/<name>.flac, OUT/truth.csv and OUT/halves.csv (the columns of the clips' own files); skips
the work when every file is already there. stream.py measures them with --extra OUT.

usage: splices.py --shared DIR --mma DIR OUT
"""

import argparse
import csv
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RELATED = (1.0, 2.0, 0.5, 1.5, 2.0 / 3.0, 4.0 / 3.0, 0.75, 3.0, 1.0 / 3.0)
UNRELATED_TOL = 0.06
STRETCH = (0.8, 1.25)  # sox tempo factors kept within this span
CUT_S = 20.0
PER_HALF = {"tempo": 10, "song": 5, "metre": 6}
METRE_RATIOS = (2.0, 0.5, 1.5, 2.0 / 3.0)


def sources(shared, mma):
    truth = {}
    for path in (os.path.join(shared, "audio", "truth.csv"), os.path.join(mma, "truth.csv")):
        with open(path, newline="") as f:
            for r in csv.DictReader(f):
                if not r.get("change_time_s"):
                    truth[r["file"]] = (os.path.join(os.path.dirname(path), r["file"]), float(r["bpm"]))
    with open(os.path.join(HERE, "halves.csv"), newline="") as f:
        halves = {}
        for r in csv.DictReader(f):
            if r["file"] in truth:
                halves.setdefault(r["half"], []).append(r["file"])
    return truth, {h: sorted(v) for h, v in halves.items()}


def unrelated(a, b):
    return all(abs(b / (a * r) - 1.0) > UNRELATED_TOL for r in RELATED)


def plan(truth, files, half):
    """Deterministic pairs: (kind, first, second, sox tempo factor, truth row)."""
    out = []
    n = len(files)
    used = set()
    # Real changes: walk the list with a stride so that the pairs mix the corpora.
    k = 0
    for step in range(1, n):
        for i in range(n):
            if k >= PER_HALF["tempo"]:
                break
            a, b = files[i], files[(i + step * 7) % n]
            ta, tb = truth[a][1], truth[b][1]
            if a == b or a in used or not unrelated(ta, tb) or not (0.55 < tb / ta < 1.8):
                continue
            used.add(a)
            out.append(("tempo", a, b, 1.0, {"bpm": tb, "change": CUT_S, "before": ta, "after": tb}))
            k += 1
    # Same tempo, other song; and the same pulse at a metrical ratio.
    for kind, ratios in (("song", (1.0,)), ("metre", METRE_RATIOS)):
        k = 0
        for i in range(n):
            if k >= PER_HALF[kind]:
                break
            a = files[(i * 5 + (3 if kind == "metre" else 1)) % n]
            r = ratios[k % len(ratios)]
            ta = truth[a][1]
            best = None
            for b in files:
                if b == a:
                    continue
                f = ta * r / truth[b][1]
                if STRETCH[0] <= f <= STRETCH[1] and (best is None or abs(f - 1.0) < abs(best[1] - 1.0)):
                    best = (b, f)
            if best is None:
                continue
            out.append((kind, a, best[0], best[1], {"bpm": ta, "change": None, "before": ta, "after": ta}))
            k += 1
    return out


def name_of(kind, a, b, half):
    stem = lambda f: f.rsplit(".", 1)[0].replace("mma_", "m").replace("_", "")
    return f"spl{half}_{kind}_{stem(a)}_{stem(b)}.flac"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shared", default=os.path.join(HERE, "..", "..", "..", "shared"))
    ap.add_argument("--mma", required=True, help="the built accompaniments (stream.py's cache)")
    ap.add_argument("out")
    a = ap.parse_args()
    truth, halves = sources(a.shared, a.mma)
    rows = []
    for half, files in sorted(halves.items()):
        for kind, first, second, factor, tr in plan(truth, files, half):
            rows.append((half, kind, first, second, factor, tr, name_of(kind, first, second, half)))
    os.makedirs(a.out, exist_ok=True)
    missing = [r for r in rows if not os.path.exists(os.path.join(a.out, r[6]))]
    if missing:
        print(f"building {len(missing)} splices into {a.out} ...", file=sys.stderr)
    with tempfile.TemporaryDirectory() as tmp:
        for half, kind, first, second, factor, tr, name in missing:
            pa, pb = os.path.join(tmp, "a.wav"), os.path.join(tmp, "b.wav")
            subprocess.run(["sox", truth[first][0], "-r", "44100", "-c", "2", "-b", "16", pa, "trim", "0",
                            str(CUT_S)], check=True)
            stretch = [] if factor == 1.0 else ["tempo", "-m", f"{factor:.6f}"]
            subprocess.run(["sox", truth[second][0], "-r", "44100", "-c", "2", "-b", "16", pb, *stretch, "trim",
                            "0", str(CUT_S)], check=True)
            subprocess.run(["sox", pa, pb, os.path.join(a.out, name)], check=True)
    cols = ["file", "bpm", "genre", "change_time_s", "bpm_before", "bpm_after", "first_beat_s", "source", "license",
            "method", "notes"]
    with open(os.path.join(a.out, "truth.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(cols)
        for half, kind, first, second, factor, tr, name in rows:
            ch = tr["change"] is not None
            w.writerow([name, f"{tr['bpm']:.3f}", kind, f"{tr['change']:.3f}" if ch else "",
                        f"{tr['before']:.3f}" if ch else "", f"{tr['after']:.3f}" if ch else "", "",
                        f"{first} (0-20 s) + {second} (0-20 s, sox tempo {factor:.4f})", "as the sources",
                        "tempo of each source; hard cut", kind])
    with open(os.path.join(a.out, "halves.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["file", "corpus", "half", "genre_preset"])
        for half, kind, first, second, factor, tr, name in rows:
            w.writerow([name, "splice-" + kind, half, "Auto"])


if __name__ == "__main__":
    main()
