#!/usr/bin/env python3
"""dsphost as a user runs it: scripts/dsphost with the built host, our DLL and
the fixture plug-ins under Wine, in the tests' own prefix, with WAV files made
by Python's wave module and by sox, read back by sox and wave."""

import json
import math
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.path.abspath(os.environ.get("KLANG_BUILD_DIR", os.path.join(ROOT, "build", "win32")))
PREFIX = os.path.join(BUILD, "test-prefix")
DSPHOST = os.path.join(ROOT, "scripts", "dsphost")
DLL = os.path.join(BUILD, "dsp_Klangtest.dll")
FIXTURES = os.path.join(BUILD, "fixtures")
ENV = dict(os.environ, DSPHOST_WINEPREFIX=PREFIX)
AS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def fixture(name):
    return os.path.join(FIXTURES, name + ".dll")


class Run:
    def __init__(self, completed):
        self.code = completed.returncode
        self.raw_out, self.raw_err = completed.stdout, completed.stderr
        self.out = completed.stdout.decode("utf-8")
        self.err = completed.stderr.decode("utf-8")
        self.lines = self.out.splitlines()
        self.err_lines = self.err.splitlines()


def dsphost(*args, timeout=120, cwd=None):
    return Run(subprocess.run([DSPHOST, *args], capture_output=True, timeout=timeout, env=ENV, cwd=cwd,
                              stdin=subprocess.DEVNULL))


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


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def digest(path):
    with open(path, "rb") as f:
        return f.read()


class TempDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dsphost-")

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def assertNoStrayFiles(self, directory, expected):
        self.assertEqual(sorted(os.listdir(directory)), sorted(expected))

    def assertUnixLines(self, r):
        self.assertNotIn(b"\r", r.raw_out)
        self.assertNotIn(b"\r", r.raw_err)


class Scripts(TempDir):
    """The wrapper scripts a user starts from."""

    def test_wine_run_takes_a_relative_prefix_and_has_a_usage(self):
        wine_run = os.path.join(ROOT, "scripts", "wine-run")
        for args, status in [(["--help"], 0), ([], 2)]:
            r = subprocess.run([wine_run, *args], capture_output=True, cwd=self.dir, text=True)
            self.assertEqual(r.returncode, status)
            self.assertTrue((r.stdout if status == 0 else r.stderr).startswith("usage: scripts/wine-run PREFIX PROGRAM"))
        self.assertEqual(os.listdir(self.dir), [])  # no prefix or lock file named after an option
        prefix = os.path.relpath(PREFIX, self.dir)
        r = subprocess.run([wine_run, prefix, os.path.join(BUILD, "dsphost.exe"), "--version"], capture_output=True,
                           cwd=self.dir, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stdout), (0, "dsphost 1.0.0\n"), r.stderr)

    def test_environment_trouble_in_one_line(self):
        write_text(self.path("file"), "")
        for env, message in [
                (dict(ENV, TMPDIR=self.path("nonexistent")), f"dsphost: TMPDIR={self.path('nonexistent')} cannot be "
                 "used: No such file or directory (Wine keeps its server's files there)"),
                (dict(ENV, DSPHOST_WINEPREFIX=self.path("file", "prefix")),
                 f"dsphost: cannot make the Wine prefix {self.path('file', 'prefix')}: Not a directory")]:
            with self.subTest(message):
                p = run_raw(["--version"], env=env)
                self.assertEqual((p.returncode, p.stdout, p.stderr.decode()), (1, b"", message + "\n"))
        self.assertEqual(os.listdir(self.dir), ["file"])  # no lock file beside the prefix

    def test_a_read_only_checkout_names_the_way_out(self):
        checkout = self.path("checkout")
        os.mkdir(checkout)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", checkout], capture_output=True).returncode:
            self.skipTest("cannot mount a file system here")
        try:
            for part in ["scripts/dsphost", "scripts/wine-run", "build/win32/dsphost.exe", "build/win32/dsp_Klangtest.dll"]:
                os.makedirs(os.path.dirname(os.path.join(checkout, part)), exist_ok=True)
                shutil.copy2(os.path.join(ROOT, part) if part.startswith("scripts") else os.path.join(BUILD, part[12:]),
                             os.path.join(checkout, part))
            subprocess.run(["mount", "-o", "remount,ro", checkout], check=True)
            env = {k: v for k, v in os.environ.items() if k != "DSPHOST_WINEPREFIX"}
            p = subprocess.run([os.path.join(checkout, "scripts", "dsphost"), "--version"], capture_output=True,
                               env=env, stdin=subprocess.DEVNULL, text=True)
            self.assertEqual((p.returncode, p.stderr), (1, f"dsphost: cannot make the Wine prefix {checkout}/build/win32/"
                                                           "wineprefix: Read-only file system (DSPHOST_WINEPREFIX names a "
                                                           "prefix to use instead)\n"))
        finally:
            subprocess.run(["umount", checkout], check=False)

    def test_dsphost_runs_from_anywhere(self):
        r = subprocess.run([DSPHOST, "list", os.path.relpath(DLL, self.dir)], capture_output=True, cwd=self.dir,
                           env=ENV, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0], 'dsp_Klangtest.dll: header version 0x20, "DSP - Plugin"')
        # Through a symbolic link on the PATH, and a relative link to that link.
        os.mkdir(self.path("bin"))
        os.symlink(DSPHOST, self.path("bin", "dsphost-link"))
        os.symlink("dsphost-link", self.path("bin", "dsphost"))
        r = subprocess.run(["dsphost", "--version"], capture_output=True, cwd=self.dir, text=True,
                           env=dict(ENV, PATH=self.path("bin") + os.pathsep + ENV["PATH"]), stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "dsphost 1.0.0\n", ""))


class Listing(unittest.TestCase):
    def test_our_library(self):
        r = dsphost("list", DLL)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.lines, [
            'dsp_Klangtest.dll: header version 0x20, "DSP - Plugin"',
            "module 0: DSP Testmodul 0 (-10dB)",
            "module 1: DSP Testmodul 1 (RMS)",
            "module 2: DSP Testmodul 2 (Audiograbber)",
            "validation hook: SF(1) = 1103528539 (as expected)",
        ])
        self.assertNotIn(b"\r", r.raw_out)

    def test_json_form_for_programs(self):
        r = dsphost("list", "--json", DLL)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(len(r.lines), 1)
        self.assertEqual(json.loads(r.out), {
            "file": "dsp_Klangtest.dll", "header_version": 32, "description": "DSP - Plugin",
            "modules": [{"index": 0, "description": "DSP Testmodul 0 (-10dB)"},
                        {"index": 1, "description": "DSP Testmodul 1 (RMS)"},
                        {"index": 2, "description": "DSP Testmodul 2 (Audiograbber)"}],
            "validation_hook": "SF(1) = 1103528539 (as expected)"})
        odd = dsphost("list", fixture("odd_texts"), "--json")
        self.assertEqual(odd.code, 0, odd.err)
        listed = json.loads(odd.out)
        self.assertIsNone(listed["description"])
        self.assertEqual([m["description"] for m in listed["modules"]],
                         [None, "fixture: Grüße", "fixture: passes audio through"])

    def test_headers_without_a_hook_are_listed_and_survived(self):
        three = dsphost("list", fixture("threefield"))
        self.assertEqual(three.code, 0, three.err)
        self.assertEqual(three.lines[:2], ['threefield.dll: header version 0x20, "fixture: three-field header"',
                                           "module 0: fixture: passes audio through"])
        self.assertRegex(three.lines[2], r"^validation hook: none \(calling the word after the module lookup "
                                         r"faulted: access violation writing 0x00000010 at threefield\.dll\+0x[0-9a-f]+\)$")
        beside = dsphost("run", fixture("needs_beside"), "--module", "0")
        self.assertEqual(beside.code, 0, beside.err)
        odd = dsphost("list", fixture("odd_texts"))
        self.assertEqual(odd.code, 0, odd.err)
        self.assertEqual(odd.lines[:4], ["odd_texts.dll: header version 0x20, (cannot be read)", "module 0: (none)",
                                         "module 1: fixture: Grüße", "module 2: fixture: passes audio through"])
        for args in (["list"], ["run"]):
            bad = dsphost(*args, fixture("bad_module_pointer"), *(["--module", "0"] if args == ["run"] else []))
            self.assertEqual((bad.code, bad.out), (1, ""), bad.err)
            self.assertEqual(bad.err_lines, [f"dsphost: {fixture('bad_module_pointer')}: the module lookup returned an "
                                             "address that cannot be read for module 1 (0x00000010)"])
        old = dsphost("list", fixture("wrong_version"))
        self.assertEqual(old.code, 0, old.err)
        self.assertEqual(old.lines[-1], "validation hook: none (a header older than 0x20 has none)")
        note = "dsphost: note: header version 0x10 is older than 0x20: the player would not load this plug-in"
        self.assertEqual(old.err_lines, [note])
        played = dsphost("run", fixture("wrong_version"), "--module", "0")
        self.assertEqual((played.code, played.err_lines), (0, [note]))
        # Headers of 0x21 and 0x22 have their hook in the same place.
        newer = dsphost("list", fixture("header_0x21"))
        self.assertEqual((newer.code, newer.lines[0], newer.lines[-1]),
                         (0, 'header_0x21.dll: header version 0x21, "fixture: header of version 0x21 with a hook"',
                          "validation hook: SF(1) = 1103528539 (as expected)"), newer.err)


class HelpAndVersion(unittest.TestCase):
    def test_help_goes_to_stdout_with_status_0(self):
        for args, first in [(["--help"], "usage: dsphost COMMAND [ARGS]..."),
                            (["-h"], "usage: dsphost COMMAND [ARGS]..."),
                            (["help"], "usage: dsphost COMMAND [ARGS]..."),
                            (["help", "run"], "usage: dsphost run PLUGIN.dll --module N [OPTION]..."),
                            (["run", "--help"], "usage: dsphost run PLUGIN.dll --module N [OPTION]..."),
                            (["run", DLL, "--module", "0", "--help"], "usage: dsphost run PLUGIN.dll --module N [OPTION]..."),
                            (["list", "--help"], "usage: dsphost list PLUGIN.dll [--json]")]:
            with self.subTest(args=args):
                r = dsphost(*args)
                self.assertEqual((r.code, r.err), (0, ""))
                self.assertEqual(r.lines[0], first)
        r = dsphost("--version")
        self.assertEqual((r.code, r.out, r.err), (0, "dsphost 1.0.0\n", ""))


