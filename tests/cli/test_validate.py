#!/usr/bin/env python3
"""dsphost validate as a plug-in developer runs it: scripts/dsphost with the
built host, our DLL and the fixture plug-ins under Wine in the tests' own
prefix. Each fixture must be caught by the test meant for it and by no
other; our DLL must pass."""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_dsphost import BUILD, DLL, dsphost, fixture  # noqa: E402

LINE = re.compile(r"^(PASS|WARN|FAIL|SKIP)  (plug-in|module \d+)  (\S+)  (\S+)(?:  (.*))?$")
TALLY = re.compile(r"^(\d+) passed, (\d+) warnings?, (\d+) failed(?:, (\d+) skipped)?$")


class Report:
    def __init__(self, run):
        self.run = run
        self.code = run.code
        self.start = run.lines[0] if run.lines else ""
        self.results = []
        self.other = []
        for line in run.lines[1:-1]:
            m = LINE.match(line)
            if m:
                self.results.append(m.groups())
            else:
                self.other.append(line)
        self.tally = TALLY.match(run.lines[-1]) if run.lines else None

    def verdicts(self):
        """(verdict, who, profile, test) of every line."""
        return [r[:4] for r in self.results]

    def not_passed(self):
        return [r for r in self.results if r[0] != "PASS"]


def validate(plugin, *args, timeout=600):
    return Report(dsphost("validate", plugin, *args, timeout=timeout))


