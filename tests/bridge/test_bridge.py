#!/usr/bin/env python3
"""dsphost bridge as a user runs it: scripts/dsphost bridge registers our DLL
and the fixtures, and the real programs (the LADSPA SDK's listplugins and
analyseplugin, lilv's lv2ls and lv2info, sox, ffmpeg, lv2apply) find and run
them. Every test has a HOME of its own, so nothing of the user's is touched."""

import json
import math
import os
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
PREFIX = os.environ.get("DSPHOST_WINEPREFIX") or os.path.join(WIN32, "bridge-test-prefix")
DSPHOST = os.path.join(ROOT, "scripts", "dsphost")
DLL = os.path.join(WIN32, "dsp_Klangtest.dll")


def fixture(name):
    return os.path.join(WIN32, "fixtures", name + ".dll")


class Run:
    def __init__(self, completed, seconds):
        self.code = completed.returncode
        self.out = completed.stdout.decode("utf-8", "surrogateescape")
        self.err = completed.stderr.decode("utf-8", "surrogateescape")
        self.lines = self.out.splitlines()
        self.err_lines = self.err.splitlines()
        self.seconds = seconds


class Home(unittest.TestCase):
    """A HOME, a registry and install places of the test's own."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="bridge-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("LV2_PATH", "LADSPA_PATH", "XDG_"))}
        self.env.update(HOME=self.home, DSPHOST_BRIDGE_HOME=os.path.join(self.home, "registry"),
                        DSPHOST_WINEPREFIX=PREFIX, LADSPA_PATH=os.path.join(self.home, ".ladspa"))

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def program(self, *args, timeout=120, env=None):
        start = time.monotonic()
        completed = subprocess.run(list(args), capture_output=True, timeout=timeout, env=env or self.env,
                                   stdin=subprocess.DEVNULL, cwd=self.home)
        return Run(completed, time.monotonic() - start)

    def bridge(self, *args, **kw):
        return self.program(DSPHOST, "bridge", *args, **kw)

    def registered(self):
        r = self.bridge("list", "--json")
        self.assertEqual(r.code, 0, r.err)
        return json.loads(r.out)["plugins"]

    def add(self, *dlls):
        r = self.bridge("add", *dlls)
        self.assertEqual(r.code, 0, r.err)
        return r

    def assert_one_line_failure(self, r, line):
        self.assertEqual(r.code, 1, r.out + r.err)
        self.assertEqual(r.err_lines, ["dsphost: " + line])


def write_wav(path, channels, rate, data, width=2):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(data)


def wav_data(path):
    with wave.open(path, "rb") as w:
        return (w.getnchannels(), w.getsampwidth(), w.getframerate()), w.readframes(w.getnframes())


def every_word(channels):
    """Each 16-bit word once per channel, the second channel the other way round."""
    words = list(range(-32768, 32768))
    columns = [words, words[::-1]][:channels]
    return b"".join(struct.pack("<" + "h" * channels, *frame) for frame in zip(*columns))


class Hosted(Home):
    """The real hosts on what `bridge add` installed."""

    def assertSameAudio(self, got, expected):
        """Format and data alike; a difference is shown by its first frame, not a diff of megabytes."""
        self.assertEqual(got[0], expected[0])
        if got[1] != expected[1]:
            at = next((i for i in range(min(len(got[1]), len(expected[1]))) if got[1][i] != expected[1][i]), None)
            self.fail(f"{len(got[1])} bytes, expected {len(expected[1])}; first difference at byte {at}: "
                      f"{got[1][at:at + 8].hex() if at is not None else ''} where "
                      f"{expected[1][at:at + 8].hex() if at is not None else ''} was expected")

    def setUp(self):
        super().setUp()
        self.env["LADSPA_PATH"] = self.path(".ladspa")

    def plugin(self, dll, module, layout="stereo"):
        for p in self.registered():
            if p["dll"] == dll and p["module"] == module and p["layout"] == layout:
                return p
        self.fail(f"{dll} module {module} ({layout}) is not registered")

    def through(self, host, plugin, src, out, options=()):
        """The host program's run of one plug-in on src into out."""
        if host == "sox":
            args = ["sox", "-D", src, out, "ladspa", *options, "dsphost_bridge.so", plugin["ladspa_label"]]
        elif host == "ffmpeg-ladspa":
            args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", src, "-af",
                    f"ladspa=f=dsphost_bridge:p={plugin['ladspa_label']}" + "".join(":" + o for o in options),
                    "-c:a", "pcm_s16le", out]
        elif host == "ffmpeg-lv2":
            args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", src, "-af",
                    "lv2=p=\\'" + plugin["lv2_uri"] + "\\'", "-c:a", "pcm_s16le", out]
        else:
            args = ["lv2apply", "-i", src, "-o", out, plugin["lv2_uri"]]
        return self.program(*args)

    def bridge_lines(self, r):
        return [l for l in r.err_lines if l.startswith("dsphost bridge: ")]

    def reference(self, dll, module, src):
        """What `dsphost run` makes of src."""
        out = self.path("reference.wav")
        r = self.program(DSPHOST, "run", dll, "--module", str(module), "--in", src, "--out", out)
        self.assertEqual(r.code, 0, r.err)
        return wav_data(out)


