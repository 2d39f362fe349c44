#!/usr/bin/env python3
"""The audio path's table: the figures of one scripts/bench run beside the
targets, with a verdict for each.

    bench_table.py DIR

DIR holds modify.json, rms.json and grabber.json (the native benchmarks'
JSON output) and wine.txt (bench_audio_path's figures, "name value" lines).
"""
import json
import sys
from pathlib import Path

# Module 2 and INIT2 as they were measured when the capture was built
# (native, 576-frame 16-bit stereo blocks; under Wine by dsphost run). The
# figures vary by about 20 % with the machine's load, so "as before" means
# at most 1.25 times these.
CAPTURE_NOTE = {
    "modify2_file_ns": 2205,
    "modify2_null_ns": 268,
    "modify2_wine_us": 4.24,
    "init2_us": {1: 28.9, 100: 563, 1000: 5360},
}
NOT_SLOWER = 1.25


def nanoseconds(benchmarks, name):
    for b in benchmarks:
        if b["name"] == name and b.get("run_type", "iteration") == "iteration":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            return b["real_time"] * scale
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench_table.py DIR")
    out = Path(sys.argv[1])
    modify = json.loads((out / "modify.json").read_text())["benchmarks"]
    rms = json.loads((out / "rms.json").read_text())["benchmarks"]
    grabber = json.loads((out / "grabber.json").read_text())["benchmarks"]
    wine = {}
    for line in (out / "wine.txt").read_text().splitlines():
        name, value = line.split()
        wine[name] = float(value)

    rows = []

    def row(what, figure, target, passed):
        rows.append((what, figure, target, "met" if passed else "NOT MET"))

    for bits, goal in ((8, 0.8), (16, 1.0), (24, 0.8), (32, 0.8)):
        ns, copy = wine[f"modify0.{bits}.ns"], wine[f"modify0.{bits}.memcpy_ns"]
        ratio = copy / ns
        row(f"MODIFY0 {bits}-bit, DLL under Wine", f"{ns:.1f} ns per block, {ratio:.2f} x memcpy's throughput",
            f">= {goal:.1f} x", ratio >= goal)

    measure = nanoseconds(rms, "BM_MeasureBlock/16")
    mean = wine["modify1.ns"]
    row("MODIFY1 16-bit, mean per block", f"{mean / 1e3:.2f} us, {mean / measure:.1f} x native measureBlock "
        f"({measure / 1e3:.2f} us)", "<= 3 x measureBlock", mean <= 3 * measure)
    worst = wine["pace.modify1.max_us"]
    row("MODIFY1 16-bit, worst call in 10 s at the real pace, display running",
        f"{worst:.1f} us (median {wine['pace.modify1.median_us']:.1f}, 99.9 % {wine['pace.modify1.p999_us']:.1f})",
        "<= 200 us, quiet machine", worst <= 200)
    if "busy.modify1.max_us" in wine:
        rows.append(("MODIFY1 16-bit, the same on a busy machine",
                     f"{wine['busy.modify1.max_us']:.1f} us (median {wine['busy.modify1.median_us']:.1f}); "
                     f"a semaphore wait+release there: max {wine['busy.semaphore.max_us']:.1f} us", "(reported)", ""))
    quit_worst = wine["quit1.max_ms"]
    row("QUIT1, 50 cycles with audio before each stop",
        f"worst {quit_worst:.1f} ms (median {wine['quit1.median_ms']:.1f})", "worst <= 150 ms", quit_worst <= 150)
    rows.append(("INIT1, the same cycles", f"worst {wine['init1.max_ms']:.1f} ms (median {wine['init1.median_ms']:.1f})",
                 "(300 ms of pauses by design)", ""))

    to_file = nanoseconds(grabber, "BM_Modify2Block")
    to_null = nanoseconds(grabber, "BM_Modify2BlockToDevNull")
    row("MODIFY2, native, into a file", f"{to_file:.0f} ns per block", f"<= {NOT_SLOWER} x {CAPTURE_NOTE['modify2_file_ns']} ns",
        to_file <= NOT_SLOWER * CAPTURE_NOTE["modify2_file_ns"])
    row("MODIFY2, native, into /dev/null", f"{to_null:.0f} ns per block", f"<= {NOT_SLOWER} x {CAPTURE_NOTE['modify2_null_ns']} ns",
        to_null <= NOT_SLOWER * CAPTURE_NOTE["modify2_null_ns"])
    wine_modify2 = wine["modify2.ns"] / 1e3
    row("MODIFY2, DLL under Wine, into the capture", f"{wine_modify2:.2f} us per block (worst at the real pace "
        f"{wine['pace.modify2.max_us']:.1f} us)", f"<= {CAPTURE_NOTE['modify2_wine_us']} us", wine_modify2 <= CAPTURE_NOTE["modify2_wine_us"])
    for present, before in CAPTURE_NOTE["init2_us"].items():
        us = nanoseconds(grabber, f"BM_Init2/{present}/manual_time") / 1e3
        row(f"INIT2 with {present} captures present, native, without its 100 ms", f"{us:.1f} us",
            f"<= {NOT_SLOWER} x {before} us", us <= NOT_SLOWER * before)

    widths = [max(len(r[i]) for r in rows) for i in range(3)]
    print("\n== the audio path against its targets")
    for what, figure, target, verdict in rows:
        print(f"{what:<{widths[0]}}  {figure:<{widths[1]}}  {target:<{widths[2]}}  {verdict}")
    met = sum(1 for r in rows if r[3] == "met")
    missed = sum(1 for r in rows if r[3] == "NOT MET")
    print(f"\n{met} of {met + missed} targets met, {missed} not met; {len(rows) - met - missed} rows only reported")
    # A missed target fails the run, as a failed test does.
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
