# SPDX-License-Identifier: MIT OR Apache-2.0
"""quenbar.batch.convert: on local threads the same records and outputs as `quenbar convert
--out-dir --report`; on a Dask LocalCluster of 3 worker processes, one of them killed during the
run, every output complete and equal to the local run's, each input once in the records."""
import json
import os
import random
import signal
import struct
import subprocess
import threading
import time

import pytest

import quenbar.batch
from conftest import PROGRAM


def wave_bytes(rate, channels, samples):
    data = struct.pack("<%dh" % len(samples), *samples)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) +
            b"data" + struct.pack("<I", len(data)) + data)


def make_tree(folder, count, seconds, seed):
    rng = random.Random(seed)
    for i in range(count):
        sub = os.path.join(folder, "part %d" % (i % 3))
        os.makedirs(sub, exist_ok=True)
        rate = (22050, 44100, 48000)[i % 3]
        samples = [max(-32768, min(32767, int(rng.gauss(0, 6000))))
                   for _ in range(int(rate * seconds) * 2)]
        name = b"clip %03d" % i if i % 5 else b"caf\xe9 %03d" % i
        with open(os.path.join(os.fsencode(sub), name + b".wav"), "wb") as h:
            h.write(wave_bytes(rate, 2, samples))
    # One damaged, one not audio.
    with open(os.path.join(folder, "damaged.wav"), "wb") as h:
        h.write(b"RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01")
    with open(os.path.join(folder, "notes.txt"), "w") as h:
        h.write("not audio\n")


def files_of(folder):
    out = {}
    for root, _dirs, files in os.walk(os.fsencode(folder)):
        for f in files:
            with open(os.path.join(root, f), "rb") as h:
                out[os.path.relpath(os.path.join(root, f), os.fsencode(folder))] = h.read()
    return out


def key(records):
    return sorted((r["path"], tuple(r["outputs"]), r["status"], r["message"], r["samples"],
                   r["rate"]) for r in records)


def test_local_threads_match_the_command(tmp_path):
    tree = str(tmp_path / "in")
    make_tree(tree, 24, 0.5, 1)
    mine = str(tmp_path / "py")
    records = quenbar.batch.convert([tree], mine, to=("wav", "g722"), samplerate=16000,
                                    mono=True, jobs=4)
    command = str(tmp_path / "cmd")
    report = str(tmp_path / "report.json")
    r = subprocess.run([PROGRAM, "convert", "--out-dir", command, "--to", "wav,g722", "--rate",
                        "16000", "--mono", "--report", report, tree], capture_output=True)
    assert r.returncode == 1, r.stderr  # the damaged input
    with open(report, encoding="utf-8") as h:
        theirs = json.load(h)
    for rec in theirs:
        rec["outputs"] = [o.replace(command, mine, 1) for o in rec["outputs"]]
    assert key(records) == key(theirs)
    assert [r["status"] for r in records].count("failed") == 1
    assert [r["status"] for r in records].count("not audio") == 1
    assert files_of(mine) == files_of(command)
    # Again: all skipped; two inputs for one output refused before anything is written.
    again = quenbar.batch.convert(tree, mine, to="wav,g722", samplerate=16000, mono=True)
    assert sum(r["status"] == "skipped" for r in again) == 24
    os.makedirs(tmp_path / "b")
    with open(tmp_path / "b" / "notes.wav", "wb") as h:
        h.write(wave_bytes(8000, 1, [0] * 800))
    with pytest.raises(ValueError, match="more than one input"):
        quenbar.batch.convert([tree, str(tmp_path / "b")], str(tmp_path / "clash"))
    assert os.listdir(tmp_path / "clash") == []


def test_dask_cluster_with_a_worker_killed(tmp_path):
    distributed = pytest.importorskip(
        "distributed", reason="python3-distributed is not installed (scripts/setup installs it)")
    tree = str(tmp_path / "in")
    make_tree(tree, 60, 3.0, 2)
    local = str(tmp_path / "local")
    expected = quenbar.batch.convert([tree], local, to=("wav", "g722"), loudness=-23, jobs=3)
    out = str(tmp_path / "dask")
    with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        pids = [w.process.pid for w in cluster.workers.values()]
        assert len(pids) == 3
        killed = []

        def kill_one():
            # Once some outputs are complete: the others are under way or waiting.
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                done = sum(".partial-" not in f for _r, _d, fs in os.walk(out) for f in fs)
                if done >= 10:
                    os.kill(pids[0], signal.SIGKILL)
                    killed.append(pids[0])
                    return
                time.sleep(0.01)

        killer = threading.Thread(target=kill_one)
        killer.start()
        records = quenbar.batch.convert([tree], out, to=("wav", "g722"), loudness=-23,
                                        client=client)
        killer.join()
    assert killed, "the run ended before a worker could be killed"
    assert sorted(r["path"] for r in records) == sorted(r["path"] for r in expected)
    assert len({r["path"] for r in records}) == len(records) == 62
    by_path = {r["path"]: r["status"] for r in records}
    # An input whose task ran twice may have found its outputs complete: done or skipped.
    for r in expected:
        if r["status"] == "done":
            assert by_path[r["path"]] in ("done", "skipped"), r["path"]
        else:
            assert by_path[r["path"]] == r["status"], r["path"]
    assert not [n for n in files_of(out) if b".partial-" in n]
    assert files_of(out) == files_of(local)