HOSTS = ("sox", "ffmpeg-ladspa", "ffmpeg-lv2", "lv2apply")


class OurModules(Hosted):
    def test_module_0_in_every_host_is_what_dsphost_run_makes_of_every_word(self):
        self.add(DLL)
        for channels, layout in ((2, "stereo"), (1, "mono")):
            src = self.path(f"words-{layout}.wav")
            write_wav(src, channels, 44100, every_word(channels))
            expected = self.reference(DLL, 0, src)
            plugin = self.plugin(DLL, 0, layout)
            for host in HOSTS:
                with self.subTest(host=host, layout=layout):
                    out = self.path(f"{host}-{layout}.wav")
                    r = self.through(host, plugin, src, out)
                    self.assertEqual(r.code, 0, r.err)
                    self.assertSameAudio(wav_data(out), expected)

    def test_module_1_runs_and_shows_its_level_and_module_2_records_the_input(self):
        self.add(DLL)
        src = self.path("tone.wav")
        self.program("sox", "-n", "-r", "44100", "-b", "16", "-c", "2", src, "synth", "2", "sine", "440", "vol", "0.3")
        expected = wav_data(src)
        # The window shows a new level every 500 ms: the audio comes at its own pace (ffmpeg -re), as a
        # player's would, for 2 s; lv2apply's one frame a call takes longer than that by itself.
        rms = self.plugin(DLL, 1)
        paced = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", src]
        for host, args in (
                ("sox", ["sh", "-c", '"$@" -f wav - | sox -D -t wav - "$0" ladspa dsphost_bridge.so ' +
                         rms["ladspa_label"], self.path("rms-sox.wav"), *paced]),
                ("ffmpeg-ladspa", paced + ["-y", "-af", f"ladspa=f=dsphost_bridge:p={rms['ladspa_label']}",
                                           "-c:a", "pcm_s16le", self.path("rms-ffmpeg-ladspa.wav")]),
                ("ffmpeg-lv2", paced + ["-y", "-af", "lv2=p=\\'" + rms["lv2_uri"] + "\\'", "-c:a", "pcm_s16le",
                                        self.path("rms-ffmpeg-lv2.wav")]),
                ("lv2apply", ["lv2apply", "-i", src, "-o", self.path("rms-lv2apply.wav"), rms["lv2_uri"]])):
            with self.subTest(host=host):
                r = self.program(*args)
                self.assertEqual(r.code, 0, r.err)
                self.assertSameAudio(wav_data(self.path(f"rms-{host}.wav")), expected)
                self.assertIn('dialog opened: "average RMS" (on a thread of the plug-in\'s own)', r.err_lines)
                shown = [l for l in r.err_lines if l.startswith("level window at the end: ")]
                self.assertEqual(len(shown), 1, r.err)
                level = re.match(r'^level window at the end: "(-[0-9.]+) dB"$', shown[0])
                self.assertTrue(level, shown[0])
                self.assertAlmostEqual(float(level.group(1)), 20 * math.log10(0.3 / math.sqrt(2)), delta=0.1)
                self.assertEqual(self.bridge_lines(r), [])
        captures = os.path.join(PREFIX, "drive_c", "WAcapture")
        shutil.rmtree(captures, ignore_errors=True)
        for host in HOSTS:
            with self.subTest(host=host):
                out = self.path(f"grab-{host}.wav")
                r = self.through(host, self.plugin(DLL, 2), src, out)
                self.assertEqual(r.code, 0, r.err)
                self.assertSameAudio(wav_data(out), expected)
                newest = max((os.path.join(captures, n) for n in os.listdir(captures)), key=os.path.getmtime)
                self.assertSameAudio(wav_data(newest), expected)


