#!/usr/bin/env python3
"""scripts/plot-levels as the host's runs call it: a small levels CSV in, a
PNG out that a reader opens, and one-line errors for what is no such CSV."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "plot-levels")
FIXTURE = os.path.join(HERE, "levels.csv")
HEADER = "seconds,in_rms_dbfs,out_rms_dbfs,state,level_text\n"

try:
    from PIL import Image
except ImportError:
    Image = None


def run(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=60)


def rgb(hex_colour):
    return tuple(int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))


class PlotLevels(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="plot-levels-test-")
        self.png = os.path.join(self.dir.name, "levels.png")

    def tearDown(self):
        self.dir.cleanup()

    def write_csv(self, text):
        path = os.path.join(self.dir.name, "in.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_draws_levels_and_states_into_a_png(self):
        done = run(FIXTURE, self.png, "--title", "module 1 with a states script")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        kind = subprocess.run(["file", "-b", self.png], capture_output=True, text=True).stdout
        self.assertRegex(kind, r"^PNG image data, 1000 x 450\b")
        self.assertEqual([f for f in os.listdir(self.dir.name) if f != "levels.png"], [], "a temporary file was left")
        if Image is None:
            return
        # Every state's shading, each line and the -inf marks are drawn in
        # their own colours.
        with Image.open(self.png) as picture:
            picture.load()
            self.assertEqual(picture.size, (1000, 450))
            counts = {}
            for count, colour in picture.convert("RGB").getcolors(1000 * 450):
                counts[colour] = count
        colours = {"playing": "#d8efd8", "paused": "#fbeec4", "stopped": "#e2e2e2",
                   "input": "#1f5fa8", "output": "#d9600b", "level window": "#1e8c3a"}
        for what, colour in colours.items():
            self.assertGreater(counts.get(rgb(colour), 0), 40, f"no {what} ({colour}) in the picture")
        # The shading is as wide as its state lasts: playing 3.5 s, paused 1 s, stopped 0.5 s.
        playing, paused, stopped = (counts[rgb(colours[s])] for s in ("playing", "paused", "stopped"))
        self.assertAlmostEqual(paused / stopped, 2.0, delta=0.35)
        self.assertGreater(playing / paused, 2.5)

    def test_a_png_that_exists_is_replaced(self):
        with open(self.png, "wb") as f:
            f.write(b"old")
        done = run(FIXTURE, self.png)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_only_gaps_and_silence(self):
        path = self.write_csv(HEADER + "0.0,,,,\n0.1,-inf,-inf,stopped,-inf dB\n0.2,,,playing,0\n")
        done = run(path, self.png)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.getsize(self.png) > 1000)

    def test_what_is_no_levels_csv(self):
        cases = [
            ("missing", None, r"cannot open '.*no-such\.csv': No such file or directory"),
            ("empty", "", r"line 1: expected the columns seconds,in_rms_dbfs,out_rms_dbfs,state,level_text"),
            ("other header", "time,in,out,state,text\n0,1,2,playing,\n", r"line 1: expected the columns"),
            ("no rows", HEADER, r"in\.csv: no rows"),
            ("short row", HEADER + "0.0,-6,-26,playing\n", r"line 2: 4 fields, not 5"),
            ("bad time", HEADER + "zero,-6,-26,playing,\n", r"line 2: seconds 'zero' is not a number"),
            ("negative time", HEADER + "-0.1,-6,-26,playing,\n", r"line 2: seconds '-0.1' is not a time"),
            ("time goes back", HEADER + "0.2,,,,\n0.1,,,,\n", r"line 3: seconds go back from 0.2 to 0.1"),
            ("bad level", HEADER + "0.0,loud,-26,playing,\n", r"line 2: in_rms_dbfs 'loud' is not a number"),
            ("nan level", HEADER + "0.0,-6,nan,playing,\n", r"line 2: out_rms_dbfs 'nan' is not a level"),
            ("bad state", HEADER + "0.0,-6,-26,running,\n",
             r"line 2: state 'running' is not playing, paused, stopped or empty"),
        ]
        for name, text, message in cases:
            path = os.path.join(self.dir.name, "no-such.csv") if text is None else self.write_csv(text)
            done = run(path, self.png)
            self.assertEqual(done.returncode, 1, name)
            self.assertRegex(done.stderr, r"^plot-levels: " + ".*" + message, name)
            self.assertEqual(done.stderr.count("\n"), 1, name)
            self.assertFalse(os.path.exists(self.png), f"{name}: a picture was written")
            self.assertEqual(sorted(os.listdir(self.dir.name)), [] if text is None else ["in.csv"], name)

    def test_usage(self):
        for args in ([], [FIXTURE], [FIXTURE, self.png, "extra"], ["--bogus", FIXTURE, self.png]):
            done = run(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertRegex(done.stderr, r"^plot-levels: .*\nTry 'plot-levels --help' for more information\.\n$")
        done = run("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("seconds,in_rms_dbfs,out_rms_dbfs,state,level_text", done.stdout)
        self.assertTrue(re.match(r"^plot-levels \S+\n$", run("--version").stdout))


if __name__ == "__main__":
    unittest.main()