class Usage(unittest.TestCase):
    """Each usage error: status 2, one line naming the problem and the usage line."""

    def test_table(self):
        usage = "usage: dsphost validate PLUGIN.dll [OPTION]..."
        rows = [
            ([], "dsphost: validate: no plug-in given"),
            ([DLL, "--level", "0"], "dsphost: validate: --level takes a whole number from 1 to 10, not '0'"),
            ([DLL, "--level=11"], "dsphost: validate: --level takes a whole number from 1 to 10, not '11'"),
            ([DLL, "--module", "x"], "dsphost: validate: --module takes a whole number or all, not 'x'"),
            ([DLL, "--profile", "winamp"], "dsphost: validate: unknown profile 'winamp' (the profiles are player, "
                                           "bridge, emulator, filter and bare)"),
            ([DLL, "--profile", ","], "dsphost: validate: --profile needs a profile name or all"),
            ([DLL, "--seed", "-1"],
             "dsphost: validate: --seed takes a whole number from 0 to 9223372036854775807, not '-1'"),
            ([DLL, "--repeat", "0"], "dsphost: validate: --repeat takes a whole number from 1 to 1000, not '0'"),
            ([DLL, "--timeout-ms", "0"],
             "dsphost: validate: --timeout-ms takes a whole number of milliseconds from 1 to 86400000, not '0'"),
            ([DLL, "--json="], "dsphost: validate: --json needs a file name"),
            ([DLL, "--only", "audio.form"], "dsphost: validate: --only: no test or group is called 'audio.form'"),
            ([DLL, "--skip", "soak,frob"], "dsphost: validate: --skip: no test or group is called 'frob'"),
            ([DLL, "--only", "soak"], "dsphost: validate: --only: soak runs from level 10 on; give --level 10 or more"),
            ([DLL, "--only", "lifecycle.cycles", "--level", "4"],
             "dsphost: validate: --only: lifecycle.cycles runs from level 5 on; give --level 5 or more"),
            ([DLL, "--frob"], "dsphost: validate: unknown option '--frob'"),
            ([DLL, DLL], f"dsphost: validate: unexpected argument '{DLL}'"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                r = dsphost("validate", *args)
                self.assertEqual(r.code, 2, r.err)
                self.assertEqual(r.err_lines, [message, usage])
                self.assertEqual(r.out, "")

    def test_help(self):
        r = dsphost("validate", "--help")
        self.assertEqual(r.code, 0)
        self.assertEqual(r.lines[0], "usage: dsphost validate PLUGIN.dll [OPTION]...")
        self.assertIn("Exit status: 0 when nothing failed, 1 when a test failed, 2 for a usage error.", r.lines)

    def test_failures_before_any_test(self):
        missing = os.path.join(tempfile.gettempdir(), "no-such-plugin.dll")
        r = dsphost("validate", missing)
        self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot open {missing}: No such file or directory"]))
        r = dsphost("validate", DLL, "--module", "3", "--level", "1")
        self.assertEqual(r.code, 1)
        self.assertEqual(r.err_lines, ["dsphost: module 3 is out of range: the plug-in has modules 0 to 2"])


class Loading(unittest.TestCase):
    """Level 1 on our DLL and on the fixtures whose fault lies in the file or
    its header, and level 2's calls with the boxes and windows they show."""

    def test_our_library_at_level_2(self):
        r = validate(DLL, "--level", "2")
        self.assertEqual(r.code, 0, r.run.out + r.run.err)
        self.assertRegex(r.start, r"^validating .*dsp_Klangtest\.dll \(sha256 [0-9a-f]{16}\): level 2, modules all, "
                                  r"profiles player,bridge,emulator,filter,bare, seed 20240611$")
        self.assertEqual(r.verdicts(), [
            ("PASS", "plug-in", "-", "load.image"),
            ("PASS", "plug-in", "-", "load.header"),
            ("PASS", "module 0", "-", "load.callbacks"),
            ("PASS", "module 1", "-", "load.callbacks"),
            ("PASS", "module 2", "-", "load.callbacks"),
            ("PASS", "module 0", "player", "lifecycle.once"),
            ("PASS", "module 1", "player", "lifecycle.once"),
            ("PASS", "module 2", "player", "lifecycle.once"),
        ])
        messages = [m[4] for m in r.results]
        self.assertRegex(messages[0], r"^PE32 DLL of \d+ bytes, imports KERNEL32\.dll, msvcrt\.dll and USER32\.dll, "
                                      r"loads in [\d.]+ [mu]s cold, [\d.]+ [mu]s warm$")
        self.assertEqual(messages[1], 'version 0x20 "DSP - Plugin", 3 modules, validation hook SF(1) = 1103528539 '
                                      'as the player expects')
        self.assertEqual(messages[2], '"DSP Testmodul 0 (-10dB)": Config, Init, ModifySamples and Quit in the '
                                      "image's code")
        self.assertRegex(messages[5], r"^Init [\d.]+ [mu]s \(message box \"Die 'Init'-Funktion von Modul 0 wurde "
                                      r"aufgerufen\.\" owned by the main window on the calling thread\); Config [\d.]+ "
                                      r"[mu]s \(message box \"Konfiguration Modul 0\" owned by the main window on the "
                                      r"calling thread\); Quit [\d.]+ [mu]s \(message box \">Mein erstes DSP-Plugin< "
                                      r"sagt 'Auf Wiedersehen'\" with no owner on the calling thread\)$")
        self.assertRegex(messages[6], r"^Init [\d.]+ ms \(dialog \"average RMS\" opened on a thread of the plug-in's "
                                      r"own\); Config")
        self.assertEqual(r.tally.groups(), ("8", "0", "0", None))

    def test_fixtures_caught_at_levels_1_and_2(self):
        rows = [
            # (fixture, lines that are not PASS: verdict, who, profile, test, message pattern)
            ("wrong_version", [("FAIL", "plug-in", "-", "load.header",
                                r"header version 0x10, not 0x20: the player takes no other")]),
            ("threefield", [("WARN", "plug-in", "-", "load.header",
                             r"the word after the module lookup is code that faults when called \(access violation "
                             r"writing 0x00000010 at threefield\.dll\+0x[0-9a-f]+\): a three-field header")]),
            ("null_callback", [("FAIL", "module 0", "-", "load.callbacks", r"^Config is a null pointer$"),
                               ("FAIL", "module 1", "-", "load.callbacks", r"^ModifySamples is a null pointer$")]),
            ("needs_runtime", [("FAIL", "plug-in", "-", "load.image",
                                r"^it imports libgcc_s_dw2-1\.dll and libstdc\+\+-6\.dll, which a clean Windows lacks "
                                r"and which are not beside the plug-in: it would not load from a bare Plugins folder"),
                               ("SKIP", "plug-in", "-", "load.header", r"^not run: LoadLibrary failed in load\.image$")]),
            ("faults", [("FAIL", "module 3", "player", "lifecycle.once",
                         r"^module 3: Init faulted: access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+$"),
                        ("FAIL", "module 4", "player", "lifecycle.once",
                         r"^module 4: Quit faulted: access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+$"),
                        ("FAIL", "module 5", "player", "lifecycle.once",
                         r"^module 5: Config faulted: access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+$")]),
            ("quit_needs_pump", [("FAIL", "module 0", "player", "lifecycle.once",
                                  r"^module 0: Quit did not return within 2000 ms \(on the calling thread\)$")]),
            ("thread_box", []),
            ("own_window", []),
        ]
        for name, expected in rows:
            with self.subTest(name):
                r = validate(fixture(name), "--level", "2", "--timeout-ms", "2000")
                got = r.not_passed()
                self.assertEqual([g[:4] for g in got], [e[:4] for e in expected], r.run.out)
                for g, e in zip(got, expected):
                    self.assertRegex(g[4], e[4])
                self.assertEqual(r.code, 1 if any(e[0] == "FAIL" for e in expected) else 0, r.run.out)
        box = validate(fixture("thread_box"), "--level", "2", "--only", "lifecycle")
        self.assertRegex(box.results[0][4], r'^Init [\d.]+ [mu]s \(message box "fixture: box from a plug-in thread" '
                                            r"owned by the main window on a thread of the plug-in's own\)")
        window = validate(fixture("own_window"), "--level", "2", "--only", "lifecycle")
        self.assertRegex(window.results[0][4], r'^Init [\d.]+ [mu]s \(window "fixture window" opened on the calling '
                                               r"thread\)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in globals():
        unittest.main(argv=[sys.argv[0], sys.argv[1]], verbosity=2)
    else:
        unittest.main(verbosity=2)
