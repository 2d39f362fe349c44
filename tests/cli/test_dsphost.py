#!/usr/bin/env python3
"""dsphost as a user runs it: the built host and DLL under Wine, with WAV
files made by Python's wave module and by sox, read back by sox."""

import array
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

BUILD = os.environ.get("KLANG_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "win32"))
BUILD = os.path.abspath(BUILD)
PREFIX = os.path.join(BUILD, "test-prefix")
WINE_RUN = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "wine-run"))
DLL = os.path.join(BUILD, "dsp_Klangtest.dll")


def dsphost(*args):
    return subprocess.run([WINE_RUN, PREFIX, os.path.join(BUILD, "dsphost.exe"), *args],
                          capture_output=True, timeout=120)


def attenuate_word(v, bits):
    """The sample rule for one raw word value: m * 0.1f rounded, folded
    around the sign bit; the factor is exactly 13421773 / 2^27."""
    mask = (1 << bits) - 1
    negative = (v >> (bits - 1)) & 1
    m = mask - v if negative else v
    p = m * 13421773
    q, r = p >> 27, p & ((1 << 27) - 1)
    if r > (1 << 26) or (r == (1 << 26) and q & 1):
        q += 1
    return (mask - q if negative else q) & ((1 << (8 * ((bits + 7) // 8))) - 1)


def attenuate_bytes(data, bits):
    width = (bits + 7) // 8
    out = bytearray()
    for at in range(0, len(data), width):
        v = int.from_bytes(data[at:at + width], "little")
        out += attenuate_word(v, bits).to_bytes(width, "little")
    return bytes(out)


def write_wav(path, channels, rate, width, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(frames)


def tone_bytes(channels, rate, width, seconds, peak=0.5):
    full = (1 << (8 * width - 1)) - 1
    out = bytearray()
    for i in range(int(seconds * rate)):
        v = int(round(peak * full * math.sin(2 * math.pi * 997 * i / rate)))
        for c in range(channels):
            word = (v + 128) if width == 1 else v
            out += word.to_bytes(width, "little", signed=width > 1)
    return bytes(out)


def read_data(path):
    with wave.open(path, "rb") as w:
        return w.getnchannels(), w.getframerate(), w.getsampwidth(), w.readframes(w.getnframes())


def soxi(path, flag):
    return subprocess.run(["soxi", flag, path], capture_output=True, text=True, check=True).stdout.strip()


class ListCommand(unittest.TestCase):
    def test_lists_header_modules_and_validation(self):
        r = dsphost("list", DLL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode().splitlines(), [
            'dsp_Klangtest.dll: header version 0x20, "DSP - Plugin"',
            "module 0: DSP Testmodul 0 (-10dB)",
            "module 1: DSP Testmodul 1 (RMS)",
            "module 2: DSP Testmodul 2 (Audiograbber)",
            "validation hook: SF(1) = 1103528539 (as expected)",
        ])


class RunModule0(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dsphost-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_built_in_signal_is_20_db_quieter_and_boxes_come_in_order(self):
        out = self.path("out.wav")
        r = dsphost("run", DLL, "--module", "0", "--config", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        boxes = [l for l in lines if l.startswith("message box: ")]
        self.assertEqual(boxes, [
            "message box: Die 'Init'-Funktion von Modul 0 wurde aufgerufen.",
            "message box: Konfiguration Modul 0",
            "message box: >Mein erstes DSP-Plugin< sagt 'Auf Wiedersehen'",
        ])
        self.assertIn("input: built-in 1 kHz sine at -6 dBFS, 2 ch, 44100 Hz, 16 bits, 88200 frames", lines)
        self.assertTrue(any(l.startswith("played: 88200 frames in 154 blocks of up to 576 frames in ") for l in lines))
        self.assertIn("level in:  peak -6.00 dBFS, RMS -9.01 dBFS", lines)
        self.assertIn("level out: peak -26.00 dBFS, RMS -29.01 dBFS", lines)
        self.assertIn("change: RMS -20.00 dB", lines)
        self.assertTrue(any(l.startswith("ModifySamples: ") and "per block" in l for l in lines))
        self.assertEqual(soxi(out, "-c"), "2")
        self.assertEqual(soxi(out, "-r"), "44100")
        self.assertEqual(soxi(out, "-s"), "88200")

    def test_python_wave_files_come_back_attenuated_word_for_word(self):
        for channels, rate, width, block in [(1, 48000, 2, "576"), (2, 22050, 3, "1"), (3, 8000, 2, "1000")]:
            with self.subTest(channels=channels, width=width, block=block):
                data = tone_bytes(channels, rate, width, 0.25)
                src, out = self.path("in.wav"), self.path("out.wav")
                write_wav(src, channels, rate, width, data)
                r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", out, "--block", block)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("change: RMS -20.00 dB", r.stdout.decode())
                self.assertEqual(read_data(out), (channels, rate, width, attenuate_bytes(data, 8 * width)))

    def test_realtime_plays_at_the_signals_own_pace(self):
        src = self.path("half-second.wav")
        write_wav(src, 2, 44100, 2, tone_bytes(2, 44100, 2, 0.5))
        paced = dsphost("run", DLL, "--module", "0", "--in", src, "--realtime")
        self.assertEqual(paced.returncode, 0, paced.stderr)
        # The host prints how long the blocks took to hand over.
        played = [l for l in paced.stdout.decode().splitlines() if l.startswith("played: ")]
        self.assertEqual(len(played), 1)
        self.assertRegex(played[0], r"in (0\.[5-9]\d|[1-9]\d*\.\d+) s$")

    def test_sox_extensible_24_bit_file(self):
        src, out = self.path("sox.wav"), self.path("out.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "3", "-b", "24", src, "synth", "0.3", "sine", "440",
                        "gain", "-3"], check=True)
        with open(src, "rb") as f:
            self.assertEqual(struct.unpack_from("<H", f.read(22), 20)[0], 0xFFFE)  # WAVE_FORMAT_EXTENSIBLE
        r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("change: RMS -20.00 dB", r.stdout.decode())
        self.assertEqual(soxi(out, "-b"), "24")
        self.assertEqual(soxi(out, "-c"), "3")


class BadInput(unittest.TestCase):
    """Each bad input gets one line on stderr, a non-zero exit, no crash and
    no output file."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="dsphost-bad-")
        d = cls.dir
        with open(os.path.join(d, "text.dll"), "w") as f:
            f.write("not a library\n")
        # A PE32+ image: MZ header pointing at a PE signature for AMD64.
        pe64 = bytearray(512)
        pe64[0:2] = b"MZ"
        struct.pack_into("<I", pe64, 0x3C, 0x80)
        pe64[0x80:0x84] = b"PE\0\0"
        struct.pack_into("<HHIIIHH", pe64, 0x84, 0x8664, 0, 0, 0, 0, 0xF0, 0x2022)
        struct.pack_into("<H", pe64, 0x98, 0x20B)
        with open(os.path.join(d, "amd64.dll"), "wb") as f:
            f.write(pe64)
        good = tone_bytes(2, 44100, 2, 0.1)
        write_wav(os.path.join(d, "good.wav"), 2, 44100, 2, good)
        with open(os.path.join(d, "good.wav"), "rb") as f:
            whole = f.read()
        with open(os.path.join(d, "truncated.wav"), "wb") as f:
            f.write(whole[:len(whole) // 2])
        zero = bytearray(whole[:44])
        struct.pack_into("<H", zero, 22, 0)
        with open(os.path.join(d, "zero-channels.wav"), "wb") as f:
            f.write(zero)
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "floating-point", "-b", "32",
                        os.path.join(d, "float.wav"), "synth", "0.1", "sine", "440"], check=True)
        # A 32-bit DLL that is not a DSP library: one of Wine's own.
        cls.system_dll = os.path.join(PREFIX, "drive_c", "windows", "system32", "version.dll")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_each_gets_one_clear_line(self):
        d = self.dir
        good = os.path.join(d, "good.wav")
        rows = [
            (["run", os.path.join(d, "missing.dll"), "--module", "0", "--in", good], "no such file"),
            (["run", os.path.join(d, "text.dll"), "--module", "0", "--in", good], "not a DSP library: not a PE file"),
            (["run", os.path.join(d, "amd64.dll"), "--module", "0", "--in", good],
             "is not a 32-bit PE file (machine 0x8664)"),
            (["run", self.system_dll, "--module", "0", "--in", good], "does not export winampDSPGetHeader2"),
            (["run", os.path.join(BUILD, "dsphost.exe"), "--module", "0", "--in", good], "it is not a DLL"),
            (["run", DLL, "--module", "3", "--in", good], "module 3 is out of range: dsp_Klangtest.dll has modules 0 to 2"),
            (["run", DLL, "--module", "-1", "--in", good], "module -1 is out of range"),
            (["run", DLL, "--module", "0", "--in", os.path.join(d, "missing.wav")], "cannot open"),
            (["run", DLL, "--module", "0", "--in", os.path.join(d, "truncated.wav")], "truncated WAV file"),
            (["run", DLL, "--module", "0", "--in", os.path.join(d, "zero-channels.wav")], "0 channels"),
            (["run", DLL, "--module", "0", "--in", os.path.join(d, "float.wav")], "not PCM: format tag 3"),
            (["run", DLL, "--module", "0", "--in", good, "--block", "0"], "block size must be at least 1 frame"),
            (["run", DLL, "--module", "0", "--block", "many"], "--block needs a whole number"),
            (["list", os.path.join(d, "text.dll")], "not a PE file"),
        ]
        for args, message in rows:
            with self.subTest(args=args[:2] + args[2:4]):
                out = os.path.join(d, "out.wav")
                run_args = args + (["--out", out] if args[0] == "run" else [])
                r = dsphost(*run_args)
                self.assertNotEqual(r.returncode, 0)
                self.assertLess(r.returncode, 128)  # an exit, not a crash
                err = r.stderr.decode().splitlines()
                self.assertGreaterEqual(len(err), 1)
                self.assertTrue(err[0].startswith("dsphost: "), err)
                self.assertIn(message, err[0])
                self.assertEqual(len(err), 1, err)
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(out + ".part"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