class UsageErrors(unittest.TestCase):
    """Each usage error: status 2, one line naming the problem and the usage line."""

    def test_table(self):
        run = "usage: dsphost run PLUGIN.dll --module N [OPTION]..."
        top = "usage: dsphost COMMAND [ARGS]... (dsphost --help lists the commands)"
        rows = [
            ([], "dsphost: no command given", top),
            (["frobnicate"], "dsphost: unknown command 'frobnicate'", top),
            (["--frob"], "dsphost: unknown option '--frob' before the command", top),
            (["help", "frob"], "dsphost: help: unknown command 'frob'", "usage: dsphost help [COMMAND]"),
            (["list"], "dsphost: list: no plug-in given", "usage: dsphost list PLUGIN.dll [--json]"),
            (["list", "a.dll", "b.dll"], "dsphost: list: unexpected argument 'b.dll'", "usage: dsphost list PLUGIN.dll [--json]"),
            (["run"], "dsphost: run: no plug-in given", run),
            (["run", DLL], "dsphost: run: --module N is required", run),
            (["run", DLL, "--module"], "dsphost: run: --module needs N", run),
            (["run", DLL, "--module", "one"], "dsphost: run: --module takes a whole number, not 'one'", run),
            (["run", DLL, "--module=0", "--block", "-5"],
             "dsphost: run: --block takes a whole number of frames from 1 to 2147483647, not '-5'", run),
            (["run", DLL, "--module=0", "--block=0"],
             "dsphost: run: --block takes a whole number of frames from 1 to 2147483647, not '0'", run),
            (["run", DLL, "--module=0", "--block=2147483648"],
             "dsphost: run: --block takes a whole number of frames from 1 to 2147483647, not '2147483648'", run),
            (["run", DLL, "--module", "0", "--block", "many"],
             "dsphost: run: --block takes a whole number of frames from 1 to 2147483647, not 'many'", run),
            (["run", DLL, "--module", "0", "--player-version", "5.91"],
             "dsphost: run: --player-version takes a number from 0 to 0x7FFFFFFF (decimal or 0x hex), not '5.91'", run),
            (["run", DLL, "--module", "0", "--frob"], "dsphost: run: unknown option '--frob'", run),
            (["run", DLL, "--module", "0", "-x"], "dsphost: run: unknown option '-x'", run),
            (["run", DLL, "--module", "0", "--realtime=yes"], "dsphost: run: --realtime takes no value", run),
            (["run", DLL, "other.dll", "--module", "0"], "dsphost: run: unexpected argument 'other.dll'", run),
            (["run", DLL, "--module", "0", "--in="], "dsphost: run: --in needs a file name", run),
            (["run", DLL, "--in", "a.wav", "--module", "0", "--in=b.wav"],
             "dsphost: run: --in is given twice ('a.wav' and 'b.wav')", run),
            (["run", DLL, "--module", "0", "--module", "1"], "dsphost: run: --module is given twice ('0' and '1')", run),
            (["run", DLL, "--module", "0", "--out", "x.wav", "--out", "y.wav"],
             "dsphost: run: --out is given twice ('x.wav' and 'y.wav')", run),
            (["run", DLL, "--module", "0", "--out", "song.APE"],
             "dsphost: run: --out song.APE: dsphost writes WAV, and through ffmpeg FLAC, MP3, Ogg, Opus, M4A, AAC, "
             "AIFF, AU, WavPack, Matroska, CAF and W64, not ape", run),
            (["run", DLL, "--module", "0", "--plot", "levels.pdf"],
             "dsphost: run: --plot levels.pdf: dsphost draws PNG (.png) or SVG (.svg), not pdf", run),
            (["validate", DLL, "--level", "3", "--level=4"], "dsphost: validate: --level is given twice ('3' and '4')",
             "usage: dsphost validate PLUGIN.dll [OPTION]..."),
            (["run", DLL, "--module", "0", "--states", "playing:2s,dancing:1s"],
             'dsphost: run: --states: bad step "dancing:1s" (expected playing, paused or stopped, a colon and a '
             'duration such as 2s or 500ms)', run),
            (["run", DLL, "--module", "0", "--interactive"],
             "dsphost: run: --interactive needs a display: this Wine prefix has the null graphics driver, "
             "which shows no windows", run),
        ]
        for args, message, usage in rows:
            with self.subTest(args=args):
                r = dsphost(*args)
                self.assertEqual(r.code, 2, r.err)
                self.assertEqual(r.err_lines, [message, usage])
                self.assertEqual(r.out, "")


