#!/usr/bin/env python3
"""dsphost validate as a plug-in developer runs it: scripts/dsphost with the
built host, our DLL and the fixture plug-ins under Wine in the tests' own
prefix. Each fixture must be caught by the test meant for it and by no
other; our DLL must pass."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_dsphost import BUILD, DLL, DSPHOST as DSPHOST_SCRIPT, ENV, dsphost, fixture, png_size, read_json  # noqa: E402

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
    # ctest runs several of these at once, and every child of them shares the prefix's one Wine server:
    # two children each are enough.
    jobs = [] if any(a.startswith("--jobs") for a in args) else ["--jobs", "2"]
    return Report(dsphost("validate", plugin, *args, *jobs, timeout=timeout))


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
            ([DLL, "--shots="], "dsphost: validate: --shots needs a name"),
            ([DLL, "--player-version", "0x80000000"], "dsphost: validate: --player-version takes a number from 0 to "
                                                      "0x7FFFFFFF (decimal or 0x hex), not '0x80000000'"),
            ([DLL, "--player-version", "5.91"], "dsphost: validate: --player-version takes a number from 0 to "
                                                "0x7FFFFFFF (decimal or 0x hex), not '5.91'"),
            ([DLL, "--only", "audio.form"], "dsphost: validate: --only: no test or group is called 'audio.form'"),
            ([DLL, "--skip", "soak,frob"], "dsphost: validate: --skip: no test or group is called 'frob'"),
            ([DLL, "--only", "soak"], "dsphost: validate: --only: soak runs from level 10 on; give --level 10 or more"),
            ([DLL, "--only", "lifecycle.cycles", "--level", "4"],
             "dsphost: validate: --only: lifecycle.cycles runs from level 5 on; give --level 5 or more"),
            ([DLL, "--jobs", "0"], "dsphost: validate: --jobs takes a whole number from 1 to 1024, not '0'"),
            ([DLL, "--jobs", "two"], "dsphost: validate: --jobs takes a whole number from 1 to 1024, not 'two'"),
            # A selection that leaves nothing would pass without testing anything.
            ([DLL, "--level", "1", "--skip", "load"],
             "dsphost: validate: no test is left to run at level 1 once --skip has left out load"),
            ([DLL, "--only", "audio", "--skip", "audio.formats"],
             "dsphost: validate: no test is left to run at level 5 once --skip has left out audio.formats"),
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

    def test_json_on_standard_output(self):
        r = dsphost("validate", fixture("passthrough"), "--level", "1", "--json", "-")
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(json.loads(r.out)["summary"]["passed"], 3)  # the report alone
        self.assertEqual(r.err_lines[-1], "3 passed, 0 warnings, 0 failed")  # the lines give way to it

    def test_failures_before_any_test(self):
        missing = os.path.join(tempfile.gettempdir(), "no-such-plugin.dll")
        r = dsphost("validate", missing)
        self.assertEqual((r.code, r.err_lines), (1, [f"dsphost: cannot open {missing}: No such file or directory"]))
        r = dsphost("validate", DLL, "--module", "3", "--level", "1")
        self.assertEqual(r.code, 1)
        self.assertEqual(r.err_lines, ["dsphost: module 3 is out of range: the plug-in has modules 0 to 2"])
        # The number as it was given, everywhere; and the report a CI job uploads is there.
        work = tempfile.mkdtemp(prefix="validate-range-")
        self.addCleanup(shutil.rmtree, work, True)
        report = os.path.join(work, "report.json")
        r = validate(DLL, "--module", "4294967296", "--level", "1", "--json", report)
        self.assertEqual(r.code, 1)
        self.assertRegex(r.start, r"\): level 1, module 4294967296, seed 20240611$")
        self.assertEqual(r.verdicts(), [("PASS", "plug-in", "-", "load.image"), ("PASS", "plug-in", "-", "load.header")])
        self.assertEqual(r.run.err_lines, ["dsphost: module 4294967296 is out of range: the plug-in has modules 0 to 2"])
        doc = read_json(report)
        self.assertEqual((doc["settings"]["modules"], doc["error"], len(doc["tests"])),
                         ([4294967296], "module 4294967296 is out of range: the plug-in has modules 0 to 2", 2))


def validate_children(marker):
    """The validator's child processes whose command line holds `marker`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if "__validate-child" in line and marker in line:
            found.append(int(pid))
    return found