class Fixtures(Hosted):
    def noise(self, path):
        """1 s of noise within a quarter of full scale: lv2apply reads 16-bit words through libsndfile
        as w / 32768 and writes floats back as x * 32767, so a word that passes through unchanged comes
        back one step nearer zero once |w| > 16384 (sox and ffmpeg are exact)."""
        self.program("sox", "-R", "-n", "-r", "44100", "-b", "16", "-c", "2", path, "synth", "1", "whitenoise",
                     "vol", "0.25")

    def test_a_module_that_holds_audio_back_is_later_by_exactly_the_latency_it_reports(self):
        self.add(fixture("latency"))
        plugin = self.plugin(fixture("latency"), 0)
        src = self.path("noise.wav")
        self.noise(src)
        expected = wav_data(src)
        for host in ("sox", "ffmpeg-ladspa", "ffmpeg-lv2", "lv2apply"):
            with self.subTest(host=host):
                out = self.path(f"late-{host}.wav")
                r = self.through(host, plugin, src, out)
                self.assertEqual(r.code, 0, r.err)
                lines = self.bridge_lines(r)
                self.assertEqual(len(lines), 1, r.err)
                said = re.match(r"^dsphost bridge: latency\.dll module 0 \(stereo\): the output is (\d+) frames "
                                r"\([0-9.]+ ms\) later than the input: the module holds them back \(the latency port "
                                r"reports it\)$", lines[0])
                self.assertTrue(said, lines[0])
                held = int(said.group(1))
                self.assertGreater(held, 0)
                got = wav_data(out)
                self.assertEqual(got[0], expected[0])
                self.assertEqual(len(got[1]), len(expected[1]))
                self.assertEqual(got[1][:4 * held], bytes(4 * held))
                self.assertTrue(got[1][4 * held:] == expected[1][:len(expected[1]) - 4 * held],
                                "the output is not the input later by the latency reported")

    def test_a_fault_leaves_the_host_running_with_the_input_and_one_line(self):
        self.add(fixture("faults"))
        src = self.path("noise.wav")
        self.noise(src)
        expected = wav_data(src)
        for host in ("sox", "ffmpeg-ladspa", "ffmpeg-lv2", "lv2apply"):
            with self.subTest(host=host):
                out = self.path(f"fault-{host}.wav")
                r = self.through(host, self.plugin(fixture("faults"), 0), src, out)
                self.assertEqual(r.code, 0, r.err)
                self.assertSameAudio(wav_data(out), expected)
                lines = self.bridge_lines(r)
                self.assertEqual(len(lines), 1, r.err)
                self.assertRegex(lines[0], r"^dsphost bridge: faults\.dll module 0 \(stereo\): ModifySamples faulted .*"
                                           r"access violation writing 0x00000010 at faults\.dll\+0x[0-9a-f]+; "
                                           r"the audio passes through unchanged from now on$")

    def test_wider_words_pass_every_16_bit_word_through(self):
        self.add(fixture("passthrough"))
        src = self.path("words.wav")
        write_wav(src, 2, 44100, every_word(2))
        for bits in ("24", "32"):
            with self.subTest(bits=bits):
                out = self.path(f"wide-{bits}.wav")
                r = self.program("sox", "-D", src, out, "ladspa", "dsphost_bridge.so",
                                 self.plugin(fixture("passthrough"), 0)["ladspa_label"],
                                 env=dict(self.env, DSPHOST_BRIDGE_BITS=bits))
                self.assertEqual(r.code, 0, r.err)
                self.assertSameAudio(wav_data(out), wav_data(src))

    def test_an_lv2_host_chooses_the_width_by_an_option(self):
        host = os.environ.get("KLANG_LV2_OPTIONS_HOST",
                              os.path.join(ROOT, "build", "bridge", "lv2_options_host"))
        self.add(DLL)
        uri = self.plugin(DLL, 0)["lv2_uri"]
        library = self.path(".lv2", "dsphost-bridge.lv2", "dsphost_bridge.so")
        for bits, off_grid, said in (([], False, []), (["16"], False, []), (["24"], True, []), (["32"], True, []),
                                     (["20"], False, ["dsphost bridge: urn:dsphost:bridge#bits is not 16, 24 or 32: "
                                                      "16 bits are played"])):
            with self.subTest(bits=bits):
                r = self.program(host, library, uri, *bits)
                self.assertEqual(r.code, 0, r.err)
                count = int(r.out.split(": ")[1])
                # Module 0's words at 24 or 32 bits come back between the 16-bit steps.
                self.assertEqual(count > 0, off_grid, r.out)
                self.assertEqual(self.bridge_lines(r), said)

    def test_windows_boxes_and_slow_quits_hang_nothing(self):
        src = self.path("tone.wav")
        self.program("sox", "-n", "-r", "44100", "-b", "16", "-c", "2", src, "synth", "0.5", "sine", "440")
        for name, seen in (("slow_quit", None), ("own_window", 'window opened: "fixture window"'),
                           ("thread_box", "message box: fixture: box from a plug-in thread")):
            with self.subTest(fixture=name):
                self.add(fixture(name))
                out = self.path(f"{name}.wav")
                r = self.through("sox", self.plugin(fixture(name), 0), src, out)
                self.assertEqual(r.code, 0, r.err)
                self.assertSameAudio(wav_data(out), wav_data(src))
                if seen:
                    self.assertTrue(any(l.startswith(seen) for l in r.err_lines), r.err)


