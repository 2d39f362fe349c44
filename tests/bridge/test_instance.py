#!/usr/bin/env python3
"""The bridge's engine as a LADSPA or LV2 host drives it: one instance
through instance_driver (its run() on a thread of the host's, in the host's
blocks, on 16-bit audio made here) against our DLL and the fixture plug-ins,
with the Windows side (dsphost.exe) under Wine in the tests' own prefix."""

import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
WIN32 = os.path.abspath(os.environ.get("KLANG_WIN32_BUILD_DIR", os.path.join(ROOT, "build", "win32")))
DRIVER = os.environ.get("KLANG_INSTANCE_DRIVER", os.path.join(ROOT, "build", "bridge", "instance_driver"))
PREFIX = os.path.join(WIN32, "bridge-test-prefix")
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")
HOST_EXE = os.path.join(WIN32, "dsphost.exe")
DLL = os.path.join(WIN32, "dsp_Klangtest.dll")


def fixture(name):
    return os.path.join(WIN32, "fixtures", name + ".dll")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def signal_words(frames, channels, seed=1):
    """A sine with noise on it, and the words at the ends of the range."""
    rng = random.Random(seed)
    words = [-32768, 32767, -1, 1, 0, -2, 2, -32767]
    while len(words) < frames * channels:
        i = len(words)
        words.append(max(-32768, min(32767, int(20000 * ((i % 200) / 100 - 1)) + rng.randint(-3000, 3000))))
    return words[: frames * channels]


def write_raw(path, words):
    with open(path, "wb") as f:
        f.write(struct.pack("<%dh" % len(words), *words))