class RunFailures(TempDir):
    """Each failure: status 1, one line on stderr that names what failed and
    why, and no output file or temporary file left."""

    def setUp(self):
        super().setUp()
        d = self.dir
        with open(self.path("text.dll"), "w") as f:
            f.write("not a library\n")
        pe64 = bytearray(512)  # MZ header pointing at a PE signature for AMD64
        pe64[0:2] = b"MZ"
        struct.pack_into("<I", pe64, 0x3C, 0x80)
        pe64[0x80:0x84] = b"PE\0\0"
        struct.pack_into("<HHIIIHH", pe64, 0x84, 0x8664, 0, 0, 0, 0, 0xF0, 0x2022)
        struct.pack_into("<H", pe64, 0x98, 0x20B)
        with open(self.path("amd64.dll"), "wb") as f:
            f.write(pe64)
        write_wav(self.path("good.wav"), 2, 44100, 2, tone_bytes(2, 44100, 2, 0.1))
        header = bytearray(digest(self.path("good.wav"))[:44])
        struct.pack_into("<H", header, 22, 0)
        with open(self.path("zero-channels.wav"), "wb") as f:
            f.write(header)
        os.mkdir(self.path("folder.wav"))

    def test_table(self):
        p = self.path
        good = p("good.wav")
        version_dll = os.path.join(PREFIX, "drive_c", "windows", "system32", "version.dll")
        rows = [
            (["run", p("missing.dll"), "--module", "0"],
             f"cannot open {p('missing.dll')}: No such file or directory"),
            (["run", p("text.dll"), "--module", "0"], f"{p('text.dll')} is not a DSP library: not a PE file"),
            (["run", p("amd64.dll"), "--module", "0"], f"{p('amd64.dll')} is not a 32-bit PE file (machine 0x8664)"),
            (["run", version_dll, "--module", "0"],
             f"{version_dll} is not a DSP library: it does not export winampDSPGetHeader2"),
            (["run", os.path.join(BUILD, "dsphost.exe"), "--module", "0"],
             f"{os.path.join(BUILD, 'dsphost.exe')} is not a DSP library: it is not a DLL"),
            (["run", DLL, "--module", "3"], "module 3 is out of range: dsp_Klangtest.dll has modules 0 to 2"),
            (["run", DLL, "--module", "-1"], "module -1 is out of range: dsp_Klangtest.dll has modules 0 to 2"),
            (["run", DLL, "--module", "99999999999"],
             "module 99999999999 is out of range: dsp_Klangtest.dll has modules 0 to 2"),
            (["run", DLL, "--module", "0", "--in", p("missing.wav")],
             f"cannot open {p('missing.wav')}: No such file or directory"),
            (["run", DLL, "--module", "0", "--in", p("folder.wav")], f"cannot open {p('folder.wav')}: Is a directory"),
            (["run", DLL, "--module", "0", "--in", p("zero-channels.wav")], f"{p('zero-channels.wav')}: WAV file has 0 channels"),
            (["run", fixture("null_callback"), "--module", "1"], "module 1: ModifySamples is missing (a null pointer)"),
            (["run", fixture("null_callback"), "--module", "0", "--config"], "module 0: Config is missing (a null pointer)"),
            (["run", fixture("needs_runtime"), "--module", "0"],
             f"cannot load {fixture('needs_runtime')}: it needs libgcc_s_dw2-1.dll and libstdc++-6.dll, "
             "which this system does not have"),
            (["run", fixture("too_many"), "--module", "0"],
             "module 0: ModifySamples returned 1153 for block 1 (frames 0 to 575) of 576 frames; "
             "it may return 0 to 1152"),
            (["run", fixture("quit_needs_pump"), "--module", "0", "--timeout-ms", "500"],
             "module 0: Quit has not returned after 500 ms; the run is ended"),
            (["list", p("text.dll")], f"{p('text.dll')} is not a DSP library: not a PE file"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                out = p("out.wav")
                before = sorted(os.listdir(self.dir))
                r = dsphost(*(args + (["--out", out] if args[0] == "run" else [])))
                self.assertEqual(r.code, 1, r.err)
                self.assertEqual(r.err_lines, ["dsphost: " + message])
                self.assertUnixLines(r)
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_faults_name_the_callback_the_exception_and_the_place(self):
        rows = [
            (0, [], r"module 0: ModifySamples faulted in block 3 \(frames 1152 to 1727\): access violation writing "
                    r"0x00000010 at faults\.dll\+0x[0-9a-f]+"),
            (1, [], r"module 1: ModifySamples faulted in block 3 \(frames 1152 to 1727\): stack overflow at "
                    r"faults\.dll\+0x[0-9a-f]+"),
            (2, [], r"module 2: ModifySamples faulted in block 3 \(frames 1152 to 1727\): illegal instruction at "
                    r"faults\.dll\+0x[0-9a-f]+"),
            (3, [], r"module 3: Init faulted: access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+"),
            (4, [], r"module 4: Quit faulted: access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+"),
            (5, ["--config"], r"module 5: Config faulted: access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+"),
        ]
        # A plug-in that ends the process through its imports fails the callback it was in.
        ends = r"a call of {} at ends_process\.dll\+0x[0-9a-f]+, which would have ended the host"
        rows += [
            (0, [], r"module 0: Init faulted: " + ends.format(r"ExitProcess\(0\)"), "ends_process"),
            (1, [], r"module 1: ModifySamples faulted in block 3 \(frames 1152 to 1727\): " +
                    ends.format(r"TerminateProcess\(this process, 0\)"), "ends_process"),
            (2, [], r"module 2: Quit faulted: " + ends.format(r"abort\(\)"), "ends_process"),
            (3, [], r"module 3: Init faulted: " + ends.format(r"ExitThread\(7\)").replace("the host", "a thread of the host"),
             "ends_process"),
        ]
        for module, extra, pattern, *name in rows:
            with self.subTest(module=module, fixture=name):
                r = dsphost("run", fixture(name[0] if name else "faults"), "--module", str(module), "--out",
                            self.path("out.wav"), *extra)
                self.assertEqual(r.code, 1, r.err)
                self.assertEqual(len(r.err_lines), 1, r.err)
                self.assertRegex(r.err_lines[0], "^dsphost: " + pattern + "$")
                self.assertNoStrayFiles(self.dir, ["text.dll", "amd64.dll", "good.wav", "zero-channels.wav",
                                                   "folder.wav"])


class RunModule0(TempDir):
    def test_built_in_signal_is_20_db_quieter_and_boxes_come_in_order(self):
        out = self.path("out.wav")
        r = dsphost("run", DLL, "--module", "0", "--config", "--out", out)
        self.assertEqual(r.code, 0, r.err)
        self.assertUnixLines(r)
        self.assertEqual(r.lines[:9], [
            'dsp_Klangtest.dll: header version 0x20, "DSP - Plugin"',
            "module 0: DSP Testmodul 0 (-10dB)",
            "input: built-in 1 kHz sine at -6 dBFS, 2 channels, 44100 Hz, 16 bits, 88200 frames (2.00 s)",
            "message box: Die 'Init'-Funktion von Modul 0 wurde aufgerufen.",
            "message box: Konfiguration Modul 0",
            "message box: >Mein erstes DSP-Plugin< sagt 'Auf Wiedersehen'",
            "played: 88200 frames (2.00 s) in 154 blocks of up to 576 frames",
            "returned: 88200 frames (2.00 s), latency 0 frames",
            "level in:  peak -6.00 dBFS, RMS -9.01 dBFS",
        ])
        self.assertEqual(r.lines[9:11], ["level out: peak -26.00 dBFS, RMS -29.01 dBFS", "change: RMS -20.00 dB"])
        self.assertRegex(r.lines[11], r"^ModifySamples: [\d.]+ ms in all, [\d.]+ us per block on average, [\d.]+ us at most$")
        self.assertEqual(r.lines[12:], [f"output: {out}"])
        self.assertEqual((soxi(out, "-c"), soxi(out, "-r"), soxi(out, "-s")), ("2", "44100", "88200"))
        self.assertNoStrayFiles(self.dir, ["out.wav"])

    def test_python_wave_files_come_back_attenuated_word_for_word(self):
        for channels, rate, width, block in [(1, 48000, 2, "576"), (2, 22050, 3, "1"), (3, 8000, 2, "1000"),
                                             (2, 8000, 2, "2147483647")]:
            with self.subTest(channels=channels, width=width, block=block):
                data = tone_bytes(channels, rate, width, 0.25)
                src, out = self.path("in.wav"), self.path("out.wav")
                write_wav(src, channels, rate, width, data)
                r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", out, "--block", block)
                self.assertEqual(r.code, 0, r.err)
                self.assertIn("change: RMS -20.00 dB", r.lines)
                self.assertEqual(read_data(out), (channels, rate, width, attenuate_bytes(data, 8 * width)))

    def test_a_block_larger_than_the_input_is_the_input(self):
        src = self.path("in.wav")
        write_wav(src, 2, 8000, 2, tone_bytes(2, 8000, 2, 0.1))
        r = dsphost("run", DLL, "--module", "0", "--in", src, "--block", "1073741824")
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("played: 800 frames (0.10 s) in 1 block of up to 800 frames", r.lines)

    def test_realtime_plays_at_the_signals_own_pace(self):
        src = self.path("half-second.wav")
        write_wav(src, 2, 44100, 2, tone_bytes(2, 44100, 2, 0.5))
        quick = time.monotonic()
        dsphost("run", DLL, "--module", "0", "--in", src)
        quick = time.monotonic() - quick
        paced = time.monotonic()
        r = dsphost("run", DLL, "--module", "0", "--in", src, "--realtime")
        paced = time.monotonic() - paced
        self.assertEqual(r.code, 0, r.err)
        self.assertGreaterEqual(paced - quick, 0.4)

    def test_sox_extensible_24_bit_file(self):
        src, out = self.path("sox.wav"), self.path("out.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "3", "-b", "24", src, "synth", "0.3", "sine", "440",
                        "gain", "-3"], check=True)
        with open(src, "rb") as f:
            self.assertEqual(struct.unpack_from("<H", f.read(22), 20)[0], 0xFFFE)  # WAVE_FORMAT_EXTENSIBLE
        r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", out)
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("change: RMS -20.00 dB", r.lines)
        self.assertEqual((soxi(out, "-b"), soxi(out, "-c")), ("24", "3"))

    def test_names_outside_ascii_in_and_out(self):
        os.makedirs(self.path("日本語"))
        src, out = self.path("日本語", "曲 é.wav"), self.path("日本語", "出力 ü.wav")
        data = tone_bytes(1, 8000, 2, 0.1)
        write_wav(src, 1, 8000, 2, data)
        r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", out)
        self.assertEqual(r.code, 0, r.err)
        self.assertIn(f"input: {src}, 1 channel, 8000 Hz, 16 bits, 800 frames (0.10 s)", r.lines)
        self.assertEqual(r.lines[-1], f"output: {out}")
        self.assertEqual(read_data(out)[3], attenuate_bytes(data, 16))
        missing = self.path("日本語", "fehlt ß.wav")
        r = dsphost("run", DLL, "--module", "0", "--in", missing)
        self.assertEqual(r.err_lines, [f"dsphost: cannot open {missing}: No such file or directory"])


def chunks(path):
    """(id, body) of every chunk of a RIFF/WAVE file, in order."""
    data = digest(path)
    out, at = [], 12
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        out.append((cid, data[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    return out


def riff(parts):
    body = b"WAVE" + b"".join(cid + struct.pack("<I", len(b)) + b + (b"\0" if len(b) & 1 else b"") for cid, b in parts)
    return b"RIFF" + struct.pack("<I", len(body)) + body


class Streams(TempDir):
    """Input read and output written block by block: whatever a WAV carries
    comes through, files cut short or of unknown length play to their end,
    pipes work both ways, and memory stays small whatever the length."""

    def test_format_and_other_chunks_come_through_unchanged(self):
        made = self.path("sox.wav")
        subprocess.run(["sox", "-D", "-n", "-r", "48000", "-c", "6", "-b", "24", made, "synth", "0.2", "sine", "440",
                        "gain", "-6"], check=True)
        parts = dict(chunks(made))
        self.assertEqual(struct.unpack_from("<H", parts[b"fmt "], 0)[0], 0xFFFE)
        listing = b"INFO" + b"ICMT" + struct.pack("<I", 5) + b"hallo\0"
        cue = struct.pack("<II", 1, 7) + b"\0" * 20
        src, out = self.path("in.wav"), self.path("out.wav")
        with open(src, "wb") as f:
            f.write(riff([(b"fmt ", parts[b"fmt "]), (b"LIST", listing), (b"data", parts[b"data"]), (b"cue ", cue)]))
        r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", out)
        self.assertEqual(r.code, 0, r.err)
        got = chunks(out)
        self.assertEqual([c for c, _ in got], [b"fmt ", b"LIST", b"data", b"cue "])
        self.assertEqual(got[0][1], parts[b"fmt "])  # extensible, with its channel mask and subformat
        self.assertEqual((got[1][1], got[3][1]), (listing, cue))
        self.assertEqual(got[2][1], attenuate_bytes(parts[b"data"], 24))

    def test_cut_and_open_ended_files_play_to_their_end_with_a_note(self):
        data = tone_bytes(1, 8000, 2, 0.5)
        whole = self.path("whole.wav")
        write_wav(whole, 1, 8000, 2, data)
        cut, open_ended = self.path("cut.wav"), self.path("open.wav")
        with open(cut, "wb") as f:
            f.write(digest(whole)[:44 + 3001])
        header = bytearray(digest(whole))
        struct.pack_into("<I", header, 40, 0xFFFFFFFF)
        with open(open_ended, "wb") as f:
            f.write(header)
        for path, notes, frames in [
                (cut, [f"dsphost: note: {cut}: data chunk says 8000 bytes, the file holds 3001: reading to the end "
                       "of the file", f"dsphost: note: {cut}: data ends inside a frame: its last byte is dropped"], 1500),
                (open_ended, [f"dsphost: note: {open_ended}: data chunk size 0xFFFFFFFF: reading to the end of the file"],
                 4000)]:
            with self.subTest(path):
                out = self.path("out.wav")
                r = dsphost("run", DLL, "--module", "0", "--in", path, "--out", out)
                self.assertEqual(r.code, 0, r.err)
                self.assertEqual(r.err_lines, notes)
                self.assertEqual(read_data(out)[3], attenuate_bytes(data[:2 * frames], 16))

    def test_sizes_writers_left_and_chunks_never_carried_raw(self):
        data = tone_bytes(1, 8000, 2, 0.25)
        fmt = struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16)
        zero = self.path("zero.wav")
        with open(zero, "wb") as f:  # what a recorder that never finished leaves
            f.write(b"RIFF" + struct.pack("<I", 36) + b"WAVEfmt " + struct.pack("<I", 16) + fmt + b"data" +
                    struct.pack("<I", 0) + data)
        second = self.path("second.wav")
        with open(second, "wb") as f:
            f.write(riff([(b"fmt ", fmt), (b"data", data), (b"data", data), (b"fmt ", fmt)]))
        out = self.path("out.wav")
        for src, notes in [
                (zero, [f"dsphost: note: {zero}: data chunk says 0 bytes, the file holds {len(data)}: reading to the "
                        "end of the file"]),
                (second, [f"dsphost: note: {second}: a second data chunk ({len(data)} bytes) is left out: only the first "
                          "is played", f"dsphost: note: {second}: a fmt chunk after the data is left out"])]:
            with self.subTest(src):
                r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", out)
                self.assertEqual(r.code, 0, r.err)
                self.assertEqual(r.err_lines, notes)
                self.assertEqual([c for c, _ in chunks(out)], [b"fmt ", b"data"])
                self.assertEqual(decoded_by("ffmpeg", out), attenuate_bytes(data, 16))
        # sox writing into a pipe leaves 0x7FFFF000 as the data size.
        sox = subprocess.Popen(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", "-t", "wav", "-", "synth", "0.25",
                                "sine", "440"], stdout=subprocess.PIPE)
        p = subprocess.run([DSPHOST, "run", DLL, "--module", "0", "--in", "-"], stdin=sox.stdout, capture_output=True,
                           env=ENV, timeout=120)
        sox.wait()
        r = Run(p)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.err_lines, ["dsphost: note: standard input: data chunk size 0x7FFFF000, which streaming "
                                       "writers leave: reading to the end of the input"])
        self.assertIn("input: standard input, 1 channel, 8000 Hz, 16 bits, length not known until its end", r.lines)
        self.assertIn("played: 2000 frames (0.25 s) in 4 blocks of up to 576 frames", r.lines)

    def test_a_file_past_4_gib_whose_sizes_wrapped(self):
        src = self.path("wrapped.wav")
        data = (1 << 32) + 4000
        with open(src, "wb") as f:  # sparse: only the header takes room
            f.write(b"RIFF" + struct.pack("<I", (36 + data) & 0xFFFFFFFF) + b"WAVEfmt " +
                    struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16) + b"data" + struct.pack("<I", data & 0xFFFFFFFF))
            f.truncate(44 + data)
        p = subprocess.Popen([DSPHOST, "run", DLL, "--module", "0", "--in", src, "--realtime"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=ENV, stdin=subprocess.DEVNULL)
        first = p.stdout.readline().decode()
        while first and not first.startswith("input:"):
            first = p.stdout.readline().decode()
        p.send_signal(signal.SIGINT)
        stdout, stderr = p.communicate(timeout=60)
        self.assertEqual(first, f"input: {src}, 2 channels, 44100 Hz, 16 bits, {data // 4} frames ({data / 4 / 44100:.2f} s)\n")
        self.assertEqual(stderr.decode().splitlines()[0],
                         f"dsphost: note: {src}: data chunk says 4000 bytes, the file holds {data}: its 32-bit size "
                         f"wrapped, the data is {data} bytes")
        self.assertEqual(p.returncode, 130)

    def test_pipes_both_ways(self):
        data = tone_bytes(2, 8000, 2, 0.25)
        src = self.path("in.wav")
        write_wav(src, 2, 8000, 2, data)
        with open(src, "rb") as stdin:
            p = subprocess.run([DSPHOST, "run", DLL, "--module", "0", "--in", "-", "--out", "-"], stdin=stdin,
                               capture_output=True, env=ENV, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"change: RMS -20.00 dB\n", p.stderr)  # the results give way to the audio
        out = self.path("out.wav")
        with open(out, "wb") as f:
            f.write(p.stdout)
        decoded = subprocess.run(["sox", out, "-t", "raw", "-"], capture_output=True, check=True).stdout
        self.assertEqual(decoded, attenuate_bytes(data, 16))
        # What a plug-in prints itself goes to stderr, not into the audio.
        with open(src, "rb") as stdin:
            p = subprocess.run([DSPHOST, "run", fixture("prints"), "--module", "0", "--in", "-", "--out", "-"],
                               stdin=stdin, capture_output=True, env=ENV, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"fixture: a block of 576 frames\n", p.stderr)
        with open(out, "wb") as f:
            f.write(p.stdout)
        decoded = subprocess.run(["sox", out, "-t", "raw", "-"], capture_output=True, check=True).stdout
        self.assertEqual(decoded, data)

    def test_memory_stays_small_whatever_the_length(self):
        minutes = 20
        src = self.path("long.wav")
        period = tone_bytes(2, 44100, 2, 1.0)
        with open(src, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 36 + len(period) * 60 * minutes) + b"WAVEfmt " +
                    struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16) + b"data" +
                    struct.pack("<I", len(period) * 60 * minutes))
            for _ in range(60 * minutes):
                f.write(period)
        out = self.path("out.wav")
        with open(self.path("stdout"), "w+b") as stdout, open(self.path("stderr"), "w+b") as stderr:
            p = subprocess.Popen([DSPHOST, "run", DLL, "--module", "2", "--in", src, "--out", out], stdout=stdout,
                                 stderr=stderr, env=ENV, stdin=subprocess.DEVNULL)
            # The wrapper execs Wine, so this process's own accounting is the host's.
            _, status, usage = os.wait4(p.pid, 0)
            p.returncode = os.waitstatus_to_exitcode(status)
            stdout.seek(0)
            stderr.seek(0)
            lines, err = stdout.read().decode().splitlines(), stderr.read().decode()
        self.assertEqual(p.returncode, 0, err)
        peak_mib = usage.ru_maxrss / 1024
        print(f"\n  {minutes} min of 44.1 kHz 16-bit stereo through module 2: peak resident {peak_mib:.1f} MiB",
              file=sys.stderr)
        self.assertLess(peak_mib, 64)
        size = os.path.getsize(src)
        self.assertEqual(os.path.getsize(out), size)
        capture = next(l for l in lines if l.startswith("capture on Linux: "))[18:]
        self.assertEqual(os.path.getsize(capture), size)
        for name in (src, out, capture):
            os.remove(name)


