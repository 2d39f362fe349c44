#!/usr/bin/env python3
"""The bridge's figures in one run, printed as a table with the targets:
  - per block (64, 576, 1024 frames), the time one run() of the bridge takes
    with a module that does nothing (the passthrough fixture: the bridge's
    own cost), offline (blocks back to back) and at the audio's pace, beside
    the machine's floor measured just before in the same run: a plain futex
    ping-pong between two processes on one page in /dev/shm, at the same pace.
    Each instance's first block is left out: it holds the module's first call
    and is timed as instantiate to the first block's end, below;
  - instantiate to the end of the first block, cold (no wineserver for the
    prefix) and warm;
  - a one-hour 44.1 kHz 16-bit stereo file through module 0 with sox's
    ladspa effect against dsphost run --module 0 on the same file (needs the
    bridge's commands, build/bridge/dsphost-bridge).
usage: bridge_bench.py ROOT PREFIX [--blocks N] [--hour-seconds S]"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

ROOT, PREFIX = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ARGS = sys.argv[3:]
BLOCKS = int(ARGS[ARGS.index("--blocks") + 1]) if "--blocks" in ARGS else 3000
HOUR = int(ARGS[ARGS.index("--hour-seconds") + 1]) if "--hour-seconds" in ARGS else 3600
WIN32 = os.path.join(ROOT, "build", "win32")
BRIDGE = os.path.join(ROOT, "build", "bridge")
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
HOST_EXE = os.path.join(WIN32, "dsphost.exe")
RATE = 44100


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def quantiles(values):
    values = sorted(values)
    return values[len(values) // 2], values[int(0.99 * (len(values) - 1))], values[-1]


def floor(pace_us, rounds):
    """Each round trip of the plain futex ping-pong, in microseconds."""
    times = os.path.join(work, "floor.txt")
    subprocess.run([os.path.join(BRIDGE, "bridge_floor"), "--rounds", str(rounds), "--pace-us", str(pace_us),
                    "--times", times], capture_output=True, check=True)
    with open(times) as f:
        return [int(l) / 1000 for l in f]


def drive(dll, raw, block, extra=()):
    times = os.path.join(work, "times.txt")
    r = subprocess.run([os.path.join(BRIDGE, "instance_driver"), "--dll", dll, "--sha256", sha256(dll), "--module",
                        "0", "--block", str(block), "--prefix", PREFIX, "--host-exe", HOST_EXE, "--wine-run", WINE_RUN,
                        "--in", raw, "--out", os.path.join(work, "out.raw"), "--times", times, *extra],
                       capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit("bridge_bench: the driver failed: " + r.stderr)
    first = float([l for l in r.stdout.splitlines() if l.startswith("first-block-ms ")][0].split()[1])
    with open(times) as f:
        return [int(l) / 1000 for l in f], first, r.stderr


def fmt(q):
    return "%.1f / %.1f / %.1f" % q


work = tempfile.mkdtemp(prefix="klang-bridge-bench-")
try:
    passthrough = os.path.join(WIN32, "fixtures", "passthrough.dll")
    print("| block | pace | bridge run() µs: median / p99 / max | floor µs: median / p99 / max | "
          "median ≤ floor + 20 µs | p99 ≤ 2 × floor's |")
    print("|---|---|---|---|---|---|")
    for block in [64, 576, 1024]:
        raw = os.path.join(work, "in.raw")
        period_us = block * 1000000 // RATE
        for pace, extra, floor_pace in [("offline", (), 0), ("real time", ("--realtime",), period_us)]:
            # In turns, so that both see the same moments of a busy machine;
            # at the audio's pace about 10 s of blocks each.
            rounds = BLOCKS if pace == "offline" else max(200, min(BLOCKS, 10 * RATE // block))
            turns = 4
            n = rounds // turns
            with open(raw, "wb") as f:
                f.write(os.urandom(block * n * 4))
            fl, br, late = [], [], ""
            for _ in range(turns):
                fl += floor(floor_pace, n)
                times, _, err = drive(passthrough, raw, block, extra)
                br += times[1:]
                if "did not answer" in err:
                    late = "; some blocks were late"
            fq, bq = quantiles(fl), quantiles(br)
            print("| %d | %s | %s | %s | %s | %s |" % (
                block, pace + late, fmt(bq), fmt(fq), "yes" if bq[0] <= fq[0] + 20 else "no",
                "yes" if bq[1] <= 2 * fq[1] else "no"))
    sys.stdout.flush()

    # Instantiate to the first block's end: cold, with the prefix's server
    # ended (the first instance starts it), then warm.
    raw = os.path.join(work, "one.raw")
    with open(raw, "wb") as f:
        f.write(bytes(576 * 4))
    env = dict(os.environ, WINEPREFIX=PREFIX)
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
    subprocess.run(["wineserver", "-w"], env=env, capture_output=True)
    _, cold, _ = drive(passthrough, raw, 576)
    _, warm, _ = drive(passthrough, raw, 576)
    print()
    print("| instantiate to the end of the first block | ms |")
    print("|---|---|")
    print("| cold (no wineserver) | %.0f |" % cold)
    print("| warm | %.0f |" % warm)
    sys.stdout.flush()

    # The hour through sox's ladspa effect and through dsphost run.
    tool = os.path.join(BRIDGE, "dsphost-bridge")
    print()
    if not os.path.exists(tool):
        print("(the hour through sox: skipped, build/bridge/dsphost-bridge is not built)")
        sys.exit(0)
    dll = os.path.join(WIN32, "dsp_Klangtest.dll")
    long_wav = os.path.join(work, "hour.wav")
    subprocess.run(["sox", "-n", "-r", str(RATE), "-b", "16", "-c", "2", long_wav, "synth", str(HOUR), "sine", "440",
                    "vol", "0.3"], check=True)
    home = os.path.join(work, "home")
    benv = dict(os.environ, DSPHOST_BRIDGE_HOME=home, DSPHOST_WINEPREFIX=PREFIX, LADSPA_PATH=BRIDGE)
    subprocess.run([tool, "add", dll], env=benv, check=True, capture_output=True)
    listed = json.loads(subprocess.run([tool, "list", "--json"], env=benv, check=True, capture_output=True).stdout)
    label = [p["ladspa_label"] for p in listed["plugins"] if p["module"] == 0 and p["channels"] == 2][0]

    def timed(cmd, env=None):
        t0 = time.monotonic()
        r = subprocess.run(cmd, env=env, capture_output=True, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            sys.exit("bridge_bench: %s failed: %s" % (cmd[0], r.stderr.decode()))
        return time.monotonic() - t0

    ran = timed([WINE_RUN, PREFIX, HOST_EXE, "run", dll, "--module", "0", "--in", long_wav, "--out",
                 os.path.join(work, "run.wav")])
    # -D: sox dithers its 16-bit output after any effect unless told not to.
    soxed = timed(["sox", "-D", long_wav, os.path.join(work, "sox.wav"), "ladspa", "dsphost_bridge.so", label], env=benv)

    def frames(path):
        with wave.open(path, "rb") as w:
            return hashlib.sha256(w.readframes(w.getnframes())).hexdigest()

    same = frames(os.path.join(work, "run.wav")) == frames(os.path.join(work, "sox.wav"))
    print("| %d s of 44.1 kHz 16-bit stereo through module 0 | wall s |" % HOUR)
    print("|---|---|")
    print("| dsphost run --module 0 | %.1f |" % ran)
    print("| sox -D ... ladspa dsphost_bridge.so %s | %.1f (%.2f×, target ≤ 1.5×; output %s) |" % (
        label, soxed, soxed / ran, "the same, word for word" if same else "DIFFERENT"))
finally:
    shutil.rmtree(work, True)
