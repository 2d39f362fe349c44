#!/usr/bin/env python3
"""Real readers open what the streaming WAV writer makes: sox (soxi),
libsndfile (sndfile-info) and ffmpeg (ffprobe), each asked for the format,
the channels, the frames and the data bytes, and each decoding the samples.

usage: wav_stream_readers_test.py WAV_COPY

WAV_COPY is tests/readers/wav_copy built natively: it carries a WAV file
through the reader and the writer as a run does (- for stdin or stdout).
"""
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

WAV_COPY = os.path.abspath(sys.argv.pop(1))


def run(*command, stdin=None):
    return subprocess.run(command, capture_output=True, check=False, stdin=stdin)


def chunk(tag, body):
    return tag + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def tone(frames, channels, bits, hz=440.0, rate=48000):
    """A sine in every channel, each channel a little quieter than the last,
    as WAV stores PCM (8-bit unsigned)."""
    width = bits // 8
    full = 2 ** (bits - 1) - 1
    out = bytearray()
    for i in range(frames):
        for c in range(channels):
            v = int(round(full * 0.5 / (c + 1) * math.sin(2 * math.pi * hz * i / rate)))
            if bits == 8:
                v += 128
            out += (v & (2 ** bits - 1)).to_bytes(width, "little")
    return bytes(out)


