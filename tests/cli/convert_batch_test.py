# SPDX-License-Identifier: MIT OR Apache-2.0
"""quenbar convert --out-dir over a tree of 200 small files, run as a user runs it.

Usage: convert_batch_test.py QUENBAR CORPUS

Every output is compared with what `quenbar convert IN OUT` makes of the same input alone; the
damaged inputs are reported and the rest done; a second run skips everything; runs ended by
SIGINT and by SIGKILL, then run again, leave every output complete and no temporary file; two
inputs that would give one output are refused before anything is written.
"""
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

QUENBAR = None
CORPUS = None


def wave_bytes(rate, channels, samples):
    """16-bit PCM WAVE of interleaved samples."""
    data = struct.pack("<%dh" % len(samples), *samples)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) +
            b"data" + struct.pack("<I", len(data)) + data)


def noise(rng, count, level=8000):
    return [max(-32768, min(32767, int(rng.gauss(0, level)))) for _ in range(count)]


def partials(folder):
    found = []
    for root, _dirs, files in os.walk(folder):
        found += [os.path.join(root, f) for f in files if b".partial-" in os.fsencode(f)]
    return found


def tree_files(folder):
    out = {}
    for root, _dirs, files in os.walk(os.fsencode(folder)):
        for f in files:
            path = os.path.join(root, f)
            with open(path, "rb") as h:
                out[os.path.relpath(path, os.fsencode(folder))] = h.read()
    return out


def run(args, **kw):
    return subprocess.run([QUENBAR] + args, capture_output=True, **kw)


class BatchTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quenbar-batch-")
        cls.inputs = os.path.join(cls.dir, "in")
        rng = random.Random(32)
        streams = sorted(os.path.join(CORPUS, f) for f in os.listdir(CORPUS)
                         if f.endswith((".mp3", ".mp2", ".mp1")))
        assert streams, "no MPEG audio in the corpus"
        # 200 files: MPEG audio of every layer, WAVE mono and stereo at several rates, headerless
        # u-law by its name; some damaged, some not audio; names with spaces and bytes that are
        # not UTF-8, in nested folders.
        cls.damaged = set()
        cls.not_audio = set()
        cls.audio = set()
        for i in range(200):
            folder = os.path.join(os.fsencode(cls.inputs), b"part %d" % (i % 4),
                                  b"deep" if i % 3 == 0 else b"")
            os.makedirs(folder, exist_ok=True)
            stem = b"clip %03d" % i if i % 7 else b"caf\xe9 \xff%03d" % i
            kind = i % 10
            if i % 25 == 3:
                name, data = stem + b".wav", b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01"
                cls.damaged.add(name)
            elif i % 25 == 11:
                name, data = stem + b".txt", b"a note, not audio\n" * (i + 1)
                cls.not_audio.add(name)
            elif kind < 6:
                src = streams[(i * 7) % len(streams)]
                with open(src, "rb") as h:
                    data = h.read()
                name = stem + os.fsencode(os.path.splitext(src)[1])
            elif kind < 9:
                rate = (8000, 16000, 22050, 44100, 48000)[i % 5]
                channels = 1 + i % 2
                name = stem + b".wav"
                data = wave_bytes(rate, channels, noise(rng, rate // 10 * channels))
            else:
                name = stem + b".ulaw"
                data = bytes(rng.randrange(256) for _ in range(1600))
            path = os.path.join(folder, name)
            with open(path, "wb") as h:
                h.write(data)
            if name not in cls.damaged and name not in cls.not_audio:
                cls.audio.add(path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def batch(self, out, *extra):
        report = os.path.join(self.dir, "report.json")
        r = run(["convert", "--out-dir", out, "--to", "wav,ulaw", "--report", report, "--jobs",
                 "4", *extra, self.inputs])
        with open(report, encoding="utf-8") as h:
            records = json.load(h)
        return r, records

    def test_tree_converted_as_one_at_a_time_then_skipped(self):
        out = os.path.join(self.dir, "out-main")
        r, records = self.batch(out)
        self.assertEqual(r.returncode, 1, r.stderr)  # the damaged inputs failed
        paths = [os.fsencode(rec["path"]) for rec in records]
        self.assertEqual(len(paths), 200)
        self.assertEqual(len(set(paths)), 200)
        by_status = {}
        for rec in records:
            by_status.setdefault(rec["status"], set()).add(os.path.basename(os.fsencode(rec["path"])))
        self.assertEqual(by_status.get("failed"), self.damaged)
        self.assertEqual(by_status.get("not audio"), self.not_audio)
        self.assertEqual(len(by_status.get("done", ())), len(self.audio))
        self.assertIn(b"%d done, 0 skipped, %d not audio, %d failed" % (
            len(self.audio), len(self.not_audio), len(self.damaged)), r.stdout)
        # Each failure said on standard error, by name (bytes that are not UTF-8 shown as \xHH).
        self.assertEqual(r.stderr.count(b"damaged format chunk"), len(self.damaged))
        for name in self.damaged:
            self.assertIn(name[-7:] + b": WAVE file has a damaged", r.stderr)
        # Every output as quenbar convert IN OUT makes it alone.
        alone = os.path.join(self.dir, "alone")
        os.makedirs(alone, exist_ok=True)
        for rec in records:
            if rec["status"] != "done":
                for o in rec["outputs"]:
                    self.assertFalse(os.path.exists(os.fsencode(o)), o)
                continue
            self.assertGreater(rec["samples"], 0)
            for o in rec["outputs"]:
                mine = os.path.join(alone, "x" + os.path.splitext(o)[1])
                one = run(["convert", os.fsencode(rec["path"]), mine])
                self.assertEqual(one.returncode, 0, one.stderr)
                with open(mine, "rb") as a, open(os.fsencode(o), "rb") as b:
                    self.assertEqual(a.read(), b.read(), o)
        # The mirrored names, with their bytes.
        for path in self.audio:
            rel = os.path.splitext(os.path.relpath(path, os.fsencode(self.inputs)))[0]
            for ext in (b".wav", b".ulaw"):
                self.assertTrue(os.path.isfile(os.path.join(os.fsencode(out), rel + ext)), rel)
        self.assertEqual(partials(out), [])
        # Again: everything is up to date.
        before = {p: os.stat(os.path.join(os.fsencode(out), p)).st_mtime_ns
                  for p in tree_files(out)}
        r2, records2 = self.batch(out)
        self.assertEqual(r2.returncode, 1)
        self.assertEqual(sorted(rec["status"] for rec in records2 if rec["status"] == "done"), [])
        self.assertEqual(sum(rec["status"] == "skipped" for rec in records2), len(self.audio))
        after = {p: os.stat(os.path.join(os.fsencode(out), p)).st_mtime_ns
                 for p in tree_files(out)}
        self.assertEqual(before, after)
        # An input newer than its outputs is converted again; --force redoes them all.
        newer = sorted(self.audio)[0]
        os.utime(newer, None)
        _, records3 = self.batch(out)
        self.assertEqual([os.fsencode(rec["path"]) for rec in records3 if rec["status"] == "done"],
                         [newer])
        _, records4 = self.batch(out, "--force")
        self.assertEqual(sum(rec["status"] == "done" for rec in records4), len(self.audio))

    def test_list_input_and_collisions(self):
        # The same files named in a list read from standard input: the same outputs.
        listed = sorted(self.audio)[:20]
        out = os.path.join(self.dir, "out-list")
        r = subprocess.run([QUENBAR, "convert", "--out-dir", out, "@-"],
                           input=b"".join(p + b"\n" for p in listed), capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        for p in listed:
            rel = os.path.splitext(p.lstrip(b"/"))[0] + b".wav"
            self.assertTrue(os.path.isfile(os.path.join(os.fsencode(out), rel)), rel)
        # Two inputs for one output: refused, nothing written.
        a = os.path.join(self.dir, "clash-a")
        b = os.path.join(self.dir, "clash-b")
        for d in (a, b):
            os.makedirs(d, exist_ok=True)
        shutil.copy(sorted(self.audio)[0], os.path.join(a, "same.mp3"))
        shutil.copy(sorted(self.audio)[1], os.path.join(b, "same.wav"))
        out = os.path.join(self.dir, "out-clash")
        r = run(["convert", "--out-dir", out, a, b])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"more than one input", r.stderr)
        self.assertEqual(os.listdir(out), [])
        # A path that would leave the output folder.
        r = run(["convert", "--out-dir", out, os.path.join(a, "..", "clash-a", "same.mp3")])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(os.listdir(out), [])


class Interrupted(unittest.TestCase):
    """Runs ended by a signal and run again."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quenbar-batch-kill-")
        cls.inputs = os.path.join(cls.dir, "in")
        os.makedirs(cls.inputs)
        rng = random.Random(7)
        # Long enough that a run is still going when the signal comes.
        for i in range(24):
            with open(os.path.join(cls.inputs, "long %02d.wav" % i), "wb") as h:
                h.write(wave_bytes(48000, 2, noise(rng, 48000 * 2 * 6)))
        cls.reference = os.path.join(cls.dir, "reference")
        r = run(["convert", "--out-dir", cls.reference, "--to", "wav,g722", "--loudness", "-23",
                 "--jobs", "3", cls.inputs])
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_signals_then_run_again(self):
        for sig in (signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                out = os.path.join(self.dir, "out-" + sig.name)
                args = [QUENBAR, "convert", "--out-dir", out, "--to", "wav,g722", "--loudness",
                        "-23", "--jobs", "2", self.inputs]
                p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # Once some outputs are complete, and others are being written.
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and p.poll() is None:
                    if os.path.isdir(out) and len(os.listdir(out)) >= 3:
                        break
                    time.sleep(0.005)
                self.assertIsNone(p.poll(), "the run ended before it could be interrupted")
                p.send_signal(sig)
                _, err = p.communicate()
                if sig == signal.SIGINT:
                    self.assertEqual(p.returncode, 130, err)
                    self.assertIn(b"interrupted by SIGINT", err)
                    self.assertEqual(partials(out), [])
                else:
                    self.assertEqual(p.returncode, -signal.SIGKILL)
                done_before = [f for f in os.listdir(out) if ".partial-" not in f]
                self.assertLess(len(done_before), 48)
                # A temporary file of a process that is gone, as a crash leaves one.
                gone = subprocess.Popen(["true"])
                gone.wait()
                with open(os.path.join(out, ".long 05.wav.partial-%d-0" % gone.pid), "wb") as h:
                    h.write(b"RIFF")
                r = subprocess.run(args, capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(partials(out), [])
                self.assertEqual(tree_files(out), tree_files(self.reference))


if __name__ == "__main__":
    QUENBAR, CORPUS = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
