#!/usr/bin/env python3
"""Real readers open the grabber's captures: sox (soxi) and libsndfile
(sndfile-info), run natively on the files inside the Wine prefix.

usage: capture_readers_test.py BUILD_DIR

Checks every capture the GrabberDll tests kept under BUILD_DIR/captures, and
captures that `dsphost run --module 2` makes of inputs in several formats.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PREFIX = os.path.join(BUILD, "test-prefix")


def header(path):
    """Our own reading of the 44-byte header: channels, rate, bits, data size."""
    with open(path, "rb") as f:
        h = f.read(44)
    channels, rate, _, align, bits = struct.unpack_from("<HIIHH", h, 22)
    (data,) = struct.unpack_from("<I", h, 40)
    return {"channels": channels, "rate": rate, "bits": bits, "align": align, "data": data}


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=False)


def soxi(path, flag):
    result = run("soxi", "-V1", flag, path)
    if result.returncode != 0:
        raise AssertionError(f"soxi {flag} {path}: {result.stderr.strip()}")
    return result.stdout.strip()


def sndfile_info(path):
    result = run("sndfile-info", path)
    if result.returncode != 0:
        raise AssertionError(f"sndfile-info {path}: {result.stdout.strip()} {result.stderr.strip()}")
    fields = {}
    for line in result.stdout.splitlines():
        m = re.match(r"\s*(Channels|Sample Rate|Frames|Bit Width|data)\s*:\s*(\d+)", line)
        if m:
            fields.setdefault(m.group(1), int(m.group(2)))
    return fields, result.stdout


def raw_samples(path):
    """The sample bytes as sox decodes them, in the file's own encoding."""
    result = subprocess.run(["sox", "-V1", path, "-t", "raw", "-"], capture_output=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"sox {path}: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout


class ReadersMixin:
    def assert_readers_agree(self, path):
        """Both readers report the format and length our header gives, and
        sox decodes exactly the data bytes stored after it."""
        h = header(path)
        frames = h["data"] // h["align"]
        self.assertEqual(soxi(path, "-t"), "wav", path)
        self.assertEqual(int(soxi(path, "-c")), h["channels"], path)
        self.assertEqual(int(soxi(path, "-r")), h["rate"], path)
        self.assertEqual(int(soxi(path, "-b")), h["bits"], path)
        self.assertEqual(int(soxi(path, "-s")), frames, path)
        fields, text = sndfile_info(path)
        expected = {"Channels": h["channels"], "Sample Rate": h["rate"], "Frames": frames,
                    "Bit Width": h["bits"], "data": h["data"]}
        self.assertEqual(fields, expected, f"{path}:\n{text}")
        with open(path, "rb") as f:
            stored = f.read()[44:44 + frames * h["align"]]
        self.assertEqual(raw_samples(path), stored, f"{path}: sox decodes other bytes than are stored")


class KeptCaptures(ReadersMixin, unittest.TestCase):
    def test_every_capture_of_the_dll_tests(self):
        root = os.path.join(BUILD, "captures")
        files = sorted(os.path.join(d, f) for d, _, names in os.walk(root) for f in names if f.endswith(".wav"))
        self.assertTrue(files, f"no captures under {root}: the GrabberDll tests keep them there")
        checked = 0
        for path in files:
            with self.subTest(capture=os.path.relpath(path, root)):
                if header(path)["channels"] == 0:
                    # Captured before any block since load: no format for a
                    # reader to report; its bytes are checked by the DLL test.
                    continue
                self.assert_readers_agree(path)
                checked += 1
        self.assertGreater(checked, 0)


class DsphostCaptures(ReadersMixin, unittest.TestCase):
    FORMATS = [(2, 44100, 16), (1, 22050, 24), (1, 8000, 8), (6, 48000, 16), (2, 96000, 32)]

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="capture-readers-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_dsphost_run_reports_a_capture_equal_to_the_input(self):
        for channels, rate, bits in self.FORMATS:
            with self.subTest(channels=channels, rate=rate, bits=bits):
                source = os.path.join(self.work, f"in-{channels}-{rate}-{bits}.wav")
                made = run("sox", "-V1", "-n", "-r", str(rate), "-c", str(channels), "-b", str(bits), source,
                           "synth", "0.3", "sine", "440", "gain", "-3")
                self.assertEqual(made.returncode, 0, made.stderr)
                result = run(os.path.join(SOURCE, "scripts", "wine-run"), PREFIX,
                             os.path.join(BUILD, "dsphost.exe"), "run", os.path.join(BUILD, "dsp_Klangtest.dll"),
                             "--module", "2", "--in", source)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertRegex(result.stdout, r"capture: C:\\WAcapture\\WAaudio\d+\.wav\n")
                self.assertRegex(result.stdout, r"capture data: \d+ bytes, equal to what was played\n")
                capture = re.search(r"capture on Linux: (.*)\n", result.stdout).group(1)
                self.assertTrue(os.path.realpath(capture).startswith(os.path.realpath(PREFIX)), capture)
                try:
                    self.assert_readers_agree(capture)
                    self.assertEqual(raw_samples(capture), raw_samples(source))
                finally:
                    os.remove(capture)


if __name__ == "__main__":
    unittest.main(verbosity=2)