def round_half_even_clip(x, bits):
    """x (full scale 1.0) as a signed integer of `bits`: to nearest, ties to even, clipped."""
    most = (1 << (bits - 1)) - 1
    return max(-most - 1, min(most, round(x * (1 << (bits - 1)))))


def samples(data, width, signed=True):
    return [int.from_bytes(data[i:i + width], "little", signed=signed) for i in range(0, len(data), width)]


def pcm16(values):
    return b"".join(struct.pack("<h", v) for v in values)


def decoded_by(program, path, frames=None, channels=1):
    """What sox or ffmpeg make of a file: 16-bit signed little-endian samples."""
    if program == "sox":
        data = subprocess.run(["sox", path, "-t", "s16", "-"], capture_output=True, check=True).stdout
    else:
        data = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-"], capture_output=True,
                              check=True).stdout
    return data if frames is None else data[:2 * channels * frames]


def audioop():
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import audioop as module
    return module


def pcm_of(path):
    """(channels, rate, bytes per sample, data) of a PCM WAV, plain or EXTENSIBLE."""
    parts = dict(chunks(path))
    tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", parts[b"fmt "])
    if tag == 0xFFFE:
        tag = struct.unpack_from("<H", parts[b"fmt "], 24)[0]
    assert tag == 1, tag
    return channels, rate, bits // 8, parts[b"data"]


def fmt_body(tag, channels, rate, bits, align, extra=b""):
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    return body + (struct.pack("<H", len(extra)) + extra if extra or tag not in (1,) else b"")