def extensible_fmt(channels, rate, bits, mask):
    align = channels * bits // 8
    pcm = bytes([1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    return struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * align, align, bits, 22, bits, mask) + pcm


def riff(chunks):
    return b"RIFF" + struct.pack("<I", len(chunks) + 4) + b"WAVE" + chunks


class Stream:
    """Where the data is in one of our outputs, read our own way."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.bytes = f.read()
        self.form = self.bytes[:4].decode()
        at, ds64 = 12, None
        while at + 8 <= len(self.bytes):
            tag, size = self.bytes[at:at + 4], struct.unpack_from("<I", self.bytes, at + 4)[0]
            if tag == b"ds64":
                ds64 = struct.unpack_from("<QQQ", self.bytes, at + 8)
            if tag == b"fmt ":
                self.channels, self.rate, _, self.align, self.bits = struct.unpack_from("<HIIHH", self.bytes, at + 10)
            if tag == b"data":
                self.data_at = at + 8
                if size == 0xFFFFFFFF:
                    size = ds64[1] if ds64 else len(self.bytes) - self.data_at
                self.data = size
                break
            at += 8 + size + size % 2
        self.frames = self.data // self.align

    def samples(self):
        return self.bytes[self.data_at:self.data_at + self.data]


def soxi(path, flag):
    result = run("soxi", "-V1", flag, path)
    if result.returncode != 0:
        raise AssertionError(f"soxi {flag} {path}: {result.stderr.decode().strip()}")
    return result.stdout.decode().strip()


def sndfile_info(path):
    result = run("sndfile-info", path)
    text = result.stdout.decode(errors="replace")
    if result.returncode != 0:
        raise AssertionError(f"sndfile-info {path}: {text} {result.stderr.decode()}")
    fields = {}
    for line in text.splitlines():
        m = re.match(r"\s*(Channels|Sample Rate|Frames|Bit Width|data|Data size|Channel Mask)\s*:\s*(0x[0-9A-Fa-f]+|\d+)",
                     line)
        if m:
            fields.setdefault(m.group(1), int(m.group(2), 0))
    return fields, text


def ffprobe(path):
    result = run("ffprobe", "-v", "error", "-show_streams", "-of", "json", path)
    if result.returncode != 0:
        raise AssertionError(f"ffprobe {path}: {result.stderr.decode().strip()}")
    return json.loads(result.stdout)["streams"][0]


def decoded(command):
    result = run(*command)
    if result.returncode != 0:
        raise AssertionError(f"{command[0]}: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout


class WrittenFiles(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wav-stream-readers-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def copy(self, source, target, *options):
        result = run(WAV_COPY, *options, source, target)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result.stderr.decode()

    def assert_readers_agree(self, path, layout=None):
        """soxi, sndfile-info and ffprobe give the format and length our own
        reading gives, and sox and ffmpeg decode exactly the stored bytes."""
        s = Stream(path)
        self.assertEqual(soxi(path, "-c"), str(s.channels), path)
        self.assertEqual(soxi(path, "-r"), str(s.rate), path)
        self.assertEqual(soxi(path, "-b"), str(s.bits), path)
        self.assertEqual(soxi(path, "-s"), str(s.frames), path)
        fields, text = sndfile_info(path)
        data = fields.get("Data size", fields.get("data"))
        if s.form == "RF64":
            self.assertEqual(fields["data"], 0xFFFFFFFF, text)
            data = fields["Data size"]
        self.assertEqual((fields["Channels"], fields["Sample Rate"], fields["Frames"], fields["Bit Width"], data),
                         (s.channels, s.rate, s.frames, s.bits, s.data), f"{path}:\n{text}")
        stream = ffprobe(path)
        self.assertEqual((stream["channels"], int(stream["sample_rate"]), stream["bits_per_sample"],
                          stream["duration_ts"]), (s.channels, s.rate, s.bits, s.frames), path)
        if layout:
            self.assertEqual(stream["channel_layout"], layout, path)
        self.assertEqual(decoded(["sox", "-V1", path, "-t", "raw", "-"]), s.samples(), f"{path}: sox")
        codec = "u8" if s.bits == 8 else f"s{s.bits}le"
        self.assertEqual(decoded(["ffmpeg", "-v", "error", "-i", path, "-f", codec, "-"]), s.samples(),
                         f"{path}: ffmpeg")
        return s, fields, text

    def test_forced_rf64(self):
        source = self.path("stereo.wav")
        made = run("sox", "-V1", "-n", "-r", "44100", "-c", "2", "-b", "16", source, "synth", "0.5", "sine", "440",
                   "gain", "-3")
        self.assertEqual(made.returncode, 0, made.stderr)
        target = self.path("rf64.wav")
        self.copy(source, target, "--rf64")
        s, fields, text = self.assert_readers_agree(target)
        self.assertEqual(s.form, "RF64")
        self.assertIn("ds64", text)
        self.assertEqual(s.samples(), Stream(source).samples())
        # And back to plain RIFF, byte for byte what sox wrote.
        again = self.path("again.wav")
        self.copy(target, again)
        with open(source, "rb") as a, open(again, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_extensible_six_channels_with_list_and_cue(self):
        source = self.path("surround.wav")
        info = chunk(b"LIST", b"INFO" + chunk(b"INAM", b"Klangtest 5.1\0"))
        cue = chunk(b"cue ", struct.pack("<I", 1) + struct.pack("<II4sIII", 1, 0, b"data", 0, 0, 4800))
        with open(source, "wb") as f:
            f.write(riff(chunk(b"fmt ", extensible_fmt(6, 48000, 24, 0x3F)) + info +
                         chunk(b"data", tone(12000, 6, 24)) + cue))
        for options in ([], ["--rf64"]):
            with self.subTest(options=options):
                target = self.path("copy.wav")
                self.copy(source, target, *options)
                s, fields, text = self.assert_readers_agree(target, layout="5.1")
                self.assertEqual(fields["Channel Mask"], 0x3F, text)
                self.assertIn("INAM : Klangtest 5.1", text)
                self.assertRegex(text, r"cue  : 28")
                with open(source, "rb") as a, open(target, "rb") as b:
                    original, copied = a.read(), b.read()
                if not options:
                    self.assertEqual(copied, original)
                else:
                    # After the 36-byte ds64 chunk everything is as it came
                    # but the data size, which says "see ds64".
                    size_at = s.data_at - 4
                    self.assertEqual(copied[size_at:s.data_at], b"\xff" * 4)
                    self.assertEqual(copied[48:size_at], original[12:size_at - 36])
                    self.assertEqual(copied[s.data_at:], original[s.data_at - 36:])

    def test_odd_length_8_bit_gets_its_pad_byte(self):
        source = self.path("odd.wav")
        with open(source, "wb") as f:
            f.write(riff(chunk(b"fmt ", struct.pack("<HHIIHH", 1, 1, 8000, 8000, 1, 8)) +
                         chunk(b"data", tone(1001, 1, 8, rate=8000)) + chunk(b"cue ", struct.pack("<I", 0))))
        target = self.path("copy.wav")
        self.copy(source, target)
        s, _, _ = self.assert_readers_agree(target)
        self.assertEqual((s.frames, s.data), (1001, 1001))
        with open(source, "rb") as a, open(target, "rb") as b:
            self.assertEqual(b.read(), a.read())

    def test_pipes_in_and_out(self):
        """sox writes a stream of unknown size into a pipe; the reader reads
        it to its end, and a piped output is read to its end by everyone."""
        piped_in = self.path("from-pipe.wav")
        sox = subprocess.Popen(["sox", "-V1", "-n", "-r", "22050", "-c", "1", "-b", "24", "-t", "wav", "-",
                                "synth", "0.3", "sine", "1000"], stdout=subprocess.PIPE)
        result = run(WAV_COPY, "-", piped_in, stdin=sox.stdout)
        sox.stdout.close()
        self.assertEqual(sox.wait(), 0)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        # sox cannot know the size when it starts, and says something large.
        self.assertRegex(result.stderr.decode(),
                         r"^wav_copy: -: data chunk says \d+ bytes, the input ended after 19845\n$")
        s, _, _ = self.assert_readers_agree(piped_in)
        self.assertEqual((s.frames, s.bits, s.form), (6615, 24, "RIFF"))

        piped_out = self.path("to-pipe.wav")
        with open(piped_out, "wb") as out:
            writer = subprocess.Popen([WAV_COPY, piped_in, "-"], stdout=subprocess.PIPE)
            shutil.copyfileobj(writer.stdout, out)
            writer.stdout.close()
            self.assertEqual(writer.wait(), 0)
        out = Stream(piped_out)
        self.assertEqual(struct.unpack_from("<I", out.bytes, 4)[0], 0xFFFFFFFF)
        self.assertEqual(struct.unpack_from("<I", out.bytes, out.data_at - 4)[0], 0xFFFFFFFF)
        self.assertEqual(decoded(["sox", "-V1", piped_out, "-t", "raw", "-"]), s.samples())
        self.assertEqual(decoded(["ffmpeg", "-v", "error", "-i", piped_out, "-f", "s24le", "-"]), s.samples())
        fields, text = sndfile_info(piped_out)
        self.assertEqual(fields["Frames"], 6615, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