class Instances(Hosted):
    def test_two_instances_in_one_graph_two_dlls_and_two_hosts_at_once(self):
        self.add(DLL)
        src = self.path("words.wav")
        write_wav(src, 2, 44100, every_word(2))
        rms = self.plugin(DLL, 1)
        out = self.path("two.wav")
        r = self.program("ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", src, "-af",
                         f"ladspa=f=dsphost_bridge:p={rms['ladspa_label']},lv2=p=\\'{rms['lv2_uri']}\\'",
                         "-c:a", "pcm_s16le", out)
        self.assertEqual(r.code, 0, r.err)
        self.assertSameAudio(wav_data(out), wav_data(src))
        self.assertEqual(r.err_lines.count('dialog opened: "average RMS" (on a thread of the plug-in\'s own)'), 2,
                         r.err)

        # Two DLLs in one graph, each in a Wine process of its own.
        self.add(fixture("passthrough"))
        expected = self.reference(DLL, 0, src)
        label = self.plugin(DLL, 0)["ladspa_label"]
        other = self.plugin(fixture("passthrough"), 0)
        r = self.program("ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", src, "-af",
                         f"ladspa=f=dsphost_bridge:p={label},lv2=p=\\'{other['lv2_uri']}\\'", "-c:a", "pcm_s16le",
                         self.path("two-dlls.wav"))
        self.assertEqual(r.code, 0, r.err)
        self.assertSameAudio(wav_data(self.path("two-dlls.wav")), expected)

        outs = [self.path(f"together-{i}.wav") for i in range(2)]
        running = [subprocess.Popen(["sox", "-D", src, o, "ladspa", "dsphost_bridge.so", label], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE) for o in outs]
        for p in running:
            _, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err.decode())
        for o in outs:
            self.assertSameAudio(wav_data(o), expected)


class Refused(Hosted):
    """A registered DLL deleted or changed afterwards: the host cannot make
    the plug-in, says so itself, and nothing crashes."""

    def test_a_dll_changed_or_deleted_after_it_was_added(self):
        copy = self.path("copy.dll")
        shutil.copy(fixture("passthrough"), copy)
        self.add(copy)
        plugin = self.plugin(copy, 0)
        src = self.path("tone.wav")
        self.program("sox", "-n", "-r", "44100", "-b", "16", "-c", "2", src, "synth", "0.2", "sine", "440")
        env = dict(self.env, DSPHOST_BRIDGE_BITS="20")
        r = self.program("sox", src, self.path("out.wav"), "ladspa", "dsphost_bridge.so", plugin["ladspa_label"], env=env)
        self.assertEqual(r.code, 2, r.err)
        self.assertEqual(self.bridge_lines(r), ["dsphost bridge: copy.dll module 0 (stereo): a sample width of 20 bits; "
                                                "the bridge hands over 16, 24 or 32"])
        with open(copy, "ab") as f:
            f.write(b"\0")
        changed = r"has changed since it was registered \(its SHA-256 is [0-9a-f]{16}, not [0-9a-f]{16}\); register " \
                  r"it again with dsphost bridge add"
        deleted = r"cannot open .*/copy\.dll: No such file or directory \(register it again with dsphost bridge add\)"
        for state, said in (("changed", changed), ("deleted", deleted)):
            if state == "deleted":
                os.unlink(copy)
            for host, own in (("sox", "sox FAIL ladspa: could not instantiate plugin"),
                              ("ffmpeg-ladspa", "Could not instantiate plugin."),
                              ("ffmpeg-lv2", "Failed to instantiate <" + plugin["lv2_uri"] + ">")):
                with self.subTest(state=state, host=host):
                    r = self.through(host, plugin, src, self.path("out.wav"))
                    self.assertTrue(0 < r.code < 128, f"status {r.code}: {r.err}")
                    lines = self.bridge_lines(r)
                    self.assertEqual(len(lines), 1, r.err)
                    self.assertRegex(lines[0], r"^dsphost bridge: copy\.dll module 0 \(stereo\): .*" + said + "$")
                    self.assertTrue(any(own in l for l in r.err_lines), r.err)