class Decoding(TempDir):
    """What the player decodes before a DSP plug-in sees it: float, A-law,
    mu-law, ADPCM, 12 and 20-bit PCM, other widths at --bits, each checked
    sample for sample against a computation of the test's own or what sox
    or ffmpeg decode, through the pass-through fixture."""

    def play(self, src, *extra, plugin=None):
        out = self.path("out.wav")
        if os.path.exists(out):
            os.remove(out)
        r = dsphost("run", plugin or fixture("passthrough"), "--module", "0", "--in", src, "--out", out, *extra)
        self.assertEqual(r.code, 0, r.err)
        return r, out

    def test_encodings_become_the_pcm_the_plugin_gets(self):
        made = self.path("made.wav")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "2", "-b", "16", made, "synth", "0.3", "sine", "440", "sine",
                        "1000", "gain", "-2"], check=True)
        seconds = 2400

        def floats(path, fmt):
            data = dict(chunks(path))[b"data"]
            width = struct.calcsize(fmt)
            return [struct.unpack_from("<" + fmt, data, i)[0] for i in range(0, len(data), width)]

        def float_rule(path, fmt, bits):
            values = [round_half_even_clip(x, bits) for x in floats(path, fmt)]
            return b"".join(v.to_bytes(bits // 8, "little", signed=True) for v in values)

        def g711(path, kind):
            data = dict(chunks(path))[b"data"]
            return audioop().alaw2lin(data, 2) if kind == "a" else audioop().ulaw2lin(data, 2)

        rows = [
            ("float 32, EXTENSIBLE (sox)", ["sox", made, "-e", "floating-point", "-b", "32"], [],
             "IEEE float, 32 bits", 16, lambda p: float_rule(p, "f", 16)),
            ("float 32 (ffmpeg)", ["ffmpeg", "-v", "error", "-i", made, "-c:a", "pcm_f32le"], ["--bits", "24"],
             "IEEE float, 32 bits", 24, lambda p: float_rule(p, "f", 24)),
            ("float 64", ["sox", made, "-e", "floating-point", "-b", "64"], ["--bits=32"], "IEEE float, 64 bits", 32,
             lambda p: float_rule(p, "d", 32)),
            ("A-law", ["sox", made, "-e", "a-law"], [], "A-law", 16, lambda p: g711(p, "a")),
            ("mu-law", ["sox", made, "-e", "u-law"], [], "mu-law", 16, lambda p: g711(p, "u")),
            # sox decodes IMA ADPCM by the reference; ffmpeg decodes Microsoft ADPCM by it. Both
            # play the last block to its end, past the frame count the fact chunk gives.
            ("IMA ADPCM", ["sox", made, "-e", "ima-adpcm"], [], "IMA ADPCM", 16,
             lambda p: decoded_by("sox", p, seconds, 2)),
            ("Microsoft ADPCM", ["sox", made, "-e", "ms-adpcm"], [], "Microsoft ADPCM", 16,
             lambda p: decoded_by("ffmpeg", p, seconds, 2)),
        ]
        for name, make, extra, encoding, bits, expected in rows:
            with self.subTest(name):
                src = self.path("in.wav")
                if os.path.exists(src):
                    os.remove(src)
                subprocess.run(make + ([src] if make[0] == "sox" else ["-y", src]), check=True)
                r, out = self.play(src, *extra)
                self.assertIn(f"input: {src}, 2 channels, 8000 Hz, {encoding}, played as {bits}-bit PCM, {seconds} "
                              f"frames (0.30 s)", r.lines)
                got = pcm_of(out)
                self.assertEqual(got[:3], (2, 8000, bits // 8))
                self.assertEqual(got[3], expected(src))

    def test_pcm_of_other_widths(self):
        values24 = [0, 0x7FFFFF, -0x800000, 0x180, 0x280, -0x180, -0x181, 0x7FFF80, 12345678 // 2]
        data24 = b"".join(v.to_bytes(3, "little", signed=True) for v in values24)
        twenty = [v & ~0xF for v in values24]  # 20 significant bits at the top of 24
        data20 = b"".join(v.to_bytes(3, "little", signed=True) for v in twenty)
        values12 = [0x7FF0, -0x8000, 0x10, -0x10, 0]
        data12 = pcm16(values12)
        narrowed = lambda vs: pcm16([min(32767, round(v / 256)) for v in vs])
        rows = [
            ("24 bits at --bits 16", riff([(b"fmt ", fmt_body(1, 1, 8000, 24, 3)), (b"data", data24)]), ["--bits", "16"],
             "24-bit PCM, played as 16-bit PCM", 2, narrowed(values24)),
            ("20-bit PCM", riff([(b"fmt ", fmt_body(1, 1, 8000, 20, 3)), (b"data", data20)]), [],
             "20-bit PCM, played as 16-bit PCM", 2, narrowed(twenty)),
            ("20-bit PCM at --bits 24", riff([(b"fmt ", fmt_body(1, 1, 8000, 20, 3)), (b"data", data20)]),
             ["--bits", "24"], "20-bit PCM, played as 24-bit PCM", 3, data20),
            ("12-bit PCM", riff([(b"fmt ", fmt_body(1, 1, 8000, 12, 2)), (b"data", data12)]), [],
             "12-bit PCM, played as 16-bit PCM", 2, data12),
            ("16 bits at --bits 32", riff([(b"fmt ", fmt_body(1, 1, 8000, 16, 2)), (b"data", data12)]),
             ["--bits", "32"], "16-bit PCM, played as 32-bit PCM", 4,
             b"".join((v << 16).to_bytes(4, "little", signed=True) for v in values12)),
            ("8 bits at --bits 16", riff([(b"fmt ", fmt_body(1, 1, 8000, 8, 1)), (b"data", bytes([0, 128, 255, 1]))]),
             ["--bits", "16"], "8-bit PCM, played as 16-bit PCM", 2, pcm16([-32768, 0, 127 << 8, -127 << 8])),
            ("block align 0", riff([(b"fmt ", fmt_body(1, 1, 8000, 16, 0)), (b"data", data12)]), [], "16 bits", 2,
             data12),
        ]
        for name, file, extra, described, width, expected in rows:
            with self.subTest(name):
                src = self.path("in.wav")
                with open(src, "wb") as f:
                    f.write(file)
                r, out = self.play(src, *extra)
                self.assertIn(f"input: {src}, 1 channel, 8000 Hz, {described}, {len(expected) // width} frames "
                              f"({len(expected) // width / 8000:.2f} s)", r.lines)
                got = read_data(out)
                self.assertEqual(got[:3], (1, 8000, width))
                self.assertEqual(got[3], expected)

    def test_compressed_inputs_through_ffmpeg(self):
        made = self.path("made.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", made, "synth", "0.5", "sine", "440", "sine",
                        "660", "gain", "-3"], check=True)

        def by_rule(path, bits=16):
            data = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "f64le", "-"],
                                  capture_output=True, check=True).stdout
            values = [round_half_even_clip(struct.unpack_from("<d", data, i)[0], bits) for i in range(0, len(data), 8)]
            return b"".join(v.to_bytes(bits // 8, "little", signed=True) for v in values)

        rows = [("song.flac", ["-c:a", "flac"], []), ('so "*?" ng.mp3', ["-c:a", "libmp3lame"], []),
                ("song.m4a", ["-c:a", "aac"], ["--bits", "24"]), ("song.ogg", ["-c:a", "libvorbis"], []),
                ("gsm.wav", None, [])]
        for name, codec, extra in rows:
            with self.subTest(name):
                src = self.path(name)
                if codec is None:
                    subprocess.run(["sox", made, "-r", "8000", "-c", "1", "-e", "gsm-full-rate", src], check=True)
                elif subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", made, *codec, src]).returncode != 0:
                    continue  # an encoder this ffmpeg lacks
                bits = 24 if extra else 16
                r, out = self.play(src, *extra)
                self.assertEqual(r.err, "")
                self.assertTrue(any(l.startswith(f"input: {src} (decoded by ffmpeg), ") and
                                    l.endswith(f", played as {bits}-bit PCM, length not known until its end")
                                    for l in r.lines), r.lines)
                width, got = pcm_of(out)[2:]
                self.assertEqual(width, bits // 8)
                self.assertEqual(got, by_rule(src, bits))
        # A file ffmpeg cannot decode, and no ffmpeg at all: one line each.
        text = self.path("notes.txt")
        write_text(text, "not audio\n")
        r = dsphost("run", DLL, "--module", "0", "--in", text)
        self.assertEqual(r.code, 1, r.err)
        self.assertEqual(len(r.err_lines), 1, r.err)
        self.assertRegex(r.err_lines[0], rf"^dsphost: {re.escape(text)}: not a RIFF/WAVE file, and ffmpeg cannot decode "
                                         r"it: .+")
        p = subprocess.run([DSPHOST, "run", DLL, "--module", "0", "--in", self.path("song.flac")], capture_output=True,
                           env=dict(ENV, DSPHOST_FFMPEG="/nonexistent/ffmpeg"), stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (1, f"dsphost: {self.path('song.flac')}: not a RIFF/WAVE file, and decoding it needs "
                             "/nonexistent/ffmpeg, which is not installed (scripts/bootstrap installs ffmpeg)\n"))
        # The FIFOs and logs between ffmpeg and the host are gone (a plot's files are other tests').
        import glob
        temp = os.path.join(PREFIX, "drive_c", "users", "*", "Temp")
        self.assertEqual([f for pattern in ("dsp*.tmp.wav", "dsp*.tmp.wav.ready", "dsp*.tmp.log")
                          for f in glob.glob(os.path.join(temp, pattern))], [])

    def test_outputs_in_other_formats_through_ffmpeg(self):
        src = self.path("in.wav")
        data = tone_bytes(2, 44100, 2, 0.5)
        write_wav(src, 2, 44100, 2, data)
        # Lossless ones give back what the module returned, word for word.
        for name, codec in [("out.flac", "flac"), ("out.AIFF", "pcm_s16be"), ("out.wv", "wavpack"),
                            ("out.mka", None), ("out.mp3", "mp3"), ("out.ogg", None)]:
            with self.subTest(name):
                out = self.path(name)
                r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", out)
                self.assertEqual((r.code, r.err), (0, ""))
                self.assertEqual(r.lines[-1], f"output: {out}")
                probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "stream=codec_name", "-of", "csv=p=0", out], capture_output=True, text=True,
                                       check=True).stdout.strip()
                if codec:
                    self.assertEqual(probe, codec)
                if name.endswith((".flac", ".AIFF", ".wv")):
                    self.assertEqual(decoded_by("ffmpeg", out), attenuate_bytes(data, 16))
                os.remove(out)
        self.assertNoStrayFiles(self.dir, ["in.wav"])
        # An encoder that fails, and no ffmpeg at all: one line, and nothing written.
        p = subprocess.run([DSPHOST, "run", DLL, "--module", "0", "--in", src, "--out", self.path("out.flac")],
                           capture_output=True, env=dict(ENV, DSPHOST_FFMPEG="/nonexistent/ffmpeg"),
                           stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual((p.returncode, p.stderr.decode()),
                         (1, f"dsphost: cannot write {self.path('out.flac')}: encoding it needs /nonexistent/ffmpeg, "
                             "which is not installed (scripts/bootstrap installs ffmpeg)\n"))
        r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", self.path("out.opus"), "--bits", "24")
        if r.code != 0:  # opus at 44.1 kHz needs libopus's resampling; a refusal must be one line
            self.assertEqual(len(r.err_lines), 1, r.err)
            self.assertTrue(r.err_lines[0].startswith(f"dsphost: cannot write {self.path('out.opus')}: ffmpeg cannot "
                                                      "encode it"), r.err)
        self.assertNoStrayFiles(self.dir, ["in.wav"] + (["out.opus"] if r.code == 0 else []))

    def test_the_output_in_the_inputs_own_encoding(self):
        src = self.path("in.wav")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "floating-point", "-b", "32", src, "synth", "0.1",
                        "sine", "300"], check=True)
        r, out = self.play(src, "--bits", "24", "--out-format", "input")
        parts = dict(chunks(out))
        self.assertEqual(parts[b"fmt "], dict(chunks(src))[b"fmt "])
        data_in = dict(chunks(src))[b"data"]
        inputs = [struct.unpack_from("<f", data_in, i)[0] for i in range(0, len(data_in), 4)]
        got = [struct.unpack_from("<f", parts[b"data"], i)[0] for i in range(0, len(parts[b"data"]), 4)]
        self.assertEqual(got, [round_half_even_clip(x, 24) / (1 << 23) for x in inputs])
        # Module 0 on A-law written back as A-law: the reference encoder of the attenuated words.
        alaw = self.path("alaw.wav")
        subprocess.run(["sox", src, "-e", "a-law", alaw], check=True)
        r, out = self.play(alaw, "--out-format=input", plugin=DLL)
        self.assertEqual(dict(chunks(out))[b"fmt "], dict(chunks(alaw))[b"fmt "])
        words = audioop().alaw2lin(dict(chunks(alaw))[b"data"], 2)
        self.assertEqual(dict(chunks(out))[b"data"], audioop().lin2alaw(attenuate_bytes(words, 16), 2))
        # What cannot be encoded again is refused before anything plays.
        ima = self.path("ima.wav")
        subprocess.run(["sox", src, "-e", "ima-adpcm", ima], check=True)
        r = dsphost("run", DLL, "--module", "0", "--in", ima, "--out", self.path("no.wav"), "--out-format", "input")
        self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot write {self.path('no.wav')} in the input's "
                                                     "format: dsphost does not encode IMA ADPCM (without --out-format "
                                                     "input it writes PCM)"]))
        self.assertFalse(os.path.exists(self.path("no.wav")))


class FilesSurvive(TempDir):
    """No file is ever lost: the input named as the output in any spelling,
    a neighbour that looks like a temporary file, a read-only target or
    directory, a missing directory."""

    def test_table(self):
        data = tone_bytes(2, 8000, 2, 0.1)

        def windows_form(path):
            return "Z:" + path.replace("/", "\\")

        rows = [
            # (name, set-up, --out as given, status, message, files that must keep their bytes)
            ("the same name", None, lambda: self.path("in.wav"), 1, "it is the input file", ["in.wav"]),
            ("another spelling", None, lambda: self.path("sub", "..", "in.wav"), 1, "it is the input file", ["in.wav"]),
            ("the Windows form", None, lambda: windows_form(self.path("in.wav")), 1, "it is the input file", ["in.wav"]),
            ("a symbolic link", lambda: os.symlink("in.wav", self.path("link.wav")), lambda: self.path("link.wav"), 1,
             "it is the input file", ["in.wav", "link.wav"]),
            ("a hard link", lambda: os.link(self.path("in.wav"), self.path("hard.wav")), lambda: self.path("hard.wav"),
             1, "it is the input file", ["in.wav", "hard.wav"]),
            ("a .part neighbour", lambda: write_text(self.path("out.wav.part"), "mine"),
             lambda: self.path("out.wav"), 0, None, ["in.wav", "out.wav.part"]),
            ("a read-only target", lambda: (write_text(self.path("out.wav"), "keep"),
                                            os.chmod(self.path("out.wav"), 0o444)),
             lambda: self.path("out.wav"), 1, "Permission denied", ["in.wav", "out.wav"]),
            ("a missing directory", None, lambda: self.path("nowhere", "out.wav"), 1, "No such file or directory",
             ["in.wav"]),
            ("a directory as the target", lambda: os.mkdir(self.path("out.wav")), lambda: self.path("out.wav"), 1,
             "Is a directory", ["in.wav"]),
        ]
        if not AS_ROOT:  # root may write into a read-only directory, as with cp
            rows.append(("a read-only directory", lambda: (os.mkdir(self.path("ro")), os.chmod(self.path("ro"), 0o555)),
                         lambda: self.path("ro", "out.wav"), 1, "Permission denied", ["in.wav"]))
        os.mkdir(self.path("sub"))
        for name, setup, target, status, message, kept in rows:
            with self.subTest(name):
                for entry in os.listdir(self.dir):
                    full = self.path(entry)
                    if entry == "sub":
                        continue
                    os.chmod(full, 0o755) if os.path.isdir(full) else os.chmod(full, 0o644)
                    shutil.rmtree(full) if os.path.isdir(full) and not os.path.islink(full) else os.remove(full)
                write_wav(self.path("in.wav"), 2, 8000, 2, data)
                if setup:
                    setup()
                before = {k: digest(self.path(k)) for k in kept if os.path.isfile(self.path(k))}
                listing = sorted(os.listdir(self.dir))
                out = target()
                r = dsphost("run", DLL, "--module", "0", "--in", self.path("in.wav"), "--out", out)
                self.assertEqual(r.code, status, r.err)
                if message:
                    self.assertEqual(len(r.err_lines), 1, r.err)
                    self.assertTrue(r.err_lines[0].startswith(f"dsphost: cannot write {out}: "), r.err)
                    self.assertIn(message, r.err_lines[0])
                    self.assertNotIn("played:", r.out)  # refused before anything played
                for k, content in before.items():
                    self.assertEqual(digest(self.path(k)), content, k)
                expected = listing + (["out.wav"] if status == 0 and "out.wav" not in listing else [])
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(expected))