class Hangs(unittest.TestCase):
    """Nothing of the validator waits for ever: not on a plug-in whose unload
    never returns, not after a signal."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="validate-hangs-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_an_unload_that_never_returns_ends_run_with_one_line(self):
        out = os.path.join(self.dir, "out.wav")
        r = dsphost("run", fixture("joins_at_unload"), "--module", "0", "--timeout-ms", "3000", "--out", out,
                    timeout=60)
        self.assertEqual(r.code, 1, r.err)
        self.assertEqual(r.err_lines, ["dsphost: FreeLibrary has not returned after 3000 ms; the run is ended"])
        self.assertFalse(os.path.exists(out))

    def test_a_signal_ends_every_child_within_seconds(self):
        # A copy of its own, so that only this test's children carry its name.
        plugin = os.path.join(self.dir, "hangs_here.dll")
        shutil.copy(fixture("quit_needs_pump"), plugin)
        for sig, status in [(signal.SIGTERM, 143), (signal.SIGINT, 130)]:
            with self.subTest(signal=sig):
                p = subprocess.Popen([DSPHOST_SCRIPT, "validate", plugin, "--level", "6", "--timeout-ms", "60000"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                                     stdin=subprocess.DEVNULL)
                deadline = time.monotonic() + 20
                while len(validate_children("hangs_here.dll")) < 2 and time.monotonic() < deadline:
                    time.sleep(0.2)
                time.sleep(1)  # the player's Quit is now waiting for ever
                self.assertGreaterEqual(len(validate_children("hangs_here.dll")), 1)
                sent = time.monotonic()
                p.send_signal(sig)
                out, err = p.communicate(timeout=30)
                self.assertLess(time.monotonic() - sent, 5)
                self.assertEqual(p.returncode, status, err)
                self.assertRegex(err.decode().splitlines()[-1], r"^dsphost: interrupted by SIG(TERM|INT) after \d+ tests?; "
                                                                r"every child process it started has ended$")
                # The system takes a moment to reap what was ended.
                while validate_children("hangs_here.dll") and time.monotonic() - sent < 10:
                    time.sleep(0.1)
                self.assertEqual(validate_children("hangs_here.dll"), [])


class Parallel(unittest.TestCase):
    """Children side by side give the report of one child at a time: the same
    tests, verdicts and order, in the text and in the JSON."""

    def test_the_same_report_as_one_child_at_a_time(self):
        work = tempfile.mkdtemp(prefix="validate-jobs-")
        self.addCleanup(shutil.rmtree, work, True)
        runs = {}
        for jobs in ("1", "6"):
            report = os.path.join(work, f"jobs{jobs}.json")
            # Six modules failing in different tests, and a hang that keeps the later tests from running.
            # Level 4 for the faults: lifecycle.quick's 10 cycles are still shared among children, and the run
            # one child at a time stays within half a minute (a child costs about half a second).
            for plugin, level in (("faults", "4"), ("quit_needs_pump", "5")):
                r = validate(fixture(plugin), "--level", level, "--timeout-ms", "3000", "--jobs", jobs, "--json",
                             report)
                tests = [(t["name"], t["module"], t["profile"], t["result"]) for t in read_json(report)["tests"]]
                # A failure reads the same too: a shared test's parts number what they did within the whole.
                failures = [line[4] for line in r.results if line[0] == "FAIL"]
                runs.setdefault(plugin, []).append((r.code, r.verdicts(), r.tally.groups(), tests, failures))
        for plugin, (serial, parallel) in runs.items():
            with self.subTest(plugin=plugin):
                self.assertEqual(parallel, serial)
                self.assertEqual(serial[0], 1)
                self.assertEqual(len(serial[1]), len(serial[3]))


class Loading(unittest.TestCase):
    """Levels 1 and 2 on our DLL, line by line, and the boxes and windows of
    the fixtures that show them."""

    def test_our_library_at_level_2(self):
        r = validate(DLL, "--level", "2")
        self.assertEqual(r.code, 0, r.run.out + r.run.err)
        self.assertRegex(r.start, r"^validating .*dsp_Klangtest\.dll \(sha256 [0-9a-f]{16}\): level 2, modules all, "
                                  r"profile player, seed 20240611$")
        self.assertEqual(r.verdicts(), [
            ("PASS", "plug-in", "-", "load.image"),
            ("PASS", "plug-in", "-", "load.header"),
            ("PASS", "module 0", "-", "load.callbacks"),
            ("PASS", "module 1", "-", "load.callbacks"),
            ("PASS", "module 2", "-", "load.callbacks"),
            ("PASS", "module 0", "player", "lifecycle.once"),
            ("PASS", "module 0", "player", "lifecycle.quick"),
            ("PASS", "module 0", "player", "lifecycle.orders"),
            ("PASS", "module 0", "player", "window.messages"),
            ("PASS", "module 1", "player", "lifecycle.once"),
            ("PASS", "module 1", "player", "lifecycle.quick"),
            ("PASS", "module 1", "player", "lifecycle.orders"),
            ("PASS", "module 1", "player", "window.messages"),
            ("PASS", "module 2", "player", "lifecycle.once"),
            ("PASS", "module 2", "player", "lifecycle.quick"),
            ("PASS", "module 2", "player", "lifecycle.orders"),
            ("PASS", "module 2", "player", "window.messages"),
        ])
        messages = [m[4] for m in r.results]
        self.assertRegex(messages[0], r"^PE32 DLL of \d+ bytes, imports KERNEL32\.dll, msvcrt\.dll and USER32\.dll, "
                                      r"loads in [\d.]+ [nmu]s cold, [\d.]+ [nmu]s warm$")
        self.assertEqual(messages[1], 'version 0x20 "DSP - Plugin", 3 modules, validation hook SF(1) = 1103528539 '
                                      'as the player expects')
        self.assertEqual(messages[2], '"DSP Testmodul 0 (-10dB)": Config, Init, ModifySamples and Quit in the '
                                      "image's code")
        self.assertRegex(messages[5], r"^Init [\d.]+ [nmu]s \(message box \"Die 'Init'-Funktion von Modul 0 wurde "
                                      r"aufgerufen\.\" owned by the main window on the calling thread\); Config [\d.]+ "
                                      r"[nmu]s \(message box \"Konfiguration Modul 0\" owned by the main window on the "
                                      r"calling thread\); Quit [\d.]+ [nmu]s \(message box \">Mein erstes DSP-Plugin< "
                                      r"sagt 'Auf Wiedersehen'\" with no owner on the calling thread\)$")
        self.assertRegex(messages[9], r"^Init [\d.]+ ms \(dialog \"average RMS\" opened on a thread of the plug-in's "
                                      r"own\); Config")
        self.assertRegex(messages[6], r"^Init, Quit and FreeLibrary with no pause, Sleep\(0\), 1 ms and 10 ms between "
                                      r"Init and Quit, then 10 times in a row with no pause: longest Quit [\d.]+ [nmu]s; "
                                      r"nothing ran on in the unloaded image$")
        self.assertRegex(messages[7], r"^Config after Quit; Config before the first Init; Quit without Init: each "
                                      r"returned as it should$")
        self.assertRegex(messages[8], r"^17 kinds of message sent and posted to a Unicode and an ANSI main window "
                                      r"between Init and Quit, while audio played, after Quit and after FreeLibrary: "
                                      r"nothing faulted, nothing left pointing into the image$")
        self.assertEqual(r.tally.groups(), ("17", "0", "0", None))

    def test_boxes_and_windows_of_fixtures(self):
        box = validate(fixture("thread_box"), "--level", "2", "--only", "lifecycle")
        # Its thread shows the box soon after Init, or under load only during Config or once Quit waits for it.
        self.assertRegex(box.results[0][4], r'(^Init|; Config|; Quit) [\d.]+ [nmu]s \(message box "fixture: box from a plug-in '
                                            r"thread\" owned by the main window on a thread of the plug-in's own\)")
        window = validate(fixture("own_window"), "--level", "2", "--only", "lifecycle")
        self.assertRegex(window.results[0][4], r'^Init [\d.]+ [nmu]s \(window "fixture window" opened on the calling '
                                               r"thread\)")

    def test_records_that_point_nowhere(self):
        odd = validate(fixture("odd_texts"), "--level", "1")
        self.assertEqual(odd.code, 1)
        self.assertEqual([r[:5] for r in odd.not_passed()], [
            ("FAIL", "plug-in", "-", "load.header", "the header's description cannot be read"),
            ("FAIL", "module 0", "-", "load.callbacks", "its description is a null pointer"),
        ])
        self.assertRegex(odd.results[3][4], r'^"fixture: Grüße": Config, Init')
        bad = validate(fixture("bad_module_pointer"), "--level", "1")
        self.assertEqual(bad.code, 1)
        self.assertIn("the module lookup returned an address that cannot be read for module 1 (0x00000010)",
                      bad.run.out + bad.run.err)

    def test_what_a_plug_in_prints_is_shown_and_then_counted(self):
        r = validate(fixture("prints"), "--level", "3", "--only", "audio")
        self.assertEqual(r.code, 0, r.run.err)
        printed = r.run.err_lines
        self.assertTrue(all(l.startswith("dsphost: the plug-in printed: fixture: a block of ") for l in printed[:20]))
        self.assertRegex(printed[20], r"^dsphost: the plug-in printed \d+ more lines, not shown$")
        self.assertEqual(len(printed), 21)

    def test_shots_of_every_box_and_window_across_the_children(self):
        work = tempfile.mkdtemp(prefix="validate-shots-")
        self.addCleanup(shutil.rmtree, work, True)
        shots, report = os.path.join(work, "shots"), os.path.join(work, "report.json")
        r = validate(DLL, "--level", "2", "--only", "lifecycle.once", "--shots", shots, "--json", report)
        self.assertEqual(r.code, 0, r.run.out + r.run.err)
        self.assertEqual(r.run.lines[-1], f"shots: {len(os.listdir(shots)) - 1} pictures in {shots} ({shots}/shots.json)")
        index = read_json(os.path.join(shots, "shots.json"))
        # Each module runs in a child of its own; the numbers go on from one to the next.
        self.assertEqual([e["seq"] for e in index], list(range(1, len(index) + 1)))
        self.assertEqual(sorted(os.listdir(shots)), sorted([e["file"] for e in index] + ["shots.json"]))
        boxes = [(e["module"], next(c["text"] for c in e["controls"] if c["id"] == 0xFFFF))
                 for e in index if e["kind"] == "box"]
        self.assertEqual(boxes, [(0, "Die 'Init'-Funktion von Modul 0 wurde aufgerufen."), (0, "Konfiguration Modul 0"),
                                 (0, ">Mein erstes DSP-Plugin< sagt 'Auf Wiedersehen'"), (1, "Konfiguration Modul 1"),
                                 (2, "Konfiguration Modul 2")])
        self.assertIn((1, "dialog", "average RMS"), [(e["module"], e["kind"], e["title"]) for e in index])
        for e in index:
            self.assertEqual((e["profile"], e["test"]), ("player", "lifecycle.once"))
            self.assertTrue(e["file"].startswith(f"{e['seq']:04d}-{e['module']}-{e['kind']}-"), e["file"])
            self.assertEqual(png_size(os.path.join(shots, e["file"])), (e["width"], e["height"]))
        # The report names the pictures each test took.
        tests = read_json(report)["tests"]
        pictured = [f for t in tests for f in t["figures"].get("shots", [])]
        self.assertEqual(pictured, [e["file"] for e in index])



ADDRESS = r"0x[0-9a-f]+"
TIMING = r"median [\d.]+ [nmu]s p99 [\d.]+ [nmu]s max [\d.]+ [nmu]s \(memcpy [\d.]+ [nmu]s\)"

PLAYER_TESTS = ("lifecycle.once", "lifecycle.quick", "lifecycle.orders", "audio.formats", "edges.blocks",
                "window.messages", "lifecycle.cycles")
# A ModifySamples that fails from its third call on, as each level-5 test sees it.
BLOCK_FAULTS = [
    ("FAIL", "audio.formats", "block 3", "576 frames, sine"),
    ("FAIL", "edges.blocks", "a block of one frame", "1 frame"),
    ("FAIL", "window.messages", "block 3", "576 frames, sine"),
    ("FAIL", "lifecycle.cycles", "block 3 of cycle 1", "576 frames, sine"),
]


def left_after_unload(phrase, tests=PLAYER_TESTS, cycles_first=""):
    """What a plug-in leaves set once it is gone, as each test that unloads it words it: after its own last
    FreeLibrary, after lifecycle.quick's first cycle, after window.messages' Quit (taken back there).
    `cycles_first`: what lifecycle.cycles says before it."""
    prefix = {"lifecycle.quick": "with no pause between Init and Quit: after FreeLibrary, ", "window.messages": "after Quit, "}
    return [("FAIL", "module 0", "player", t, "^" + (cycles_first if t == "lifecycle.cycles" else "") +
             prefix.get(t, "after the last FreeLibrary, ") + phrase +
             (r" \(put back here\)$" if t == "window.messages" else "")) for t in tests]


# What each fixture must be caught by at level 5 (with --timeout-ms 3000):
# the lines that are not PASS, as (verdict, who, profile, test, message
# pattern). Every other line must be PASS.
FIXTURES = {
    "passthrough": [],
    "latency": [],
    "settings_file": [],
    "own_window": [],
    "thread_box": [],
    "allocates": [],
    "audio_thread_query": [],
    "threefield": [
        ("WARN", "plug-in", "-", "load.header",
         r"^a three-field header \(no validation hook\): the word after the module lookup is code that faults when "
         r"called \(access violation writing 0x00000010 at threefield\.dll\+0x[0-9a-f]+\), and a host that calls it as "
         r'the hook crashes \(version 0x20 "fixture: three-field header", 1 module\)$'),
    ],
    "wrong_version": [("FAIL", "plug-in", "-", "load.header",
                       r"^header version 0x10, older than 0x20: the player cannot load it$")],
    "header_0x21": [],
    # What these do shows from level 7 (HigherLevels) or in its figures only.
    "tempo": [],
    "sockets_registry": [],
    "reformats": [],
    "leaks": [],
    "asks_version": [],
    "loads_per_block": [],
    "width_16": [
        ("WARN", "module 0", "player", "audio.formats",
         r"^at 8 bits its output is louder than full-scale noise \(RMS -4\.\d\d dBFS for a sine of -9\.\d\d dBFS, at 16 "
         r"bits -15\.0\d dBFS\): it writes garbage there; at 24 bits its effect is RMS 1\.\d\d dB where at 16 bits it is -6\.02 dB: it treats 24 "
         r"bits otherwise; at 32 bits its effect is RMS -2\.\d\d dB where at 16 bits it is -6\.02 dB: it treats 32 bits "
         r"otherwise; 7520 blocks in 800 formats, RMS -6\.02 dB, latency 0, "),
    ],
    "drops_24": [
        ("WARN", "module 0", "player", "audio.formats",
         r"^at 24 bits it returned 44352 frames fewer than it was given in 400 blocks \(1\.01 s\), where at 16 bits it "
         r"keeps 0 frames: it drops audio there; 7520 blocks in 800 formats, RMS 0\.00 dB, latency 0, "),
    ],
    "wraps_16": [
        ("WARN", "module 0", "player", "audio.formats",
         r"^at 16 bits a sine of -0\.50 dBFS peak comes out wrapped round: \d+ times its output jumps from one end of "
         r"the range to the other against the way it moves \(first at frame \d+ of the tone\): a value too large for "
         r"the word overflows instead of being clipped; 7520 blocks in 800 formats, RMS 6\.02 dB, latency 0, "),
    ],
    "clamps_blocks": [
        ("WARN", "module 0", "player", "audio.formats",
         r"^it returned \d+ frames fewer than it was given in 6 blocks of \d+ Hz, \d+ bits, \d channels, (409[7-9]|4[1-9]\d\d|"
         r"[5-8]\d{3}) frames, and so in \d+ more formats with blocks as large or larger, where at 44100 Hz 16-bit "
         r"stereo, 576 frames it keeps 0 frames: it drops audio from large blocks; 7520 blocks in 800 formats, "),
    ],
    "leaks_per_init": [
        ("FAIL", "module 0", "player", "lifecycle.cycles",
         r"^Init and Quit keep 188 more bytes allocated after each cycle \(1692 bytes over cycles 2 to 10, its blocks' "
         r"allocations apart, counted through its allocators\): what Init allocates, Quit does not free$"),
    ],
    "stops_returning": [
        ("WARN", "module 0", "player", "audio.formats",
         r"^ModifySamples stopped returning frames: none in the last quarter of 1000 blocks of 44100 Hz 16-bit stereo, "
         r"576 frames \(57600 frames before\); 7520 blocks in 800 formats, RMS -?0\.00 dB, 57600 of 576000 frames "
         r"returned, "),
    ],
    "returns_nothing": [
        ("FAIL", "module 0", "player", "audio.formats",
         r"^ModifySamples returned no frame in 1000 blocks of 44100 Hz 16-bit stereo, 576 frames: it plays nothing$"),
    ],
    "slow_blocks": [
        ("FAIL", "module 0", "player", "audio.formats",
         r"^ModifySamples takes 1\d\.\d ms \(median\) for a block of 13\.1 ms of audio at 44100 Hz 16-bit stereo, 576 "
         r"frames: it cannot play in real time$"),
    ],
    "null_callback": [
        ("FAIL", "module 0", "-", "load.callbacks", r"^Config is a null pointer$"),
        ("FAIL", "module 1", "-", "load.callbacks", r"^ModifySamples is a null pointer$"),
        ("SKIP", "module 1", "player", "audio.formats", r"^not run: ModifySamples is missing \(a null pointer\)$"),
        ("SKIP", "module 1", "player", "edges.blocks", r"^not run: ModifySamples is missing \(a null pointer\)$"),
    ],
    "needs_runtime": [
        ("FAIL", "plug-in", "-", "load.image",
         r"^it imports libgcc_s_dw2-1\.dll and libstdc\+\+-6\.dll, which a clean Windows lacks and which are not "
         r"beside the plug-in: it would not load from a bare Plugins folder \(here: cannot load .*\)$"),
        ("SKIP", "plug-in", "-", "load.header", r"^not run: LoadLibrary failed in load\.image$"),
    ],
    # A failure keeps no later test from running: each runs in a new child
    # and says what it found itself.
    "faults": [
        *[(v, f"module {m}", "player", t, rf"^ModifySamples faulted in {where} \(44100 Hz, 16 bits, 2 channels, {size}"
           rf"\) on the audio thread: {what} at faults\.dll\+0x[0-9a-f]+$")
          for m, what in ((0, "access violation writing 0x00000010"), (1, "stack overflow"), (2, "illegal instruction"))
          for v, t, where, size in BLOCK_FAULTS],
        *[("FAIL", f"module {m}", "player", t,
           rf"^module {m}: {call} faulted: access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+$")
          for m, call in ((3, "Init"), (4, "Quit")) for t in PLAYER_TESTS],
        ("FAIL", "module 5", "player", "lifecycle.once",
         r"^module 5: Config faulted: access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+$"),
        ("FAIL", "module 5", "player", "lifecycle.orders",
         r"^Config after Quit: module 5: Config faulted: access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+; "
         r"Config before the first Init: module 5: Config faulted: access violation writing 0x00000010 at "
         r"faults\.dll\+0x[0-9a-f]+$"),
    ],
    "ends_process": [
        *[("FAIL", "module 0", "player", t, r"^module 0: Init faulted: a call of ExitProcess\(0\) at "
           r"ends_process\.dll\+0x[0-9a-f]+, which would have ended the host$") for t in PLAYER_TESTS],
        *[(v, "module 1", "player", t, rf"^ModifySamples faulted in {where} \(44100 Hz, 16 bits, 2 channels, {size}\) "
           r"on the audio thread: a call of TerminateProcess\(this process, 0\) at ends_process\.dll\+0x[0-9a-f]+, "
           r"which would have ended the host$") for v, t, where, size in BLOCK_FAULTS],
        *[("FAIL", "module 2", "player", t, r"^module 2: Quit faulted: a call of abort\(\) at "
           r"ends_process\.dll\+0x[0-9a-f]+, which would have ended the host$") for t in PLAYER_TESTS],
        *[("FAIL", "module 3", "player", t, r"^module 3: Init faulted: a call of ExitThread\(7\) at "
           r"ends_process\.dll\+0x[0-9a-f]+, which would have ended a thread of the host$") for t in PLAYER_TESTS],
    ],
    "fpu_control": [
        ("WARN", "module 0", "player", test, r"module 0: Init changed the x87 control word from 0x037F to 0x1372 on a "
         r"host thread \(put back here; a host that does not computes otherwise after it, or traps\)$")
        for test in PLAYER_TESTS
    ],
    "needs_beside": [
        ("WARN", "plug-in", "-", "load.image",
         r"imports KERNEL32\.dll, msvcrt\.dll and beside_helper\.dll; beside_helper\.dll is not part of a clean "
         r"Windows and must be installed beside it, loads in"),
    ],
    "crash_filter": [
        (v, "module 0", "player", t, rf"^ModifySamples faulted in {where} \(44100 Hz, 16 bits, 2 channels, {size}\) on "
         r"the audio thread: access violation writing 0x00000010 at crash_filter\.dll\+0x[0-9a-f]+$")
        for v, t, where, size in BLOCK_FAULTS
    ],
    "too_many": [
        ("FAIL", "module 0", "player", "audio.formats",
         r"^ModifySamples returned 1153 in block 1 \(44100 Hz, 16 bits, 2 channels, 576 frames, sine\); it may return "
         r"0 to 1152$"),
        ("FAIL", "module 0", "player", "edges.blocks",
         r"^ModifySamples returned 8193 in a block of whole pages \(44100 Hz, 16 bits, 2 channels, 4096 frames\); it "
         r"may return 0 to 8192$"),
        ("FAIL", "module 0", "player", "window.messages",
         r"^ModifySamples returned 1153 in block 1 \(44100 Hz, 16 bits, 2 channels, 576 frames, sine\); it may return "
         r"0 to 1152$"),
        ("FAIL", "module 0", "player", "lifecycle.cycles",
         r"^ModifySamples returned 1153 in block 1 of cycle 1 \(44100 Hz, 16 bits, 2 channels, 576 frames, sine\); it "
         r"may return 0 to 1152$"),
    ],
    "write_past": [
        ("FAIL", "module 0", "player", "edges.blocks",
         r"^ModifySamples wrote past the end of its block \(16384 bytes, ending at a page boundary\) in a block of "
         r"whole pages \(44100 Hz, 16 bits, 2 channels, 4096 frames\): at byte 16384, beyond the 4096 frames it "
         r"returned$"),
    ],
    "box_in_modify": [
        ("FAIL", "module 0", "player", "audio.formats",
         r'^ModifySamples showed a message box "fixture: 24-bit samples are not supported" in block \d+ \(\d+ Hz, 24 '
         r"bits, \d channels?, \d+ frames, \w+\) on the audio thread: the sound stops until someone answers it$"),
        ("FAIL", "module 0", "player", "edges.blocks",
         r'^ModifySamples showed a message box "fixture: 24-bit samples are not supported" in a block .*\(\d+ Hz, 24 '
         r"bits, .*\) on the audio thread: the sound stops until someone answers it$"),
    ],
    "subclass_proper": [],
    "needs_init": [
        ("FAIL", "module 0", "player", "lifecycle.orders",
         r"^Config after Quit: module 0: Config faulted: access violation reading 0x00000004 at needs_init\.dll\+0x[0-9a-f]+; "
         r"Config before the first Init: module 0: Config faulted: access violation reading 0x00000004 at "
         r"needs_init\.dll\+0x[0-9a-f]+$"),
        ("FAIL", "module 1", "player", "lifecycle.orders",
         r"^Quit without Init: module 1: Quit faulted: access violation reading 0x00000004 at needs_init\.dll\+0x[0-9a-f]+$"),
    ],
    # The first Init of each child process works.
    "init_once": [
        ("FAIL", "module 0", "player", t, r"^module 0: Init returned 1, not 0 \(Init 2 of this process, 1 of this load\)$")
        for t in ("lifecycle.quick", "window.messages", "lifecycle.cycles")
    ],
    "quick_quit_race": [
        ("FAIL", "module 0", "player", "lifecycle.quick",
         r"^with no pause between Init and Quit: 1 thread left running after Quit, and after FreeLibrary thread \d+ "
         r"faulted at \+0x[0-9a-f]+ inside the unloaded image \(access violation executing 0x[0-9a-f]+\); Quit took "
         r"2\.\d\d s, over 1000 ms: real hosts kill slower stops$"),
    ],
    "subclass_direct": [
        ("FAIL", "module 0", "player", "window.messages",
         r"^the Unicode main window faulted in WM_USER \(lParam 0, the version\) sent between Init and Quit: access "
         r"violation executing 0xffff[0-9a-f]{4} at 0xffff[0-9a-f]{4}; its procedure is the plug-in's \(\+0x[0-9a-f]+\), "
         r"which calls the procedure it replaced directly instead of through CallWindowProc \(on a Unicode window "
         r"that value is a handle, not an address\)$"),
    ],
    "read_past": [
        ("FAIL", "module 0", "player", "edges.blocks",
         r"^ModifySamples read past the end of its block \(16384 bytes, ending at a page boundary\) in a block of "
         r"whole pages \(44100 Hz, 16 bits, 2 channels, 4096 frames\): at byte 16384$"),
    ],
    "leaves_thread": [
        ("FAIL", "module 0", "player", "lifecycle.quick",
         r"^with no pause between Init and Quit: 1 thread left running after Quit, and after FreeLibrary thread \d+ "
         r"faulted at \+0x[0-9a-f]+ inside the unloaded image \(access violation executing 0x[0-9a-f]+\)$"),
        ("FAIL", "module 0", "player", "lifecycle.cycles",
         r"^11 threads left running after Quit, and after FreeLibrary thread \d+ faulted at \+0x[0-9a-f]+ inside the "
         r"unloaded image \(access violation executing 0x[0-9a-f]+\) \(\d+ more likewise\)$"),
    ],
    "pins_itself": [
        ("WARN", "module 0", "player", "lifecycle.cycles",
         r"^it keeps itself loaded after Quit: the image stayed mapped [12]\d\d\d ms after FreeLibrary, held by a "
         r"thread of its own; 10 Init/Quit cycles with audio, longest Quit [\d.]+ [nmu]s$"),
    ],
    "slow_quit": [
        ("FAIL", "module 0", "player", "lifecycle.quick",
         r"^with no pause between Init and Quit: Quit took 1\.5\d s, over 1000 ms: real hosts kill slower stops$"),
        ("FAIL", "module 0", "player", "lifecycle.cycles",
         r"^the longest Quit took 1\.5\d s, over 1000 ms: real hosts kill slower stops$"),
    ],
    "joins_at_unload": [
        ("FAIL", "module 0", "player", "lifecycle.once",
         r"^FreeLibrary did not return within 3000 ms \(on the calling thread\): the library's DllMain does not return "
         r"from its unload \(one that waits there for a thread of its own never does: a thread that ends needs the "
         r"loader lock, which FreeLibrary holds\)$"),
        *[("SKIP", "module 0", "player", t, r"^not run: FreeLibrary did not return in lifecycle\.once$")
          for t in PLAYER_TESTS[1:]],
    ],
    "holds_loader_lock": [
        ("FAIL", "module 0", "player", "lifecycle.once",
         r"^the loader lock was held for 3000 ms by thread \d+ \(on a thread of the plug-in's own\), which keeps every "
         r"thread's start and end and every load of a library waiting: a DllMain that does not return$"),
        *[("SKIP", "module 0", "player", t, r"^not run: the loader lock stayed held in lifecycle\.once$")
          for t in PLAYER_TESTS[1:]],
    ],
    "heap_overrun": [
        (v, "module 0", "player", t, rf"^ModifySamples corrupted the heap in {where} \(44100 Hz, 16 bits, 2 channels, "
         rf"{size}\) on the audio thread: it wrote past the end of a block of 64 bytes it had allocated \(malloc at "
         r"heap_overrun\.dll\+0x[0-9a-f]+\): bytes 64 to 67 of it changed$")
        for v, t, where, size in BLOCK_FAULTS
    ],
    "double_free": [
        ("FAIL", "module 0", "player", t,
         r"^module 0: Quit corrupted the heap: it freed a block of 64 bytes twice \(allocated by malloc at "
         r"double_free\.dll\+0x[0-9a-f]+, freed at double_free\.dll\+0x[0-9a-f]+ and again by free at "
         r"double_free\.dll\+0x[0-9a-f]+\)$") for t in PLAYER_TESTS
    ],
    "changes_state": [
        ("WARN", "module 0", "player", test,
         r"module 0: Init changed the current directory from \S+ to \S+\\fixtures; module 0: Init changed the "
         r"thread's priority from normal \(0\) to highest \(2\) on a host thread \(put back here; a host that does "
         r"not runs on changed under the plug-in\)$")
        for test in PLAYER_TESTS
    ],
    "stdcall_modify": [
        ("FAIL", "module 0", "player", t, rf"^ModifySamples broke the calling convention in {where} \(44100 Hz, 16 "
         rf"bits, 2 channels, {size}\) on the audio thread: it removed its 24 bytes of arguments from the stack on "
         r"return \(it is compiled stdcall; the player calls it cdecl and removes them itself, so its stack is 24 "
         r"bytes off after each call\)$")
        for t, where, size in (("audio.formats", "block 1", "576 frames, sine"),
                               ("edges.blocks", "a block of whole pages", "4096 frames"),
                               ("window.messages", "block 1", "576 frames, sine"),
                               ("lifecycle.cycles", "block 1 of cycle 1", "576 frames, sine"))
    ],
    "udp_tee": [],
    "deep_stack": [],
    "config_lock": [],
    "sets_c_locale": [
        ("WARN", "module 0", "player", test,
         r"module 0: Init changed the C runtime's locale from \"C\" to \"German_Germany\.1252\" on a host thread "
         r"\(put back here; a host that does not runs on changed under the plug-in\)$")
        for test in PLAYER_TESTS
    ],
    "sets_environment": [
        ("WARN", "module 0", "player", test,
         r"module 0: Init changed the process's environment variable PATH from \"C:\\windows[^\"]*\" to "
         r"\"C:\\fixture-tools;C:\\windows[^\"]*\" on a host thread \(put back here; a host that does not runs on "
         r"changed under the plug-in\)$")
        for test in PLAYER_TESTS
    ],
    "leaks_gdi": [
        ("FAIL", "module 0", "player", "lifecycle.cycles",
         r"^left behind by 10 Init/Quit cycles and a load and unload: GDI objects \+10$"),
    ],
    "leaks_handles": [
        ("FAIL", "module 0", "player", "lifecycle.cycles",
         r"^left behind by 10 Init/Quit cycles and a load and unload: handles \+10 \(10 events\)$"),
    ],
    "winevent_hook": left_after_unload(
        r"a win-event hook \(events 0x8000 to 0x8001\) it set on the calling thread, calling \+0x[0-9a-f]+, is still set"
        r"( \(11 times\))?"),
    "class_left": left_after_unload(
        r'the window class "fixture panel" it registered on the calling thread, calling \+0x[0-9a-f]+, is still '
        r"registered: the next window made of that class calls its procedure"),
    "exit_handler": left_after_unload(
        r"an exit handler \(atexit\) it registered on the calling thread, calling \+0x[0-9a-f]+, is still registered "
        r"with the C runtime: the process's exit calls it, long after a player unloaded the library( \(2 times\))?"),
    "dc_per_block": left_after_unload(
        r"a device context of the main window it took with GetDC on the audio thread, was never given back with "
        r"ReleaseDC \(\d+ times\)", PLAYER_TESTS[3:]),
    "alloc_console": [
        ("WARN", "module 0", "player", t,
         r"module 0: Init changed the process's console from none to one of its own \(AllocConsole or AttachConsole: a "
         r"console window beside the player, and standard handles in place of the player's; the host hides it\) on a "
         r"host thread") for t in PLAYER_TESTS
    ],
    "static_buffer": [
        ("FAIL", "module 0", "player", "audio.formats",
         r"^ModifySamples wrote past the end of its static data in block \d+ \(44100 Hz, 24 bits, 2 channels, 576 "
         r"frames, sine\) on the audio thread: its \.data section ends at \+0x[0-9a-f]+ and bytes 0 to 1151 after it "
         r"changed: a buffer of fixed size at the end of that section, too small for what the call put in it$"),
        ("FAIL", "module 0", "player", "edges.blocks",
         r"^ModifySamples faulted in a block of whole pages \(44100 Hz, 16 bits, 2 channels, 4096 frames\) on the audio "
         r"thread: access violation writing 0x[0-9a-f]+ \(in its read-only \.rdata section, right after its writable "
         r"\.data section: a buffer of fixed size at the end of that section, too small for what the call put in "
         r"it\) at msvcrt\.dll\+0x[0-9a-f]+$"),
    ],
    "tls_per_init": left_after_unload(
        r"a thread-local storage slot \(TlsAlloc\) it took on the calling thread, was never freed \(a process has 1088 of "
        r"them\)( \(11 times\))?"),
    "fls_callback": left_after_unload(
        r"a fiber-local storage slot \(FlsAlloc\) it took on the calling thread, calling \+0x[0-9a-f]+, was never freed: "
        r"every thread that set a value in it calls that callback when it ends( \(11 times\))?",
        # Each Init's value is freed only when its thread ends, by that callback.
        cycles_first=r"Init and Quit keep 256 more bytes allocated after each cycle \(2304 bytes over cycles 2 to 10, its "
                     r"blocks' allocations apart, counted through its allocators\): what Init allocates, Quit does not "
                     r"free; "),
    "sets_dll_directory": [
        ("WARN", "module 0", "player", t,
         r"module 0: Init changed the process's DLL directory \(SetDllDirectory: where every later LoadLibrary looks\) "
         r"from none to \"\S+\\fixtures\" on a host thread") for t in PLAYER_TESTS
    ],
    "parent_userdata": [
        ("WARN", "module 0", "player", t,
         r"module 0: Init changed the main window's user data \(GWLP_USERDATA, the player's own\) from 0x00000000 to "
         r"0x[0-9A-F]{8} on a host thread") for t in PLAYER_TESTS
    ],
    "pool_timer": left_after_unload(
        r"a timer-queue timer \(once, after 30000 ms\) it set on the calling thread, calling \+0x[0-9a-f]+, is still set: "
        r"a thread of the system's pool calls it( \(11 times\))?"),
    "signal_handler": left_after_unload(
        r"a C runtime signal handler \(SIGFPE\) it set on the calling thread, calling \+0x[0-9a-f]+, is still set: the "
        r"signal, raised anywhere in the process, calls it"),
    "mm_timer": left_after_unload(
        r"a multimedia timer \(timeSetEvent, once, after 30000 ms\) it set on the calling thread, calling \+0x[0-9a-f]+, "
        r"is still set: winmm's timer thread calls it( \(11 times\))?"),
    "use_after_free": [
        (v, "module 0", "player", t, rf"^ModifySamples corrupted the heap in {where} \(44100 Hz, 16 bits, 2 channels, "
         rf"{size}\) on the audio thread: it wrote into a block of 64 bytes after freeing it \(allocated by malloc at "
         r"use_after_free\.dll\+0x[0-9a-f]+, freed at use_after_free\.dll\+0x[0-9a-f]+\): bytes 0 to 3 of it changed$")
        for v, t, where, size in BLOCK_FAULTS
    ],
    "init_fail_thread": [
        ("FAIL", "module 0", "player", t,
         r"^module 0: Init returned 1, not 0; it left 1 thread running, which nothing stops: a player calls no Quit "
         r"after a failed Init, and unloads the library under them$") for t in PLAYER_TESTS
    ],
    "frees_itself": [
        ("FAIL", "module 0", "player", t,
         r"^module 0: Quit unloaded its own library: the image was unmapped while the host still held it \(a FreeLibrary "
         r"on its own instance, whose only reference is the host's: the host frees the library itself, after Quit\)"
         r"(; the call then ran on at \+0x[0-9a-f]+, where the image was)?$") for t in PLAYER_TESTS
    ],
    "timer_left": left_after_unload(
        r"a timer \((id \d+, every 50 ms\) it set on the calling thread, calling \+0x[0-9a-f]+, is still set|every 50 ms\) "
        r"it set on the calling thread, calling \+0x[0-9a-f]+, is still set \(11 times\))"),
    "menu_per_init": left_after_unload(
        r"a menu \(CreatePopupMenu\) it made on the calling thread, was never destroyed \(DestroyMenu\)( \(11 times\))?"),
    "sets_priority_class": [
        ("WARN", "module 0", "player", t, r"module 0: Init changed the process's priority class from normal to high on a "
         r"host thread") for t in PLAYER_TESTS
    ],
    # Undone, the apartment would end the plug-in's objects: said, and left.
    "joins_mta": [
        ("WARN", "module 0", "player", t,
         r"module 0: Init changed the thread's COM apartment from none to the multithreaded apartment on a host "
         r"thread, and left it so \(undoing it would end the plug-in's objects; the player's windows and dialogs "
         r"need a single-threaded apartment there\)$") for t in PLAYER_TESTS
    ],
    "sets_process_affinity": [
        ("WARN", "module 0", "player", t, r"module 0: Init changed the process's processor affinity from 0x[0-9A-F]+ to 0x1 "
         r"on a host thread \(put back") for t in PLAYER_TESTS
    ],
    # Every Init of a load but the first works; the first frees its state and leaves the pointer. The first
    # refusal looks clean, so only the second Init that lifecycle.orders makes shows the fault.
    "init_retry": [
        ("FAIL", "module 0", "player", t, r"^module 0: Init returned 1, not 0; a second Init after the failed one \(as a "
         r"player calls it when the module is picked again\), then: module 0: Init corrupted the heap: it wrote into a "
         r"block of 4096 bytes after freeing it \(allocated by malloc at init_retry\.dll\+0x[0-9a-f]+, freed at "
         r"init_retry\.dll\+0x[0-9a-f]+\): byte 0 of it changed \(Init 2 of this process, 2 of this load\)$")
        if t == "lifecycle.orders" else
        ("SKIP", "module 0", "player", t, r"^not run: module 0: Init returned 1, not 0 \(it refuses to run, leaving "
         r"nothing behind: a player does not use it\)$") for t in PLAYER_TESTS
    ],
    # At level 5 the freed block waits aside, filled; at lower levels the heap reuses it and the text changes.
    "description_freed": [
        ("FAIL", "module 0", "-", "load.callbacks", r"^its description lies in a heap block the library freed \(a "
         r"temporary string's\): a player shows whatever comes to lie there$"),
    ],
    # A module that says no at once and leaves nothing: nothing to test, and nothing wrong.
    "refuses_init": [
        ("SKIP", "module 0", "player", t, r"^not run: module 0: Init returned 1, not 0 \(it refuses to run, leaving "
         r"nothing behind: a player does not use it\)$") for t in PLAYER_TESTS
    ],
    "quit_needs_pump": [
        ("FAIL", "module 0", "player", "lifecycle.once",
         r"^module 0: Quit did not return within 3000 ms \(on the calling thread\)$"),
        # A call that does not return would not in the later tests either.
        *[("SKIP", "module 0", "player", t, r"^not run: Quit did not return in lifecycle\.once$")
          for t in PLAYER_TESTS[1:]],
    ],
}


class FixtureCase(unittest.TestCase):
    name = None

    def test_caught_as_meant(self):
        plugin = fixture(self.name)
        if self.name == "settings_file":  # it writes beside itself: not into the build
            self.dir = tempfile.mkdtemp(prefix="dsphost-validate-")
            self.addCleanup(shutil.rmtree, self.dir)
            plugin = os.path.join(self.dir, "settings_file.dll")
            shutil.copy(fixture(self.name), plugin)
        expected = FIXTURES[self.name]
        # One child at a time, as a fixture's timings are judged too (ModifySamples against its block's
        # duration) and a Wine server busy with other children makes a cross-thread call slow.
        r = validate(plugin, "--timeout-ms", "3000", "--jobs", "1")
        got = r.not_passed()
        self.assertEqual([g[:4] for g in got], [e[:4] for e in expected], r.run.out)
        for g, e in zip(got, expected):
            self.assertRegex(g[4] or "", e[4])
        self.assertEqual(r.other, [] if self.name != "needs_runtime" else
                         ["no further test was run: the plug-in does not load"])
        self.assertEqual(r.code, 1 if any(e[0] == "FAIL" for e in expected) else 0, r.run.out)
        passed = sum(1 for v in r.results if v[0] == "PASS")
        counts = [int(r.tally.group(i) or 0) for i in (1, 2, 3, 4)]
        self.assertEqual(counts, [passed] + [sum(1 for v in got if v[0] == k) for k in ("WARN", "FAIL", "SKIP")])


for _name in FIXTURES:
    globals()["Fixture_" + _name] = type("Fixture_" + _name, (FixtureCase,), {"name": _name})
del _name


SESSION = (r"Init [\d.]+ [nmu]s, \d+ blocks of \d+ frames at \d+ Hz in real time, Config [\d.]+ [nmu]s, "
           r"Quit [\d.]+ [nmu]s")
PROFILES = ["player", "bridge", "emulator", "filter", "bare"]

# Level 6 on the fixtures whose behaviour depends on how the host calls:
# each profile's line, (verdict, message pattern).
PROFILE_FIXTURES = {
    "passthrough": {p: ("PASS", rf"^{SESSION}; nothing left behind, unloaded at once$") for p in PROFILES},
    "quit_needs_pump": {
        "player": ("FAIL", r"^module 0: Quit did not return within 3000 ms \(on the calling thread\)$"),
        "bridge": ("PASS", rf"^{SESSION}; nothing left behind"),
        "emulator": ("PASS", rf"^{SESSION}; nothing left behind"),
        "filter": ("FAIL", r"^module 0: Quit did not return within 3000 ms \(on the filter's thread\)$"),
        "bare": ("PASS", rf"^{SESSION}; nothing left behind"),
    },
    "slow_quit": {
        **{p: ("FAIL", r"^Quit took 1\.5\d s, over 1000 ms: real hosts kill slower stops$") for p in PROFILES},
        "emulator": ("FAIL", r"^the emulator's thread had not ended 1000 ms after it was told to close \(in Quit\), "
                             r"and was terminated$"),
    },
    "pins_itself": {p: ("WARN", r"^it keeps itself loaded after Quit: the image stayed mapped [12]\d\d\d ms after "
                                rf"FreeLibrary, held by a thread of its own; {SESSION}$") for p in PROFILES},
    # A socket used on a profile's audio thread: what Wine keeps for that
    # thread is the host's, not a handle the plug-in left.
    "udp_tee": {p: ("PASS", rf"^{SESSION}; nothing left behind, unloaded at once$") for p in PROFILES},
    # 256 KiB of stack in Init: only the filter's thread has less.
    "deep_stack": {
        **{p: ("PASS", rf"^{SESSION}; nothing left behind, unloaded at once$") for p in PROFILES},
        "filter": ("FAIL", r"^Init went 25\d KiB deep into the stack of the filter's thread, which has 64 KiB: there it "
                           r"overflows \(and ends the host\)$"),
    },
    "leaves_thread": {p: ("FAIL", r"^1 thread left running after Quit, and after FreeLibrary thread \d+ faulted at "
                                  r"\+0x[0-9a-f]+ inside the unloaded image \(access violation executing 0x[0-9a-f]+\)$")
                      for p in PROFILES},
    "audio_thread_query": {
        **{p: ("PASS", rf"^{SESSION}; queries 104 x\d+; nothing left behind") for p in PROFILES},
        # With no parent window the query goes nowhere.
        "emulator": ("PASS", rf"^{SESSION}; nothing left behind"),
        "bare": ("PASS", rf"^{SESSION}; nothing left behind"),
    },
    "own_window": {
        "player": ("PASS", rf'^{SESSION}; window "fixture window" opened on the calling thread; nothing left'),
        "bridge": ("PASS", rf'^{SESSION}; window "fixture window" opened on the bridge\'s window thread; nothing'),
        "emulator": ("PASS", rf'^{SESSION}; window "fixture window" opened on the emulator\'s thread; nothing'),
        "filter": ("PASS", rf'^{SESSION}; window "fixture window" opened on the filter\'s thread; nothing'),
        "bare": ("PASS", rf'^{SESSION}; window "fixture window" opened on the calling thread; nothing'),
    },
}


class ProfileCase(unittest.TestCase):
    name = None

    def test_each_host_as_it_calls(self):
        r = validate(fixture(self.name), "--level", "6", "--only", "profile", "--timeout-ms", "3000")
        expected = PROFILE_FIXTURES[self.name]
        self.assertEqual([(v[1], v[2], v[3]) for v in r.results],
                         [("module 0", p, "profile.session") for p in PROFILES], r.run.out)
        for v in r.results:
            verdict, pattern = expected[v[2]]
            self.assertEqual(v[0], verdict, v)
            self.assertRegex(v[4], pattern)


for _name in PROFILE_FIXTURES:
    globals()["Profiles_" + _name] = type("Profiles_" + _name, (ProfileCase,), {"name": _name})
del _name


class SlowerThanRealTime(unittest.TestCase):
    """Paced audio that takes many times its length says so."""

    def test_a_session_that_cannot_keep_up(self):
        # 16 ms for each of the first 600 blocks: the emulator's 64-frame blocks last 1.3 ms.
        r = validate(fixture("slow_blocks"), "--level", "6", "--only", "profile", "--profile", "emulator")
        self.assertEqual([v[:4] for v in r.results], [("WARN", "module 0", "emulator", "profile.session")], r.run.out)
        self.assertRegex(r.results[0][4], r"^the session's audio took \d+\.\d times its length: ModifySamples cannot "
                                          r"keep up in this host; Init [\d.]+ [nmu]s, 1500 blocks of 64 frames at 48000 "
                                          r"Hz in \d+\.\d s for 2\.0 s of audio \(\d+\.\d times its length\), Config")


class OurLibrary(unittest.TestCase):
    """Level 5 over every module, with the JSON report beside the text."""

    def test_level_5(self):
        d = tempfile.mkdtemp(prefix="dsphost-validate-")
        self.addCleanup(shutil.rmtree, d)
        report = os.path.join(d, "report.json")
        # Six children at once: lifecycle.quick's 100 cycles (module 1's Init waits 300 ms) are shared among six.
        r = validate(DLL, "--json", report, "--jobs", "6")
        tests = ["load.image", "load.header"] + ["load.callbacks"] * 3 + \
            ["lifecycle.once", "lifecycle.quick", "lifecycle.orders", "audio.formats", "edges.blocks",
             "window.messages", "lifecycle.cycles"] * 3
        self.assertEqual([v[3] for v in r.results], tests, r.run.out)
        self.assertEqual(r.code, 0, r.run.out)
        self.assertEqual([v[0] for v in r.results], ["PASS"] * len(tests), r.run.out)
        audio = {v[1]: v[4] for v in r.results if v[3] == "audio.formats"}
        figures = rf", latency 0, ModifySamples {TIMING} at 44100 Hz 16-bit stereo, 576 frames$"
        # Module 0 scales the raw words at every width: its 8-bit effect is -20 dB read as signed words.
        self.assertRegex(audio["module 0"], r"^7520 blocks in 800 formats, RMS -20\.00 dB" + figures)
        self.assertRegex(audio["module 1"], r"^7520 blocks in 800 formats, RMS 0\.00 dB" + figures)
        self.assertRegex(audio["module 2"], r"^7520 blocks in 800 formats, RMS 0\.00 dB" + figures)

        with open(report) as f:
            doc = json.load(f)
        self.assertEqual(doc["format"], "dsphost-validate-1")
        self.assertEqual(doc["plugin"]["path"], DLL)
        self.assertRegex(doc["plugin"]["sha256"], r"^[0-9a-f]{64}$")
        self.assertEqual(doc["plugin"]["header"], {"version": 32, "description": "DSP - Plugin"})
        self.assertEqual([m["description"] for m in doc["plugin"]["modules"]],
                         ["DSP Testmodul 0 (-10dB)", "DSP Testmodul 1 (RMS)", "DSP Testmodul 2 (Audiograbber)"])
        self.assertEqual(doc["settings"]["level"], 5)
        self.assertEqual(doc["settings"]["seed"], 20240611)
        self.assertEqual(doc["settings"]["player_version"], 0x5091)
        self.assertEqual(doc["settings"]["profiles"], ["player", "bridge", "emulator", "filter", "bare"])
        self.assertEqual(len(doc["tests"]), len(r.results))
        for t, line in zip(doc["tests"], r.results):
            self.assertEqual((t["result"], t["name"], t["message"]), (line[0], line[3], line[4]))
            self.assertEqual(t["module"], None if line[1] == "plug-in" else int(line[1].split()[1]))
            self.assertIsInstance(t["figures"], dict)
        # The parts of lifecycle.quick read as one child's run of all 100 cycles.
        for t in (t for t in doc["tests"] if t["name"] == "lifecycle.quick"):
            self.assertRegex(t["message"], r"^Init, Quit and FreeLibrary with no pause, Sleep\(0\), 1 ms and 10 ms "
                                           r"between Init and Quit, then 100 times in a row with no pause: longest "
                                           r"Quit [\d.]+ [nmu]?s; nothing ran on in the unloaded image$")
            self.assertEqual(t["figures"]["cycles"], 100)
            self.assertEqual([p["result"] for p in t["figures"]["parts"]], ["PASS"] * 6)
        m0 = next(t for t in doc["tests"] if t["name"] == "audio.formats" and t["module"] == 0)["figures"]
        self.assertAlmostEqual(m0["rms_change_db"], -20.0, places=2)
        self.assertEqual(m0["latency_frames"], 0)
        self.assertLessEqual(m0["modify"]["median_us"], m0["modify"]["p99_us"])
        self.assertEqual(doc["summary"]["passed"] + doc["summary"]["failed"], len(r.results))

    def test_what_the_plug_in_creates_is_removed_unless_kept(self):
        captures = os.path.join(BUILD, "test-prefix", "drive_c", "WAcapture")
        os.makedirs(captures, exist_ok=True)
        mine = os.path.join(captures, "not-the-plug-ins.txt")  # there before: never touched
        with open(mine, "w") as f:
            f.write("kept\n")
        self.addCleanup(os.remove, mine)
        before = set(os.listdir(captures))
        args = ["--module", "2", "--level", "3", "--only", "audio.formats"]
        r = validate(DLL, *args)
        self.assertEqual(r.code, 0, r.run.out + r.run.err)
        self.assertRegex(r.run.err_lines[-1], r"^dsphost: note: removed \d+ files? the plug-in made during the run "
                                              r"\(--keep-files keeps them\)$")
        self.assertEqual(set(os.listdir(captures)), before)
        kept = validate(DLL, *args, "--keep-files")
        made = set(os.listdir(captures)) - before
        for name in made:
            self.addCleanup(os.remove, os.path.join(captures, name))
        files = f"{len(made)} file" + ("s" if len(made) > 1 else "")
        self.assertEqual(kept.run.err_lines[-1], f"dsphost: note: kept {files} the plug-in made during the run "
                                                 "(--keep-files)")
        self.assertTrue(made and all(re.match(r"^WAaudio\d+\.wav$", n) for n in made), made)

    def test_module_1_under_every_profile(self):
        """The meter's threads, window and query under each host's threads."""
        r = validate(DLL, "--level", "6", "--only", "profile", "--module", "1")
        self.assertEqual([v[:3] for v in r.results], [("PASS", "module 1", p) for p in PROFILES], r.run.out)
        owners = {"player": "owned by the main window on the calling thread",
                  "bridge": "owned by the bridge's window on the bridge's window thread",
                  "emulator": "with no owner on the emulator's thread",
                  "filter": "owned by the filter's window on the filter's thread",
                  "bare": "with no owner on the calling thread"}
        for v in r.results:
            # The meter asks the parent window for the state every 100 ms; without one it asks nobody.
            queries = r"; queries 104 x\d+" if v[2] in ("player", "bridge", "filter") else ""
            self.assertRegex(v[4], rf"^Init [\d.]+ ms, \d+ blocks of \d+ frames at \d+ Hz in real time, Config [\d.]+ "
                                   rf"ms, Quit [\d.]+ [nmu]s{queries}; message box \"Konfiguration Modul 1\" "
                                   rf"{re.escape(owners[v[2]])}; dialog \"average RMS\" opened on a thread of the "
                                   r"plug-in's own; nothing left behind, unloaded at once$")


# What a warning of level 9 says of waits and I/O.
STAY = (r"waits, I/O, sockets and posted messages stay warnings, being what some plug-ins exist for: a recorder writes "
        r"its file, a meter takes its lock, a tee sends its audio")
# The blocks realtime.calls hands over below level 10: 2000 in one format, then 31 format changes of 3 blocks.
COUNTED = r"2062 blocks and 31 format changes"


class HigherLevels(unittest.TestCase):
    """Levels 7 to 9: what runs on the audio thread and the threads of real
    hosts, on our DLL and the fixtures meant for them."""

    def test_real_time_warns_at_7_and_fails_allocations_at_9(self):
        rows = [
            ("allocates", "7", "WARN", r"^allocations on the audio thread: malloc 1\.00 per block, free 1\.00 per block "
                                       rf"\({COUNTED}\)$"),
            ("allocates", "9", "FAIL", r"^allocations on the audio thread: malloc 1\.00 per block, free 1\.00 per block "
                                       rf"\({COUNTED}; from level 9 an allocation there fails\)$"),
            ("audio_thread_query", "7", "WARN", r"^waits on the audio thread \(a lock, a sleep or a sent message\): "
                                                rf"SendMessageA 1\.00 per block \({COUNTED}\)$"),
            ("audio_thread_query", "9", "WARN", r"^waits on the audio thread \(a lock, a sleep or a sent message\): "
                                                rf"SendMessageA 1\.00 per block \({COUNTED}; " + STAY + r"\)$"),
            ("passthrough", "9", "PASS", rf"^{COUNTED}: no allocation, wait or I/O on the audio thread, nothing kept "
                                         r"\(\d+ watched calls? imported\)$"),
            ("sockets_registry", "7", "WARN", r"^socket calls on the audio thread: sendto 1\.00 per block; registry calls "
                                              r"on the audio thread: RegCloseKey 1\.00 per block, RegOpenKeyExA 1\.00 per "
                                              rf"block, RegQueryValueExA 1\.00 per block \({COUNTED}\)$"),
            ("sockets_registry", "9", "FAIL", r"^socket calls on the audio thread: sendto 1\.00 per block; registry calls "
                                              rf".* \({COUNTED}; from level 9 a registry call there fails\)$"),
            # Its first block after Init is a format change of its own; rare calls are counted, not averaged.
            ("reformats", "7", "WARN", r"^allocations on the audio thread: malloc 1 call in 2062 blocks, free 1 call in "
                                       r"2062 blocks; registry calls on the audio thread: RegCloseKey 1 call in 2062 "
                                       r"blocks, .*; at format changes on the audio thread: malloc 1\.00 per change, free "
                                       r"1\.00 per change, RegCloseKey 1\.00 per change, RegOpenKeyExA 1\.00 per change, "
                                       r"RegQueryValueExA 1\.00 per change \(372\.0 MiB allocated\) "
                                       rf"\({COUNTED}\)$"),
            ("reformats", "9", "FAIL", rf"\({COUNTED}; from level 9 an allocation or a registry call there fails\)$"),
            ("loads_per_block", "9", "FAIL", r"^loader calls on the audio thread: FreeLibrary 1\.00 per block, "
                                             r"GetProcAddress 1\.00 per block, LoadLibraryA 1\.00 per block "
                                             rf"\({COUNTED}; from level 9 a loader call there fails\)$"),
            ("thread_per_block", "7", "WARN", r"^waits on the audio thread \(a lock, a sleep or a sent message\): "
                                              r"WaitForSingleObject 1\.00 per block; threads started on the audio "
                                              rf"thread: CreateThread 1\.00 per block \({COUNTED}\)$"),
            ("leaks", "7", "FAIL", r"^it keeps 20\.0 more bytes allocated after each block \(19\.5 KiB over blocks 1001 "
                                   r"to 2000, counted through its allocators\): a leak; allocations on the audio thread: "
                                   rf"malloc 1\.00 per block \({COUNTED}\)$"),
        ]
        for name, level, verdict, pattern in rows:
            with self.subTest(name=name, level=level):
                r = validate(fixture(name), "--level", level, "--only", "realtime")
                self.assertEqual([v[:4] for v in r.results], [(verdict, "module 0", "player", "realtime.calls")],
                                 r.run.out)
                self.assertRegex(r.results[0][4], pattern)
                self.assertEqual(r.code, 1 if verdict == "FAIL" else 0)

    def test_our_library_warns_only_for_what_its_modules_exist_for(self):
        r = validate(DLL, "--level", "9", "--only", "realtime")
        self.assertEqual(r.code, 0, r.run.out)
        self.assertEqual([v[:2] for v in r.results], [("PASS", "module 0"), (r.results[1][0], "module 1"),
                                                      ("WARN", "module 2")])
        # The meter's lock waits only when the display holds it at that moment.
        if r.results[1][0] == "WARN":
            self.assertRegex(r.results[1][4], r"^waits on the audio thread \(a lock, a sleep or a sent message\): "
                                              rf"WaitForSingleObject \d+ calls? in 2062 blocks \({COUNTED}; " + STAY +
                             r"\)$")
        else:
            self.assertEqual(r.results[1][0], "PASS")
        self.assertRegex(r.results[2][4], r"^file or console I/O on the audio thread: fwrite 1\.00 per block "
                                          rf"\({COUNTED}; " + STAY + r"\)$")

    def test_threads_of_real_hosts(self):
        r = validate(DLL, "--level", "8", "--only", "threads")
        self.assertEqual(r.code, 0, r.run.out)
        self.assertEqual([v[:4] for v in r.results],
                         [("PASS", f"module {m}", "player", t) for m in range(3)
                          for t in ("threads.config", "threads.spread")] + [("PASS", "plug-in", "-", "threads.together")])
        self.assertRegex(r.results[0][4], r"^Config 10 times on the calling thread while \d+ blocks went through on "
                                          r"the audio thread$")
        self.assertEqual(r.results[1][4], "10 cycles of Init on one thread, 200 blocks on a new audio thread each "
                                          "cycle and Quit on a third")
        self.assertEqual(r.results[-1][4], "2 pairs of modules started together in one load, 200 blocks through each in "
                                           "turn: each one's output the same as when it runs alone")

    def test_modules_that_share_state(self):
        r = validate(fixture("shared_state"), "--level", "8", "--only", "threads.together")
        self.assertEqual([v[:4] for v in r.results], [("FAIL", "plug-in", "-", "threads.together")], r.run.out)
        # Both get the same blocks, so only the second one called sees the first one's frame.
        self.assertEqual(r.results[0][4], "module 1's output beside module 0 differs from its output alone from block 1 "
                                          "on: the modules share state that each takes for its own")

    def test_a_lock_config_holds_stops_the_audio(self):
        r = validate(fixture("config_lock"), "--level", "8", "--only", "threads.config")
        self.assertEqual([v[:4] for v in r.results], [("FAIL", "module 0", "player", "threads.config")], r.run.out)
        self.assertRegex(r.results[0][4], r"^ModifySamples did not return while Config ran on another thread \(\d+ calls "
                                          r"of up to [\d.]+ ms\): it waits for Config \(a lock both take\?\)")

    def test_one_verdict_for_a_thread_that_keeps_the_image(self):
        r = validate(fixture("pins_itself"), "--level", "8", "--only", "lifecycle.cycles,threads.spread",
                     "--timeout-ms", "3000")
        self.assertEqual([v[:4] for v in r.results], [("WARN", "module 0", "player", "lifecycle.cycles"),
                                                      ("WARN", "module 0", "player", "threads.spread")], r.run.out)
        for v in r.results:
            self.assertRegex(v[4], r"^it keeps itself loaded after Quit: the image stayed mapped [12]\d\d\d ms after "
                                   r"FreeLibrary, held by a thread of its own; ")


class Soak(unittest.TestCase):
    """Level 10's soak, a group of its own: its million blocks take as long as the rest of the higher levels."""

    def test_soak_of_a_plain_plug_in(self):
        r = validate(fixture("passthrough"), "--level", "10", "--only", "soak", "--jobs", "4")
        self.assertEqual(r.code, 0, r.run.out)
        self.assertEqual([v[:4] for v in r.results], [("PASS", "module 0", "player", "soak.blocks"),
                                                      ("PASS", "plug-in", "-", "soak.loads")])
        # Shared among child processes: the worst part's figures, and what the part was.
        parts = r" \(part 1 of 4: 250000 of the 1000000 blocks, each part in a child process of its own\)"
        self.assertRegex(r.results[0][4], r"^250000 blocks in \d+ formats, ModifySamples median [\d.]+ [nmu]s p99 "
                                          r"[\d.]+ [nmu]s max [\d.]+ [nmu]s" + parts + "$")
        self.assertRegex(r.results[1][4], r"^250 loads and unloads, [\d.]+ [nmu]s each: nothing left behind \(part 1 "
                                          r"of 4: 250 of the 1000 loads, each part in a child process of its own\)$")
        # A leak of 20 bytes a block, over a million blocks in one child.
        leak = validate(fixture("leaks"), "--level", "10", "--only", "soak.blocks", "--jobs", "1")
        self.assertEqual([v[:4] for v in leak.results], [("FAIL", "module 0", "player", "soak.blocks")], leak.run.out)
        self.assertEqual(leak.results[0][4], "it keeps 20.00 more bytes allocated after each block (18000000 bytes over "
                                             "blocks 100001 to 1000000, counted through its allocators): a leak")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in globals():
        unittest.main(argv=[sys.argv[0], sys.argv[1]], verbosity=2)
    else:
        unittest.main(verbosity=2)