class Commands(Home):
    def test_add_list_sync_and_remove(self):
        r = self.add(DLL)
        self.assertEqual(r.lines[0], "added " + DLL)
        plugins = self.registered()
        self.assertEqual([(p["module"], p["layout"]) for p in plugins],
                         [(0, "stereo"), (0, "mono"), (1, "stereo"), (1, "mono"), (2, "stereo"), (2, "mono")])
        first = plugins[0]
        key = first["sha256"][:12]
        self.assertEqual(first["dll"], DLL)
        self.assertEqual(first["state"], "ok")
        self.assertEqual(first["description"], "DSP Testmodul 0 (-10dB)")
        self.assertEqual(first["name"], "DSP Testmodul 0 (-10dB) (stereo)")
        self.assertEqual(first["ladspa_label"], f"dsphost_{key}_m0_stereo")
        self.assertEqual(first["lv2_uri"], f"urn:dsphost:bridge:{key}:m0:stereo")
        self.assertTrue(0x800000 <= first["ladspa_id"] <= 0xFFFFFF)
        self.assertEqual(len({p["ladspa_id"] for p in plugins}), 6)

        listed = self.bridge("list")
        self.assertEqual(listed.code, 0, listed.err)
        self.assertEqual(listed.lines[:3], [
            DLL, "  module 0: DSP Testmodul 0 (-10dB)",
            f"    stereo LADSPA dsphost_{key}_m0_stereo (ID {first['ladspa_id']})  "
            f"LV2 urn:dsphost:bridge:{key}:m0:stereo"])
        self.assertEqual(len(listed.lines), 10)

        # add installed already; sync does it again and says how LADSPA hosts find it.
        bundle = self.path(".lv2", "dsphost-bridge.lv2")
        self.assertEqual(sorted(os.listdir(bundle)), ["dsphost_bridge.so", "manifest.ttl", "plugins.ttl"])
        env = dict(self.env)
        del env["LADSPA_PATH"]
        synced = self.bridge("sync", env=env)
        self.assertEqual(synced.code, 0, synced.err)
        self.assertEqual(synced.lines, [
            f"LV2: {bundle} (6 plug-ins)",
            f"LADSPA: {self.path('.ladspa', 'dsphost_bridge.so')} (6 plug-ins)",
            "LADSPA hosts look there when this line is in your shell's start-up file (~/.profile):",
            f"export LADSPA_PATH={self.path('.ladspa')}:${{LADSPA_PATH:-/usr/local/lib/ladspa:/usr/lib/ladspa}}"])
        # The line does what it says, in a shell that had no LADSPA_PATH.
        shown = self.program("sh", "-c", synced.lines[-1] + '; printf %s "$LADSPA_PATH"', env=env)
        self.assertEqual(shown.out, self.path(".ladspa") + ":/usr/local/lib/ladspa:/usr/lib/ladspa")
        self.assertEqual(self.bridge("sync").lines[-1], f"LADSPA_PATH names {self.path('.ladspa')} already")

        removed = self.bridge("remove", DLL)
        self.assertEqual((removed.code, removed.lines), (0, ["removed " + DLL]), removed.err)
        self.assertEqual(self.registered(), [])
        self.assertFalse(os.path.exists(bundle))
        self.assertEqual(self.bridge("list").lines, ["nothing is registered (dsphost bridge add DLL registers one)"])
        # Registered again, it is the same plug-in to every saved session.
        self.add(DLL)
        self.assertEqual(self.registered(), plugins)
        self.assert_one_line_failure(self.bridge("remove", self.path("other.dll")),
                                     self.path("other.dll") + " is not registered")

    def test_ids_follow_the_content_not_the_place(self):
        copy = self.path("copy", "dsp_Klangtest.dll")
        os.makedirs(os.path.dirname(copy))
        shutil.copy(DLL, copy)
        self.add(DLL)
        before = self.registered()
        again = self.add(copy)
        self.assertEqual(again.lines, [f"already registered: {copy} has the same content as {DLL}, whose plug-ins are its"])
        self.assertEqual(self.registered(), before)

        # The registered file moves: the same plug-ins, found at the new place.
        self.bridge("remove", DLL)
        self.add(copy)
        moved = self.path("moved.dll")
        os.rename(copy, moved)
        r = self.add(moved)
        self.assertEqual(r.lines[0], f"moved: {copy} is now {moved}")
        self.assertEqual([p["ladspa_id"] for p in self.registered()], [p["ladspa_id"] for p in before])

        # A changed file is a new plug-in (what a session saved ran is gone).
        with open(moved, "ab") as f:
            f.write(b"\0" * 16)
        self.assertEqual(self.registered()[0]["state"], "changed")
        self.assertIn("(changed since it was added: its plug-ins cannot start; add it again)",
                      self.bridge("list").lines[0])
        r = self.add(moved)
        self.assertEqual(r.lines[:2], [f"changed since it was added: {moved} (its plug-ins get new IDs)", "added " + moved])
        after = self.registered()
        self.assertEqual(len(after), 6)
        self.assertTrue(set(p["ladspa_id"] for p in after).isdisjoint(p["ladspa_id"] for p in before))
        os.unlink(moved)
        self.assertEqual(self.registered()[0]["state"], "missing")

    def test_two_adds_at_once_lose_nothing(self):
        dlls = [DLL, fixture("latency"), fixture("passthrough")]
        running = [subprocess.Popen([DSPHOST, "bridge", "add", d], env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE) for d in dlls]
        for p in running:
            _, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err.decode())
        self.assertEqual(sorted({p["dll"] for p in self.registered()}), sorted(dlls))

    def test_names_come_from_the_descriptions_as_the_host_converts_them(self):
        self.add(fixture("odd_texts"))
        names = [p["name"] for p in self.registered() if p["layout"] == "stereo"]
        self.assertEqual(names, ["module 0 of odd_texts.dll (stereo)", "fixture: Grüße (stereo)",
                                 "fixture: passes audio through (stereo)"])
        shown = self.program("analyseplugin", "dsphost_bridge.so")
        self.assertIn('Plugin Name: "fixture: Grüße (stereo)"', shown.lines)

    def test_the_places_follow_xdg_data_home_and_lv2_path(self):
        env = {k: v for k, v in self.env.items() if k != "DSPHOST_BRIDGE_HOME"}
        env.update(XDG_DATA_HOME=self.path("data"), LV2_PATH="/usr/lib/lv2")
        r = self.bridge("add", DLL, env=env)
        self.assertEqual(r.code, 0, r.err)
        self.assertTrue(os.path.isfile(self.path("data", "dsphost", "bridge", "registry.json")))
        self.assertFalse(os.path.exists(self.path("registry")))
        synced = self.bridge("sync", env=env)
        self.assertIn(f"LV2_PATH is set and does not name {self.path('.lv2')}, so LV2 hosts will not look there: "
                      f"add it (export LV2_PATH={self.path('.lv2')}:$LV2_PATH)", synced.lines)
        env["LV2_PATH"] = self.path(".lv2") + "/:/usr/lib/lv2"
        self.assertFalse(any(l.startswith("LV2_PATH") for l in self.bridge("sync", env=env).lines))

    def test_a_folder_adds_every_dll_in_it_and_reports_each_that_is_not_one(self):
        folder = self.path("plugins")
        os.makedirs(folder)
        shutil.copy(DLL, folder)
        shutil.copy(fixture("latency"), os.path.join(folder, "Latency.DLL"))
        with open(os.path.join(folder, "notes.dll"), "w") as f:
            f.write("not a library\n")
        with open(os.path.join(folder, "readme.txt"), "w") as f:
            f.write("ignored\n")
        r = self.bridge("add", folder)
        self.assertEqual(r.code, 1, r.err)
        self.assertEqual(r.err_lines, [f"dsphost: {folder}/notes.dll is not a DSP library: not a PE file"])
        self.assertEqual(sorted({p["dll"] for p in self.registered()}),
                         [f"{folder}/Latency.DLL", f"{folder}/dsp_Klangtest.dll"])
        self.assert_one_line_failure(self.bridge("add", self.path()), self.path() + " holds no .dll file")

    def test_bad_input_is_one_line_and_registers_nothing(self):
        with open(self.path("text.dll"), "w") as f:
            f.write("not a library\n")
        pe64 = bytearray(512)  # an MZ header pointing at a PE signature for AMD64
        pe64[0:2] = b"MZ"
        struct.pack_into("<I", pe64, 0x3C, 0x80)
        pe64[0x80:0x84] = b"PE\0\0"
        struct.pack_into("<HHIIIHH", pe64, 0x84, 0x8664, 0, 0, 0, 0, 0xF0, 0x2022)
        struct.pack_into("<H", pe64, 0x98, 0x20B)
        with open(self.path("amd64.dll"), "wb") as f:
            f.write(pe64)
        rows = [
            (self.path("text.dll"), f"{self.path('text.dll')} is not a DSP library: not a PE file"),
            (self.path("amd64.dll"), f"{self.path('amd64.dll')} is not a 32-bit PE file (machine 0x8664)"),
            (self.path("missing.dll"), f"cannot open {self.path('missing.dll')}: No such file or directory"),
            (fixture("header_faults"), None),
            (fixture("bad_module_pointer"), f"{fixture('bad_module_pointer')}: the module lookup returned an "
                                            "address that cannot be read for module 1 (0x00000010)"),
        ]
        latin1 = os.path.join(os.fsencode(self.home), b"gr\xfc\xdfe.dll")
        shutil.copy(fixture("passthrough"), latin1)
        rows.append((latin1, f"cannot register {os.fsdecode(latin1)}: its name is not UTF-8, which the registry "
                             "cannot hold"))
        for dll, line in rows:
            with self.subTest(dll=os.path.basename(dll)):
                r = self.bridge("add", dll)
                self.assertEqual((r.code, r.out), (1, ""), r.err)
                self.assertEqual(len(r.err_lines), 1, r.err)
                if line:
                    self.assertEqual(r.err_lines[0], "dsphost: " + line)
                else:
                    self.assertRegex(r.err_lines[0], r"^dsphost: .*header_faults\.dll: winampDSPGetHeader2 faulted: "
                                                     r"access violation writing 0x00000010 at header_faults\.dll\+0x")
                self.assertFalse(os.path.exists(self.path("registry", "registry.json")))
                self.assertFalse(os.path.exists(self.path(".lv2")))

    def test_usage_errors_and_config_without_a_display(self):
        top = "usage: dsphost bridge COMMAND [ARGS]... (dsphost bridge --help lists the commands)"
        rows = [
            ([], "dsphost: bridge: no command given", top),
            (["frob"], "dsphost: bridge: unknown command 'frob'", top),
            (["add"], "dsphost: bridge add: no DLL or folder given", "usage: dsphost bridge add DLL|FOLDER..."),
            (["list", "x"], "dsphost: bridge list: unexpected argument 'x'", "usage: dsphost bridge list [--json]"),
            (["remove", "--json", "x"], "dsphost: bridge remove: unknown option '--json'",
             "usage: dsphost bridge remove DLL..."),
            (["config", DLL], "dsphost: bridge config: --module N is required", "usage: dsphost bridge config DLL --module N"),
            (["config", DLL, "--module", "x"], "dsphost: bridge config: --module takes a whole number, not 'x'",
             "usage: dsphost bridge config DLL --module N"),
        ]
        for args, message, usage in rows:
            with self.subTest(args=args):
                r = self.bridge(*args)
                self.assertEqual((r.code, r.out), (2, ""), r.err)
                self.assertEqual(r.err_lines, [message, usage])
        for args in (["--help"], ["help"]):
            r = self.bridge(*args)
            self.assertEqual((r.code, r.err), (0, ""))
            self.assertEqual(r.lines[0], "usage: dsphost bridge COMMAND [ARGS]...")
        self.assertEqual(self.program(DSPHOST, "help", "bridge").lines[0], "usage: dsphost bridge COMMAND [ARGS]...")
        self.assertIn("  bridge COMMAND...     offer plug-ins to Linux programs as LADSPA and LV2 plug-ins",
                      self.program(DSPHOST, "--help").lines)
        env = {k: v for k, v in self.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.assert_one_line_failure(self.bridge("config", DLL, "--module", "0", env=env),
                                     "bridge config shows the module's Config and needs a display: DISPLAY is not set")


class Config(Home):
    """bridge config with a display (Xvfb's): the module's Config runs in the prefix with the default
    graphics driver, which is the null one again afterwards. A prefix of its own, since the command
    waits for the prefix's server to be idle."""

    def test_config_runs_where_windows_show_and_puts_the_null_driver_back(self):
        prefix = os.path.join(WIN32, "bridge-config-prefix")
        env = dict(self.env, DSPHOST_WINEPREFIX=prefix)
        env.pop("DISPLAY", None)
        r = self.program("xvfb-run", "-a", DSPHOST, "bridge", "config", fixture("passthrough"), "--module", "0",
                         env=env, timeout=300)
        self.assertEqual(r.code, 0, r.out + r.err)
        self.assertIn("module 0: fixture: passes audio through", r.lines)
        self.assertIn("played: 88200 frames (2.00 s) in 154 blocks of up to 576 frames", r.lines)
        with open(os.path.join(prefix, "user.reg"), encoding="utf-8", errors="replace") as f:
            self.assertIn('"Graphics"="null"', f.read())


class Discovery(Home):
    """Hosts list every registered plug-in with its ports from the registry
    and the bundle alone: Wine is never started (the times are printed)."""

    def test_ladspa_and_lv2_hosts_list_without_wine(self):
        self.add(DLL, fixture("latency"))
        plugins = self.registered()
        self.assertEqual(len(plugins), 8)
        # Wine that records being started, first on the PATH.
        fake = self.path("fake-bin")
        os.makedirs(fake)
        for name in ("wine", "wineserver", "wine-preloader"):
            with open(os.path.join(fake, name), "w") as f:
                f.write(f"#!/bin/sh\ntouch {self.path('wine-started')}\nexit 1\n")
            os.chmod(os.path.join(fake, name), 0o755)
        env = dict(self.env, PATH=fake + ":" + self.env["PATH"])

        listed = self.program("listplugins", env=env)
        self.assertEqual(listed.code, 0, listed.err)
        for p in plugins:
            self.assertIn(f"\t{p['name']} ({p['ladspa_id']}/{p['ladspa_label']})", listed.lines)
        stereo, mono = plugins[0], plugins[1]
        shown = self.program("analyseplugin", "dsphost_bridge.so", stereo["ladspa_label"], env=env)
        self.assertEqual(shown.code, 0, shown.err)
        self.assertIn(f'Plugin Name: "{stereo["name"]}"', shown.lines)
        self.assertIn(f"Plugin Unique ID: {stereo['ladspa_id']}", shown.lines)
        ports = shown.out[shown.out.index("Ports:"):].split("\n")
        self.assertEqual([p.strip() for p in ports if p.strip()],
                         ['Ports:\t"Input L" input, audio', '"Input R" input, audio', '"Output L" output, audio',
                          '"Output R" output, audio', '"latency" output, control, 0 to ..., default 0, integer'])

        lv2 = self.program("lv2ls", env=env)
        self.assertEqual(lv2.code, 0, lv2.err)
        self.assertEqual(sorted(lv2.lines), sorted(p["lv2_uri"] for p in plugins))
        info = self.program("lv2info", mono["lv2_uri"], env=env)
        self.assertEqual(info.code, 0, info.err)
        self.assertIn(f"Name:              {mono['name']}", info.out)
        self.assertIn("Has latency:       yes, reported by port 2", info.out)
        for symbol in ("in", "out", "latency"):
            self.assertIn(f"Symbol:      {symbol}\n", info.out)
        self.assertIn("http://lv2plug.in/ns/lv2core#reportsLatency", info.out)

        self.assertFalse(os.path.exists(self.path("wine-started")))
        print("discovery: " + ", ".join(f"{name} {r.seconds * 1000:.0f} ms" for name, r in
                                        (("listplugins", listed), ("analyseplugin", shown), ("lv2ls", lv2),
                                         ("lv2info", info))), file=sys.stderr)


if __name__ == "__main__":
    groups = sys.argv[1:] or ["Commands", "Config", "Discovery", "OurModules", "Fixtures", "Instances", "Refused"]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(globals()[g]) for g in groups)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