class FullDisk(TempDir):
    """A disk that is full from the start, or fills during the run: one
    line with the system's reason, and nothing left on it."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("small"))
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", self.path("small")],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small file system here: " + mounted.stderr.decode().strip())

    def tearDown(self):
        subprocess.run(["umount", self.path("small")], check=False)
        super().tearDown()

    def test_full_before_and_during_the_run(self):
        src = self.path("in.wav")
        write_wav(src, 2, 44100, 2, tone_bytes(2, 44100, 2, 3.0))  # 517 KiB: more than the disk holds
        out = self.path("small", "out.wav")
        r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", out)
        self.assertEqual(r.code, 1, r.err)
        self.assertEqual(r.err_lines, [f"dsphost: cannot write {out}: No space left on device"])
        self.assertIn("played: ", r.out)  # it filled during the run
        self.assertEqual(os.listdir(self.path("small")), [])
        with open(self.path("small", "filler"), "wb") as f:
            try:
                f.write(b"\0" * (1 << 20))
            except OSError:
                pass
        r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", out)
        self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot write {out}: No space left on device"]))
        self.assertNotIn("played: ", r.out)  # refused before anything played
        self.assertEqual(os.listdir(self.path("small")), ["filler"])


def run_raw(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=None, cwd=None, umask=None, timeout=120):
    """scripts/dsphost ARGS with standard streams of the caller's choosing."""
    def child():
        if umask is not None:
            os.umask(umask)
    return subprocess.run([DSPHOST, *args], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=env or ENV,
                          cwd=cwd, timeout=timeout, preexec_fn=child)


class AnyName(TempDir):
    """A name is the file Linux has under it: letter case as typed, DOS
    device names, the characters Windows forbids, trailing dots and blanks,
    the longest name a directory takes; a Windows path stays one."""

    def setUp(self):
        super().setUp()
        self.data = tone_bytes(1, 8000, 2, 0.05)
        write_wav(self.path("Take.wav"), 1, 8000, 2, self.data)

    def test_letter_case_is_exact(self):
        write_wav(self.path("mix.wav"), 1, 8000, 2, b"\1\0" * 100)
        kept = digest(self.path("mix.wav"))
        r = dsphost("run", DLL, "--module", "0", "--in", self.path("take.wav"))
        self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot open {self.path('take.wav')}: No such file or "
                                                     "directory"]))
        r = dsphost("run", DLL, "--module", "0", "--in", self.path("Take.wav"), "--out", self.path("Mix.wav"))
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(digest(self.path("mix.wav")), kept)
        self.assertEqual(read_data(self.path("Mix.wav"))[3], attenuate_bytes(self.data, 16))
        self.assertNoStrayFiles(self.dir, ["Take.wav", "mix.wav", "Mix.wav"])

    def test_every_name_linux_allows_in_and_out(self):
        names = ["aux.wav", "com1.wav", "nul.wav", "con.wav", "prn.wav", "lpt1.wav", "aux", "CON", 'q"uo*te?.wav',
                 "<angle>|pipe.wav", "tab\there.wav", "dot.", "blank ", "back\\slash.wav", "x" * 255]
        for name in names:
            with self.subTest(name):
                shutil.copy(self.path("Take.wav"), self.path(name))
                out = name[:-4] + "-out.wav" if name.endswith(".wav") else name[:240] + "-out"
                # Run from the directory, so that the names are given as they are.
                r = dsphost("run", DLL, "--module", "0", "--in", name, "--out", out, cwd=self.dir)
                self.assertEqual(r.code, 0, r.err)
                self.assertIn(f"output: {out}", r.lines)
                self.assertEqual(read_data(self.path(out))[3], attenuate_bytes(self.data, 16))
                # A 255-byte target: its temporary name beside it is cut to fit.
                if len(name) == 255:
                    r = dsphost("run", DLL, "--module", "0", "--in", name, "--out", name, cwd=self.dir)
                    self.assertIn("it is the input file", r.err)
                    long_out = "y" * 255
                    r = dsphost("run", DLL, "--module", "0", "--in", name, "--out", long_out, cwd=self.dir)
                    self.assertEqual(r.code, 0, r.err)
                    self.assertEqual(read_data(self.path(long_out))[3], attenuate_bytes(self.data, 16))
                    os.remove(self.path(long_out))
                os.remove(self.path(name))
                os.remove(self.path(out))
        self.assertNoStrayFiles(self.dir, ["Take.wav"])
        r = dsphost("run", DLL, "--module", "0", "--in", "Take.wav", "--out", "z" * 256, cwd=self.dir)
        self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot write {'z' * 256}: File name too long"]))

    def test_a_library_wine_cannot_load_by_its_name_is_refused_with_the_reason(self):
        for name, why in [("a?b.dll", "'a?b.dll' holds a character Windows names cannot (?)"),
                          ("aux.dll", "'aux.dll' is a device in Windows"),
                          ("dot.", "'dot.' ends in a dot or a blank, which Windows drops")]:
            with self.subTest(name):
                shutil.copy(DLL, self.path(name))
                r = dsphost("list", name, cwd=self.dir)
                self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot load {name}: Wine loads a library by its "
                                                             f"Windows path, and {why}; a symbolic link to it with a "
                                                             "plain name can be loaded"]))
                os.symlink(name, self.path("plain.dll"))
                r = dsphost("list", "plain.dll", cwd=self.dir)
                self.assertEqual(r.code, 0, r.err)
                os.remove(self.path("plain.dll"))

    def test_a_windows_path_is_one(self):
        windows = "Z:" + self.path("Take.wav").replace("/", "\\")
        out = "Z:" + self.path("out.wav").replace("/", "\\")
        r = dsphost("run", DLL, "--module", "0", "--in", windows, "--out", out)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(read_data(self.path("out.wav"))[3], attenuate_bytes(self.data, 16))