def read_raw(path):
    with open(path, "rb") as f:
        data = f.read()
    return list(struct.unpack("<%dh" % (len(data) // 2), data))


class Driven:
    def __init__(self, completed, out_path):
        self.code = completed.returncode
        self.out = completed.stdout.decode()
        self.err = completed.stderr.decode()
        self.err_lines = self.err.splitlines()
        self.bridge_lines = [l for l in self.err_lines if l.startswith("dsphost bridge: ")]
        self.words = read_raw(out_path) if self.code == 0 else None
        m = re.search(r"^latency (\d+)$", self.out, re.M)
        self.latency = int(m.group(1)) if m else None
        self.syscalls = {int(a): int(b) for a, b in re.findall(r"^syscall (\d+) (\d+)$", self.out, re.M)}


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="klang-bridge-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def drive(self, dll, words, module=0, channels=2, block=576, sha=None, timeout=60, extra=(), env=None,
              label=None):
        inp, out = self.path("in.raw"), self.path("out.raw")
        write_raw(inp, words)
        args = [DRIVER, "--dll", dll, "--sha256", sha or sha256(dll), "--module", str(module), "--channels",
                str(channels), "--block", str(block), "--prefix", PREFIX, "--host-exe", HOST_EXE, "--wine-run",
                WINE_RUN, "--in", inp, "--out", out, "--label", label or os.path.basename(dll) + " module " + str(module),
                *extra]
        started = time.monotonic()
        with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, **(env or {}))) as p:
            stdout, stderr = p.communicate(timeout=timeout)
        r = Driven(subprocess.CompletedProcess(args, p.returncode, stdout, stderr), out)
        r.seconds = time.monotonic() - started
        r.pid = p.pid
        return r

    def reference(self, dll, module, words, channels=2):
        """What `dsphost run --module N` makes of the same 16-bit words."""
        wav_in, wav_out = self.path("ref-in.wav"), self.path("ref-out.wav")
        with wave.open(wav_in, "wb") as w:
            w.setnchannels(channels)
            w.setsampwidth(2)
            w.setframerate(44100)
            w.writeframes(struct.pack("<%dh" % len(words), *words))
        r = subprocess.run([WINE_RUN, PREFIX, HOST_EXE, "run", dll, "--module", str(module), "--in", wav_in, "--out",
                            wav_out], capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with wave.open(wav_out, "rb") as w:
            data = w.readframes(w.getnframes())
        return list(struct.unpack("<%dh" % (len(data) // 2), data))


class Module0(BridgeTest):
    def test_the_output_is_dsphost_runs_word_for_word_in_any_host_block(self):
        words = signal_words(30000, 2)
        expected = self.reference(DLL, 0, words)
        # The player's block, a long host block split into the shared
        # block's 8192 frames, an odd one, separate output buffers.
        for block, extra in [(576, ()), (10000, ("--separate",)), (97, ())]:
            r = self.drive(DLL, words, block=block, extra=extra)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(r.latency, 0)
            self.assertTrue(r.words == expected, "block %d: %d words differ" %
                            (block, sum(a != b for a, b in zip(r.words, expected))))
            self.assertEqual(r.bridge_lines, [], r.err)
            # The boxes of Init and Quit, as dsphost run prints them.
            self.assertIn("message box: Die 'Init'-Funktion von Modul 0 wurde aufgerufen.", r.err_lines)
            self.assertIn("message box: >Mein erstes DSP-Plugin< sagt 'Auf Wiedersehen'", r.err_lines)

    def test_mono_and_24_bits(self):
        mono = signal_words(5000, 1, seed=2)
        r = self.drive(DLL, mono, channels=1)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.words, self.reference(DLL, 0, mono, channels=1))
        # At 24 bits the module scales 24-bit words: within one 16-bit step
        # of the 16-bit result.
        stereo = signal_words(5000, 2, seed=3)
        at24 = self.drive(DLL, stereo, env={"DSPHOST_BRIDGE_BITS": "24"})
        self.assertEqual(at24.code, 0, at24.err)
        expected = self.reference(DLL, 0, stereo)
        self.assertLessEqual(max(abs(a - b) for a, b in zip(at24.words, expected)), 1)

    def test_the_run_path_makes_no_system_call_but_the_futex(self):
        words = signal_words(300 * 576, 2, seed=4)
        for dll in [DLL, fixture("latency")]:
            r = self.drive(dll, words, extra=("--count-syscalls",))
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(r.syscalls, {}, "system calls by number: %s" % r.syscalls)
            self.assertIn("syscalls 0", r.out.splitlines())


class Latency(BridgeTest):
    def test_the_output_is_the_input_later_by_exactly_the_latency_reported(self):
        words = signal_words(20000, 2, seed=5)
        for block in [576, 1000]:
            r = self.drive(fixture("latency"), words, block=block)
            self.assertEqual(r.code, 0, r.err)
            # It returns nothing for its first three calls.
            self.assertEqual(r.latency, 3 * block)
            held = 2 * r.latency
            self.assertEqual(r.words[:held], [0] * held)
            self.assertTrue(r.words[held:] == words[: len(words) - held])
            self.assertEqual(r.bridge_lines, [])


class Faults(BridgeTest):
    def test_a_fault_passes_the_audio_through_with_one_line(self):
        words = signal_words(10 * 576, 2, seed=6)
        cases = [
            (0, r"ModifySamples faulted in block 3: access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+"),
            (1, r"ModifySamples faulted in block 3: stack overflow at faults\.dll\+0x[0-9a-f]+"),
            (3, r"Init faulted: access violation .* at faults\.dll\+0x[0-9a-f]+"),
            (4, r"Quit faulted: access violation .* at faults\.dll\+0x[0-9a-f]+"),
        ]
        for module, said in cases:
            r = self.drive(fixture("faults"), words, module=module)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(len(r.bridge_lines), 1, r.err)
            self.assertRegex(r.bridge_lines[0], r"^dsphost bridge: faults\.dll module %d: %s; the audio passes "
                                                r"through unchanged from now on$" % (module, said))
            self.assertTrue(r.words == words, "module %d" % module)

    def test_a_call_that_would_end_the_process_is_a_fault_of_its_callback(self):
        words = signal_words(10 * 576, 2, seed=7)
        r = self.drive(fixture("ends_process"), words, module=1)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(len(r.bridge_lines), 1, r.err)
        self.assertRegex(r.bridge_lines[0], r"ModifySamples faulted in block 3: a call of TerminateProcess\(this "
                                            r"process, \d+\) at ends_process\.dll\+0x[0-9a-f]+, which would have ended "
                                            r"the host")
        self.assertTrue(r.words == words)

    def test_a_windows_side_that_dies_leaves_the_audio_passing_through_with_one_line(self):
        words = signal_words(20 * 576, 2, seed=8)
        expected = self.reference(DLL, 0, words)
        r = self.drive(DLL, words, extra=("--kill-after", "5"))
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.bridge_lines, ["dsphost bridge: dsp_Klangtest.dll module 0: the Windows side running %s was "
                                          "killed by SIGKILL; the audio passes through unchanged from now on" % DLL])
        cut = 5 * 576 * 2
        self.assertTrue(r.words[:cut] == expected[:cut])
        self.assertTrue(r.words[cut:] == words[cut:])
        self.assertLess(r.seconds, 20)


class LateBlocks(BridgeTest):
    def test_a_block_not_answered_in_time_passes_through_and_the_host_goes_on(self):
        words = signal_words(200 * 576, 2, seed=11)
        # 16 ms a block against an offline host's bound set to 5 ms: while a
        # late block is still with the module, the blocks after it pass
        # through without waiting.
        r = self.drive(fixture("slow_blocks"), words, extra=("--times", self.path("times.txt")),
                       env={"DSPHOST_BRIDGE_TIMEOUT_MS": "5"})
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.bridge_lines, ["dsphost bridge: slow_blocks.dll module 0: ModifySamples did not answer "
                                          "within 5000 us (the block's bound); such blocks pass through unchanged "
                                          "(said once)"])
        self.assertTrue(r.words == words)
        with open(self.path("times.txt")) as f:
            times = [int(l) / 1e6 for l in f]
        # No run held the host's thread much beyond the bound.
        self.assertLess(max(times), 100, times)
        self.assertGreaterEqual(max(times), 4.9)
        self.assertLess(sorted(times)[len(times) // 2], 1)


class NothingHangs(BridgeTest):
    def test_slow_quit_own_window_a_box_on_a_thread_and_a_quit_that_needs_the_parent_window_pumped(self):
        words = signal_words(4 * 576, 2, seed=9)
        # quit_needs_pump's Quit waits for a query to the parent window: it
        # returns only if that window's thread pumps while Quit runs.
        for name, seen in [("slow_quit", None), ("own_window", 'window opened: "fixture window"'),
                           ("thread_box", "message box: fixture: box from a plug-in thread"),
                           ("quit_needs_pump", None)]:
            r = self.drive(fixture(name), words, timeout=40)
            self.assertEqual(r.code, 0, name + ": " + r.err)
            self.assertEqual(r.bridge_lines, [], r.err)
            self.assertTrue(r.words == words, name)
            if seen:
                self.assertTrue(any(l.startswith(seen) for l in r.err_lines), name + ": " + r.err)


class LengthChanges(BridgeTest):
    def test_a_module_that_changes_the_length_is_said_once_and_never_blocks(self):
        words = signal_words(6 * 44100, 2, seed=10)
        for name, said in [("tempo", "returns fewer frames than it is given, for good: it changes the length of the "
                                 "audio, which a plug-in here cannot; where it falls short the output is filled "
                                 "with silence"),
                           ("lengthens", "returns more frames than it is given, for good: it changes the length of the "
                                 "audio, which a plug-in here cannot; what does not fit is dropped")]:
            r = self.drive(fixture(name), words, timeout=60)
            self.assertEqual(r.code, 0, r.err)
            self.assertEqual(r.bridge_lines, ["dsphost bridge: %s.dll module 0: the module %s" % (name, said)])
            self.assertEqual(len(r.words), len(words))
            # What the module returned comes out in order: its first block's
            # frames (the 4 of every 5 kept, the fourth played twice).
            first = [words[2 * f:2 * f + 2] for f in range(576)]
            kept = [fr for f, fr in enumerate(first) if f % 5 != 4] if name == "tempo" else \
                [x for f, fr in enumerate(first) for x in ([fr, fr] if f % 4 == 3 else [fr])]
            flat = [w for fr in kept for w in fr]
            start = r.words.index(flat[0]) if name == "tempo" else 0
            self.assertEqual(r.words[start:start + len(flat)], flat)
            # A latency that stopped growing once the length change was seen.
            self.assertLessEqual(r.latency, 44100)


class BadLibraries(BridgeTest):
    def test_a_library_deleted_changed_or_not_a_library_is_refused_with_one_line(self):
        words = signal_words(576, 2)
        copy = self.path("copy.dll")
        shutil.copy(fixture("passthrough"), copy)
        registered = sha256(copy)
        with open(copy, "ab") as f:
            f.write(b"\0")
        changed = self.drive(copy, words, sha=registered, label="copy.dll module 0")
        os.remove(copy)
        deleted = self.drive(copy, words, sha=registered, label="copy.dll module 0")
        text = self.path("notes.dll")
        with open(text, "w") as f:
            f.write("not a library\n")
        not_dll = self.drive(text, words, label="notes.dll module 0")
        no_module = self.drive(fixture("passthrough"), words, module=3, label="passthrough.dll module 3")
        for r, said in [
            (changed, r"copy\.dll module 0: .*/copy\.dll has changed since it was registered \(its SHA-256 is "
                      r"[0-9a-f]{16}, not %s\); register it again with dsphost bridge add" % registered[:16]),
            (deleted, r"copy\.dll module 0: cannot open .*/copy\.dll: No such file or directory \(register it again "
                      r"with dsphost bridge add\)"),
            (not_dll, r"notes\.dll module 0: .*notes\.dll is not a DSP library: .*"),
            (no_module, r"passthrough\.dll module 3: .*passthrough\.dll has no module 3 \(it has 1\)"),
        ]:
            self.assertEqual(r.code, 1, r.err)
            lines = [l for l in r.err_lines if l.startswith("instance_driver: ")]
            self.assertEqual(len(lines), 1, r.err)
            self.assertRegex(lines[0], "^instance_driver: " + said + "$")
        # Nothing is left in /dev/shm by any of them.
        for r in [changed, deleted, not_dll, no_module]:
            self.assertEqual([n for n in os.listdir("/dev/shm") if n.startswith("dsphost-bridge-%d-" % r.pid)], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
