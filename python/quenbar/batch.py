# SPDX-License-Identifier: MIT OR Apache-2.0
"""Collections converted, on local threads or on a Dask cluster.

    >>> import quenbar.batch
    >>> records = quenbar.batch.convert(['corpus/'], 'out/', to=('wav',), samplerate=16000,
    ...                                 mono=True)

The rules are those of `quenbar convert --out-dir` (the same code): each input is a file, a
folder (walked recursively, files taken by their content) or '@LIST'; outputs mirror the inputs'
paths under out_dir with each format's extension; two inputs for one output are refused
(ValueError) before anything is converted; outputs not older than their input are skipped unless
force; every output is written to a temporary name and renamed when complete. Each record is a
dict as `--report` writes it: path, outputs, status ('done', 'skipped', 'not audio', 'failed'),
message, samples, rate, cpu_seconds (paths as str, bytes that are not UTF-8 as os.fsdecode gives
them).

With client=None the inputs are converted on `jobs` threads (0: one a processor), the GIL
released. With a dask.distributed.Client they are converted on its workers, in small groups of
inputs, with Dask's retries for a worker that is lost; out_dir must then be storage that the
workers share. A task that runs twice leaves one complete output: outputs are committed by
rename, and skipped once complete.

    python3 -m quenbar.batch --scheduler tcp://HOST:8786 --out-dir DIR [options] IN...
"""
import argparse
import concurrent.futures
import json
import os
import sys

from . import _quenbar

__all__ = ["convert"]

# Inputs a Dask task converts: one task an input costs the scheduler about a millisecond, which
# is not small against a clip of a few seconds (scripts/bench-batch measures it).
GROUP = 8


def _options(out_dir, to, samplerate, mono, highpass, loudness, force):
    if isinstance(to, str):
        to = (to,)
    return (os.fsencode(out_dir), ",".join(to), int(samplerate or 0), bool(mono),
            float(highpass or 0), None if loudness is None else float(loudness), bool(force))


def _convert_group(options, items):
    """Runs on a worker (or a local thread): the records of a group of inputs."""
    from quenbar import _quenbar as q  # the worker's own import
    return [json.loads(q.batch_item(*options, tuple(item))) for item in items]


def convert(inputs, out_dir, to=("wav",), samplerate=None, mono=False, highpass=None,
            loudness=None, jobs=0, force=False, client=None):
    """Converts `inputs` into out_dir; returns one record per input (see the module's text)."""
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    if samplerate is not None and not 1 <= int(samplerate) <= 768000:
        raise ValueError("samplerate must be from 1 to 768000 Hz")
    if highpass is not None and not 1 <= float(highpass) <= 384000:
        raise ValueError("highpass must be from 1 to 384000 Hz")
    if loudness is not None and not -70 <= float(loudness) <= 0:
        raise ValueError("loudness must be from -70 to 0 LUFS")
    options = _options(out_dir, to, samplerate, mono, highpass, loudness, force)
    items = _quenbar.batch_plan(*options, [os.fsencode(i) for i in inputs])
    if client is None:
        workers = jobs if jobs and jobs > 0 else (os.cpu_count() or 1)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            groups = pool.map(lambda item: _convert_group(options, [item]), items)
            return [record for group in groups for record in group]
    groups = [items[i:i + GROUP] for i in range(0, len(items), GROUP)]
    futures = client.map(_convert_group, [options] * len(groups), groups, retries=3,
                         pure=False)
    records = [record for group in client.gather(futures) for record in group]
    # A worker lost during the run may have left a temporary file beside an output that another
    # worker then completed: once every task has ended, none is still being written.
    for folder in sorted({os.path.dirname(os.fsencode(o)) for r in records for o in r["outputs"]}):
        _quenbar.batch_sweep(folder)
    return records


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m quenbar.batch",
        description="Converts a collection on a Dask cluster, as quenbar convert --out-dir does "
                    "on one machine.")
    parser.add_argument("--scheduler", help="the Dask scheduler's address (tcp://HOST:8786); "
                        "without it, local threads")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--to", default="wav")
    parser.add_argument("--rate", type=int)
    parser.add_argument("--mono", action="store_true")
    parser.add_argument("--highpass", type=float)
    parser.add_argument("--loudness", type=float)
    parser.add_argument("--jobs", type=int, default=0)
    parser.add_argument("--force", action="store_true")
    parser.add_argument("--report")
    parser.add_argument("inputs", nargs="+")
    args = parser.parse_args(argv)
    client = None
    if args.scheduler:
        from dask.distributed import Client
        client = Client(args.scheduler)
    try:
        records = convert([os.fsencode(i) for i in args.inputs], args.out_dir,
                          to=args.to.split(","), samplerate=args.rate, mono=args.mono,
                          highpass=args.highpass, loudness=args.loudness, jobs=args.jobs,
                          force=args.force, client=client)
    except ValueError as e:
        print("quenbar.batch: %s" % e, file=sys.stderr)
        return 2
    finally:
        if client is not None:
            client.close()
    if args.report:
        with open(args.report, "w", encoding="utf-8", errors="surrogateescape") as f:
            json.dump(records, f, indent=0)
    counts = {}
    seconds = 0.0
    for r in records:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
        if r["status"] == "done" and r["rate"]:
            seconds += r["samples"] / r["rate"]
        if r["status"] == "failed":
            print("quenbar.batch: %s: %s" % (r["path"], r["message"]), file=sys.stderr)
    print("%d done, %d skipped, %d not audio, %d failed; %.3f hours of audio" % (
        counts.get("done", 0), counts.get("skipped", 0), counts.get("not audio", 0),
        counts.get("failed", 0), seconds / 3600))
    return 1 if counts.get("failed") else 0


if __name__ == "__main__":
    sys.exit(main())