class SpecialFiles(TempDir):
    """Standard input by its Linux names, FIFOs and device nodes (made here)
    as outputs and plots: written as streams, never replaced, no temporary
    file beside them; standard streams that are closed, full or cut off."""

    def setUp(self):
        super().setUp()
        self.data = tone_bytes(2, 8000, 2, 0.25)
        self.src = self.path("in.wav")
        write_wav(self.src, 2, 8000, 2, self.data)

    def device(self, name, minor):
        if not AS_ROOT:
            self.skipTest("device nodes need root")
        path = self.path(name)
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, minor))
        return path

    def test_standard_input_by_its_linux_names(self):
        for name in ["/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"]:
            for kind in ["file", "pipe"]:
                with self.subTest(name=name, kind=kind):
                    out = self.path("out.wav")
                    with open(self.src, "rb") as f:
                        if kind == "file":
                            p = run_raw(["run", DLL, "--module", "0", "--in", name, "--out", out], stdin=f)
                        else:
                            cat = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
                            p = run_raw(["run", DLL, "--module", "0", "--in", name, "--out", out], stdin=cat.stdout)
                            cat.stdout.close()
                            cat.wait()
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(read_data(out)[3], attenuate_bytes(self.data, 16))

    def test_fifos_and_devices_take_a_stream(self):
        null, full = self.device("null", 3), self.device("full", 7)
        os.mkfifo(self.path("fifo"))
        got = {}

        def read_fifo():
            with open(self.path("fifo"), "rb") as f:
                got["bytes"] = f.read()

        for target, what in [(null, "--out"), (self.path("fifo"), "--out"), (null, "--plot"), (self.path("fifo"), "--plot")]:
            with self.subTest(target=target, option=what):
                reader = threading.Thread(target=read_fifo) if target.endswith("fifo") else None
                if reader:
                    reader.start()
                r = dsphost("run", DLL, "--module", "0", "--in", self.src, what, target)
                if reader:
                    reader.join()
                self.assertEqual(r.code, 0, r.err)
                self.assertTrue(stat.S_ISCHR(os.stat(null).st_mode) and stat.S_ISFIFO(os.stat(self.path("fifo")).st_mode))
                if reader and what == "--out":
                    decoded = subprocess.run(["sox", "-t", "wav", "-", "-t", "raw", "-"], input=got["bytes"],
                                             capture_output=True, check=True).stdout
                    self.assertEqual(decoded, attenuate_bytes(self.data, 16))
                elif reader:
                    self.assertEqual(got["bytes"][:8], b"\x89PNG\r\n\x1a\n")
                self.assertNoStrayFiles(self.dir, ["in.wav", "null", "full", "fifo"])
        # A device that takes nothing: refused before anything plays.
        r = dsphost("run", DLL, "--module", "0", "--in", self.src, "--out", full)
        self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot write {full}: No space left on device"]))
        self.assertNotIn("played:", r.out)
        # validate's report likewise: to a FIFO as it comes, to a full device refused before any test runs.
        reader = threading.Thread(target=read_fifo)
        reader.start()
        r = dsphost("validate", DLL, "--level", "1", "--json", self.path("fifo"))
        reader.join()
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(json.loads(got["bytes"])["format"], "dsphost-validate-1")
        r = dsphost("validate", DLL, "--level", "1", "--json", full)
        self.assertEqual((r.code, r.out, r.err_lines), (1, "", [f"dsphost: cannot write {full}: No space left on device"]))
        # Standard output by another name: the audio alone, the results on stderr.
        p = run_raw(["run", DLL, "--module", "0", "--in", self.src, "--out", "/dev/stdout"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(b"change: RMS -20.00 dB\n", p.stderr)
        decoded = subprocess.run(["sox", "-t", "wav", "-", "-t", "raw", "-"], input=p.stdout, capture_output=True,
                                 check=True).stdout
        self.assertEqual(decoded, attenuate_bytes(self.data, 16))

    def test_closed_full_and_cut_off_standard_streams(self):
        full = self.device("full", 7)
        closed = ["bash", "-c", 'exec >&- "$@"', "-"]
        with open(full, "wb") as stdout:
            p = run_raw(["list", DLL], stdout=stdout)
        self.assertEqual((p.returncode, p.stderr), (1, b"dsphost: cannot write standard output: No space left on device\n"))
        p = subprocess.run(closed + [DSPHOST, "list", DLL], capture_output=True, env=ENV, stdin=subprocess.DEVNULL)
        self.assertEqual((p.returncode, p.stderr), (1, b"dsphost: cannot write standard output: Bad file descriptor\n"))
        out = self.path("out.wav")
        p = subprocess.run(closed + [DSPHOST, "run", DLL, "--module", "0", "--in", self.src, "--out", out],
                           capture_output=True, env=ENV, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stderr.splitlines()[-1], b"dsphost: cannot write standard output: Bad file descriptor")
        self.assertFalse(os.path.exists(out))  # the run did not go on without its results
        p = subprocess.run(["bash", "-c", 'exec <&- "$@"', "-", DSPHOST, "run", DLL, "--module", "0", "--in", "-"],
                           capture_output=True, env=ENV)
        self.assertEqual((p.returncode, p.stderr), (1, b"dsphost: cannot open standard input: Bad file descriptor\n"))
        # A reader that goes away early: the reason in Unix words, and no latency the module does not have.
        long = self.path("long.wav")
        write_wav(long, 2, 44100, 2, tone_bytes(2, 44100, 2, 10.0))
        p = subprocess.run(["bash", "-c", '"$@" | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}', "-", DSPHOST, "run",
                            DLL, "--module", "0", "--in", long, "--out", "-"], capture_output=True, env=ENV,
                           stdin=subprocess.DEVNULL)
        err = p.stderr.decode().splitlines()
        self.assertEqual((p.returncode, err[-1]), (1, "dsphost: cannot write standard output: Broken pipe"), err)
        returned = next(l for l in err if l.startswith("returned: "))
        self.assertTrue(returned.endswith("latency 0 frames"), returned)
        # Counted is only what went out: the blocks written before the reader went away.
        played = int(next(l for l in err if l.startswith("played: ")).split()[1])
        self.assertLess(played, 441000 // 4)


    def test_a_fifo_with_no_other_end_blames_no_plugin(self):
        os.mkfifo(self.path("fifo"))
        for option in ["--in", "--out"]:
            with self.subTest(option):
                p = subprocess.Popen([DSPHOST, "run", DLL, "--module", "0", option, self.path("fifo")], env=ENV,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                time.sleep(3)  # Wine has started and waits in the FIFO's open
                p.send_signal(signal.SIGTERM)
                out, err = p.communicate(timeout=60)
                self.assertEqual((p.returncode, out), (143, b""), err)
                self.assertEqual(err.decode().splitlines()[-1], f"dsphost: interrupted by SIGTERM while waiting for "
                                 f"{self.path('fifo')}, before anything played")


class Replacing(TempDir):
    """An output replaces its target as sox and cp would leave it: its mode
    and owner kept, a symbolic link's target written, a file with other hard
    links rewritten in place once complete; a new file gets the caller's
    umask (not the Wine server's); the same for --plot."""

    def test_table(self):
        data = tone_bytes(2, 8000, 2, 0.1)
        src = self.path("in.wav")
        write_wav(src, 2, 8000, 2, data)
        expected = attenuate_bytes(data, 16)
        rows = [
            # (name, set-up, target, umask, mode afterwards)
            ("a 0600 file", lambda: (write_text(self.path("t.wav"), "old"), os.chmod(self.path("t.wav"), 0o600)),
             "t.wav", 0o022, 0o600),
            ("a 0664 file under umask 077", lambda: (write_text(self.path("t.wav"), "old"),
                                                     os.chmod(self.path("t.wav"), 0o664)), "t.wav", 0o077, 0o664),
            ("a new file under umask 027", None, "t.wav", 0o027, 0o640),
            ("a new file under umask 002", None, "t.wav", 0o002, 0o664),
            ("a symbolic link", lambda: (write_text(self.path("real.wav"), "old"), os.chmod(self.path("real.wav"), 0o640),
                                         os.symlink("real.wav", self.path("t.wav"))), "t.wav", 0o022, 0o640),
            ("a dangling symbolic link", lambda: os.symlink("real.wav", self.path("t.wav")), "t.wav", 0o022, 0o644),
            ("a hard link", lambda: (write_text(self.path("real.wav"), "old"), os.link(self.path("real.wav"),
                                                                                       self.path("t.wav"))),
             "t.wav", 0o022, 0o644),
        ]
        for name, setup, target, umask, mode in rows:
            for option in ["--out", "--plot"]:
                with self.subTest(name=name, option=option):
                    for entry in os.listdir(self.dir):
                        if entry != "in.wav":
                            os.remove(self.path(entry))
                    if setup:
                        setup()
                    path = self.path(target)
                    was_link, inode = os.path.islink(path), os.stat(path).st_ino if os.path.exists(path) else None
                    p = run_raw(["run", DLL, "--module", "0", "--in", src, option, path], umask=umask)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(os.path.islink(path), was_link)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, oct(os.stat(path).st_mode))
                    if option == "--out":
                        self.assertEqual(read_data(path)[3], expected)
                    else:
                        self.assertEqual(digest(path)[:8], b"\x89PNG\r\n\x1a\n")
                    if "hard" in name:
                        self.assertEqual(os.stat(path).st_ino, inode)
                        self.assertEqual(digest(self.path("real.wav")), digest(path))
                    if "symbolic" in name:
                        self.assertEqual(digest(self.path("real.wav")), digest(path))
                    extra = ["real.wav"] if "link" in name else []
                    self.assertNoStrayFiles(self.dir, ["in.wav", "t.wav"] + extra)


    def test_a_writable_file_in_a_directory_that_takes_no_new_file(self):
        data = tone_bytes(2, 8000, 2, 0.1)
        src = self.path("in.wav")
        write_wav(src, 2, 8000, 2, data)
        os.mkdir(self.path("fixed"))
        target = self.path("fixed", "out.wav")
        write_text(target, "old")
        inode = os.stat(target).st_ino
        # An immutable directory: no file may be made in it, even by root, but its files may be written.
        if subprocess.run(["chattr", "+i", self.path("fixed")], capture_output=True).returncode:
            self.skipTest("chattr +i is not possible here")
        try:
            r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", target)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(read_data(target)[3], attenuate_bytes(data, 16))
            self.assertEqual(os.stat(target).st_ino, inode)  # rewritten in place, as cp would
            self.assertEqual(os.listdir(self.path("fixed")), ["out.wav"])
            r = dsphost("run", DLL, "--module", "0", "--in", src, "--out", self.path("fixed", "new.wav"))
            self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot write {self.path('fixed', 'new.wav')}: "
                                                         "Operation not permitted"]))
        finally:
            subprocess.run(["chattr", "-i", self.path("fixed")], check=False)


class Interrupted(TempDir):
    """SIGINT or SIGTERM while module 2 records at the real pace: Quit is
    called, the capture is complete and reported, nothing half-written is
    left, and the status is 128 + the signal."""

    def test_signals(self):
        for sig, status, name in [(signal.SIGINT, 130, "SIGINT"), (signal.SIGTERM, 143, "SIGTERM")]:
            with self.subTest(name):
                out = self.path("out.wav")
                p = subprocess.Popen([DSPHOST, "run", DLL, "--module", "2", "--realtime", "--out", out],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, stdin=subprocess.DEVNULL)
                time.sleep(1.5)
                p.send_signal(sig)
                stdout, stderr = p.communicate(timeout=30)
                lines, err = stdout.decode().splitlines(), stderr.decode().splitlines()
                self.assertEqual(p.returncode, status, stderr)
                self.assertEqual(len(err), 1, err)
                self.assertRegex(err[0], rf"^dsphost: interrupted by {name} after \d+ frames; {re.escape(out)} was "
                                         r"not written$")
                captured = [l for l in lines if l.startswith("capture on Linux: ")]
                self.assertEqual(len(captured), 1, lines)
                capture = captured[0][len("capture on Linux: "):]
                played = int(re.search(r"after (\d+) frames", err[0]).group(1))
                self.assertGreater(played, 0)
                self.assertIn(f"capture data: {played * 4} bytes, equal to what was played", lines)
                self.assertEqual(int(soxi(capture, "-s")), played)  # the header was completed by Quit
                self.assertNoStrayFiles(self.dir, [])


class Captures(TempDir):
    def test_two_runs_at_once_each_report_their_own(self):
        inputs = []
        for i, seconds in enumerate([0.3, 0.5]):
            inputs.append(self.path(f"in{i}.wav"))
            write_wav(inputs[-1], 1, 8000, 2, tone_bytes(1, 8000, 2, seconds))
        for attempt in range(4):
            runs = [subprocess.Popen([DSPHOST, "run", DLL, "--module", "2", "--in", path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=ENV, stdin=subprocess.DEVNULL) for path in inputs]
            captures = []
            for path, p in zip(inputs, runs):
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0, err)
                lines = out.decode().splitlines()
                frames = 2400 if path.endswith("in0.wav") else 4000
                self.assertIn(f"capture data: {frames * 2} bytes, equal to what was played", lines)
                capture = next(l for l in lines if l.startswith("capture on Linux: "))[len("capture on Linux: "):]
                self.assertEqual(int(soxi(capture, "-s")), frames)
                captures.append(capture)
            self.assertNotEqual(captures[0], captures[1])


def read_json(path):
    with open(path) as f:
        return json.load(f)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class Pictures(TempDir):
    """--shots: a picture of every box and window, listed in shots.json;
    --plot: the levels over time drawn into a PNG."""

    def test_every_box_is_pictured(self):
        shots = self.path("shots")
        r = dsphost("run", DLL, "--module", "0", "--config", "--shots", shots)
        self.assertEqual(r.code, 0, r.err)
        printed = [l[len("message box: "):] for l in r.lines if l.startswith("message box: ")]
        index = read_json(os.path.join(shots, "shots.json"))
        self.assertEqual([e["kind"] for e in index], ["box"] * 3)
        self.assertEqual([next(c["text"] for c in e["controls"] if c["id"] == 0xFFFF) for e in index], printed)
        for entry in index:
            width, height = png_size(os.path.join(shots, entry["file"]))
            self.assertEqual((width, height), (entry["width"], entry["height"]))
            self.assertGreater(width * height, 0)
        self.assertEqual(r.lines[-1], f"shots: 3 pictures in {shots} ({shots}/shots.json)")

    def test_the_level_window_as_it_changes_and_a_plot(self):
        shots, plot = self.path("shots"), self.path("levels.png")
        src = self.path("in.wav")
        write_wav(src, 2, 44100, 2, tone_bytes(2, 44100, 2, 1.5))
        r = dsphost("run", DLL, "--module", "1", "--in", src, "--realtime", "--states", "playing:1s,stopped:500ms",
                    "--shots", shots, "--plot", plot)
        self.assertEqual(r.code, 0, r.err)
        index = read_json(os.path.join(shots, "shots.json"))
        windows = [e for e in index if e["title"] == "average RMS"]
        self.assertGreaterEqual(len(windows), 2)  # opened, then each new text
        texts = [e["controls"][0]["text"] for e in windows]
        self.assertEqual(len(set(texts)), len(texts))  # a picture per change, none twice
        shown = [l for l in r.lines if l.startswith("level window at 1.00 s: ")]
        self.assertEqual(len(shown), 1, r.lines)
        self.assertIn(shown[0][len("level window at 1.00 s: "):].strip('"'), texts)
        self.assertEqual(png_size(plot), (1000, 450))
        self.assertIn(f"plot: {plot}", r.lines)
        self.assertNoStrayFiles(self.dir, ["in.wav", "shots", "levels.png"])
        # As SVG, by its name; without --states the key names no state.
        svg = self.path("levels.svg")
        r = dsphost("run", DLL, "--module", "0", "--in", src, "--plot", svg)
        self.assertEqual(r.code, 0, r.err)
        with open(svg, "rb") as f:
            picture = f.read()
        self.assertTrue(picture.startswith(b"<?xml") and b"<svg" in picture, picture[:100])
        self.assertIn(b"input RMS", picture)
        for state in (b"playing", b"paused", b"stopped"):
            self.assertNotIn(state, picture)


    def test_a_directory_of_shots_holds_one_run(self):
        shots = "shots0"  # relative: the summary names its index in the same spelling
        for run in range(2):
            r = dsphost("run", DLL, "--module", "0", "--config", "--shots", shots, cwd=self.dir)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(r.lines[-1], "shots: 3 pictures in shots0 (shots0/shots.json)")
            index = read_json(self.path(shots, "shots.json"))
            self.assertEqual([e["seq"] for e in index], [1, 2, 3])
            self.assertEqual(sorted(os.listdir(self.path(shots))), sorted([e["file"] for e in index] + ["shots.json"]))
        write_text(self.path(shots, "notes.txt"), "mine")
        before = sorted(os.listdir(self.path(shots)))
        r = dsphost("run", DLL, "--module", "0", "--config", "--shots", shots, cwd=self.dir)
        self.assertEqual((r.code, r.err_lines), (1, ["dsphost: cannot write pictures into shots0: it holds notes.txt, "
                                                     "which is no picture of an earlier run (give an empty or a new "
                                                     "directory)"]))
        self.assertEqual(r.out, "")  # refused before the plug-in was loaded
        self.assertEqual(sorted(os.listdir(self.path(shots))), before)

    def test_a_plot_that_cannot_be_made_leaves_no_output(self):
        out = self.path("out.wav")
        r = dsphost("run", DLL, "--module", "0", "--out", out, "--plot", self.path("nowhere", "levels.png"))
        self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot write {self.path('nowhere', 'levels.png')}: "
                                                     "No such file or directory"]))
        self.assertEqual(r.out, "")  # found before anything played
        # A gnuplot that fails: the run fails, and neither file is made.
        os.mkdir(self.path("bin"))
        write_text(self.path("bin", "gnuplot"), "#!/bin/sh\necho 'gnuplot: broken' >&2\nexit 1\n")
        os.chmod(self.path("bin", "gnuplot"), 0o755)
        env = dict(ENV, PATH=self.path("bin") + os.pathsep + os.environ["PATH"])
        p = run_raw(["run", DLL, "--module", "0", "--out", out, "--plot", self.path("levels.png")], env=env)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn(b"dsphost: cannot draw " + self.path("levels.png").encode(), p.stderr.splitlines()[-1])
        self.assertNoStrayFiles(self.dir, ["bin"])
        r = dsphost("run", DLL, "--module", "0", "--out", out, "--plot", out)
        self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot write {out}: it is also the --out file"]))

    def test_boxes_and_windows_of_other_plugins(self):
        for name, kind, title in [("thread_box", "box", "fixture"), ("own_window", "window", "fixture window")]:
            with self.subTest(name):
                shots = self.path(name)
                r = dsphost("run", fixture(name), "--module", "0", "--shots", shots)
                self.assertEqual(r.code, 0, r.err)
                index = read_json(os.path.join(shots, "shots.json"))
                self.assertEqual([(e["kind"], e["title"]) for e in index], [(kind, title)])
                self.assertGreater(png_size(os.path.join(shots, index[0]["file"]))[0], 0)


class PluginsOfOthers(TempDir):
    """What plug-ins others write may do, within the interface."""

    @staticmethod
    def latency_fixture_returns(total, block):
        """Frames the latency fixture hands back for a whole input, by the
        schedule documented in tests/fixtures/latency.cpp."""
        held = returned = done = k = 0
        while done < total:
            given = min(block, total - done)
            done += given
            available = held + given
            n = 0 if k < 3 else min(available, given // 2) if k % 5 == 4 else min(available, 2 * given)
            held, returned, k = available - n, returned + n, k + 1
        return returned

    def test_held_back_audio_comes_out_frame_for_frame(self):
        data = tone_bytes(2, 8000, 2, 0.5)
        src, out = self.path("in.wav"), self.path("out.wav")
        write_wav(src, 2, 8000, 2, data)
        for block, blocks in [(400, 10), (333, 13), (1500, 3)]:
            with self.subTest(block=block):
                r = dsphost("run", fixture("latency"), "--module", "0", "--in", src, "--out", out, "--block", str(block))
                self.assertEqual(r.code, 0, r.err)
                returned = read_data(out)[3]
                frames = len(returned) // 4
                self.assertEqual(frames, self.latency_fixture_returns(4000, block))
                self.assertEqual(returned, data[:len(returned)])
                held = 4000 - frames
                latency = f"latency {held} frames ({1000 * held / 8000:.1f} ms, held back at the end)" if held else \
                    "latency 0 frames"
                self.assertIn(f"played: 4000 frames (0.50 s) in {blocks} blocks of up to {block} frames", r.lines)
                self.assertIn(f"returned: {frames} frames ({frames / 8000:.2f} s), {latency}", r.lines)

    def test_a_length_change_is_not_latency(self):
        src, out = self.path("in.wav"), self.path("out.wav")
        write_wav(src, 2, 8000, 2, tone_bytes(2, 8000, 2, 0.5))
        for block in (400, 333, 4000):
            with self.subTest(block=block):
                r = dsphost("run", fixture("tempo"), "--module", "0", "--in", src, "--out", out, "--block", str(block))
                self.assertEqual(r.code, 0, r.err)
                self.assertIn("returned: 3200 frames (0.40 s), length changed by -20.0 % (ratio 0.800)", r.lines)
                self.assertEqual(len(read_data(out)[3]), 3200 * 4)

    def test_the_player_version_is_the_one_validate_answers(self):
        # The fixture's Init fails for a version below 0x2000, as version-checking plug-ins do.
        self.assertEqual(dsphost("run", fixture("asks_version"), "--module", "0").code, 0)
        old = dsphost("run", fixture("asks_version"), "--module", "0", "--player-version", "0x1F00")
        self.assertEqual((old.code, old.err_lines), (1, ["dsphost: module 0: Init returned 1, not 0"]))
        self.assertEqual(dsphost("run", fixture("asks_version"), "--module", "0", "--player-version", "8192").code, 0)

    def test_boxes_and_windows_of_their_own(self):
        box = dsphost("run", fixture("thread_box"), "--module", "0")
        self.assertEqual(box.code, 0, box.err)
        self.assertIn("message box: fixture: box from a plug-in thread", box.lines)
        window = dsphost("run", fixture("own_window"), "--module", "0")
        self.assertEqual(window.code, 0, window.err)
        self.assertIn('window opened: "fixture window" (on the calling thread)', window.lines)
        pinned = dsphost("run", fixture("pins_itself"), "--module", "0")
        self.assertEqual(pinned.code, 0, pinned.err)

    def test_a_thread_that_runs_on_into_the_unloaded_image(self):
        # The run itself went well; what the plug-in left behind faults once it is gone.
        r = dsphost("run", fixture("leaves_thread"), "--module", "0")
        self.assertEqual(r.code, 1, r.err)
        self.assertTrue(any(l.startswith("played: ") for l in r.lines), r.out)
        self.assertRegex(r.err, r"^dsphost: after FreeLibrary, thread \d+ faulted at \+0x[0-9a-f]+ inside the unloaded "
                                r"image \(access violation executing 0x[0-9a-f]+\)\n$")

    def test_what_it_left_set_is_said_and_taken_back(self):
        # A hook and a process exit handler into the unloaded image: a player that unloads the module crashes later.
        for name, left in [("winevent_hook", r"a win-event hook \(events 0x8000 to 0x8001\) it set on the calling thread, "
                                             r"calling \+0x[0-9a-f]+, is still set"),
                           ("exit_handler", r"an exit handler \(atexit\) it registered on the calling thread, calling "
                                            r"\+0x[0-9a-f]+, is still registered with the C runtime: the process's exit "
                                            r"calls it, long after a player unloaded the library")]:
            with self.subTest(name):
                r = dsphost("run", fixture(name), "--module", "0", "--out", self.path(name + ".wav"))
                self.assertEqual(r.code, 0, r.err)
                self.assertEqual(len(r.err_lines), 1, r.err)
                self.assertRegex(r.err_lines[0], r"^dsphost: note: after FreeLibrary, " + left + "; the host took it back$")

    def test_floating_point_state_and_exception_filter_stay_the_hosts(self):
        fpu = dsphost("run", fixture("fpu_control"), "--module", "0", "--out", self.path("out.wav"))
        self.assertEqual(fpu.code, 0, fpu.err)
        self.assertEqual(fpu.err_lines, ["dsphost: note: module 0: Init changed the x87 control word from 0x037F to "
                                         "0x1372 on the thread it ran on; the host put its own back, as after every "
                                         "call"])
        self.assertIn("change: RMS 0.00 dB", fpu.lines)
        reporter = dsphost("run", fixture("crash_filter"), "--module", "0")
        self.assertEqual(reporter.code, 1, reporter.err)
        self.assertRegex(reporter.err, r"^dsphost: module 0: ModifySamples faulted in block 3 \(frames 1152 to 1727\): "
                                       r"access violation writing 0x00000010 at crash_filter\.dll\+0x[0-9a-f]+\n$")
        self.assertNotIn("message box: fixture: crash reporter", reporter.lines)

    def test_a_thread_left_in_another_directory_and_a_stdcall_callback(self):
        # The plug-in's Init moves into its own directory: the run's relative
        # --out still goes where the user meant it.
        r = dsphost("run", fixture("changes_state"), "--module", "0", "--out", "moved.wav", cwd=self.dir)
        self.assertEqual(r.code, 0, r.err)
        self.assertTrue(os.path.isfile(self.path("moved.wav")))
        self.assertEqual(len(r.err_lines), 2, r.err)
        self.assertRegex(r.err_lines[0], r"^dsphost: note: module 0: Init changed the current directory from \S+ to "
                                         r"\S+fixtures on the thread it ran on; the host put its own back")
        self.assertRegex(r.err_lines[1], r"^dsphost: note: module 0: Init changed the thread's priority from normal "
                                         r"\(0\) to highest \(2\) on the thread it ran on")
        # A callback compiled stdcall would leave the player's stack off: the
        # host survives it and says so.
        stdcall = dsphost("run", fixture("stdcall_modify"), "--module", "0")
        self.assertEqual(stdcall.code, 1, stdcall.err)
        self.assertRegex(stdcall.err, r"^dsphost: module 0: ModifySamples broke the calling convention in block 1 "
                                      r"\(frames 0 to 575\): it removed its 24 bytes of arguments from the stack")

    def test_a_settings_file_beside_itself(self):
        shutil.copy(fixture("settings_file"), self.path("settings_file.dll"))
        r = dsphost("run", self.path("settings_file.dll"), "--module", "0")
        self.assertEqual(r.code, 0, r.err)
        self.assertTrue(os.path.isfile(self.path("settings_file.ini")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
