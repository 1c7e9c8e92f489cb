#!/usr/bin/env python3
"""Whether two builds of vm7400init make the same things: the benchmark's preparations (the
dialogue on 306x8, 612x8 and 1023x8, the 1023x8 drive with 100 defective tracks, the batch
on 1023x8), and beside them a drive of 256-byte sectors, defects whose reads or writes fail
or come back corrupted, two units in one batch and a batch over a prepared drive. Each case
runs once with each build on a fresh directory; the image, the description, the trace, the
screen, the standard output and error, the JSON report and the exit status of the two runs
are compared by md5. Meant for a change that should only make the program faster.

    same_outputs.py OLD_VM7400INIT NEW_VM7400INIT [--keep DIR]

Exit status 0 when every case agrees, 1 otherwise (the cases that differ are named).
"""
import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

HEADS = 8
CLOCK = ["--clock", "1984-03-03T14:35:42"]


def dialogue_answers(cylinders):
    """The benchmark's answers: the cylinder count in the parameter form, Enter for every
    later question, "n" at the end."""
    return b"\ny\n" + b"\n" * 8 + str(cylinders).encode() + b"\n" + b"\n" * 8 + b"n\n"


def defects(count, cylinders=1023, kinds=("",)):
    """COUNT distinct defective tracks, the same ones as the benchmark's (cylinder 0 holds
    the parameter sector); each given the next of KINDS in turn."""
    tracks = random.Random(7400).sample(range(HEADS, cylinders * HEADS), count)
    options = []
    for i, track in enumerate(sorted(tracks)):
        kind = kinds[i % len(kinds)]
        options += ["--defect", f"0:{track // HEADS}:{track % HEADS}" + (f":{kind}" if kind else "")]
    return options


def cases():
    """(name, [(arguments after the program with {dir} for the run's directory, stdin)])."""
    unit0 = ["--drive", "0={dir}/d.img"]
    trace = ["--trace", "{dir}/trace"]
    batch = ["--batch", "--json", "--screen", "{dir}/screen"]
    out = []
    for cylinders in (306, 612, 1023):
        out.append((f"dialogue {cylinders}x8", [
            (unit0 + ["--geometry", f"0={cylinders}x{HEADS}"] + CLOCK + trace,
             dialogue_answers(cylinders))]))
    out.append(("dialogue 1023x8, 100 defects", [
        (unit0 + ["--geometry", "0=1023x8"] + CLOCK + trace + defects(100),
         dialogue_answers(1023))]))
    out.append(("dialogue 1023x8, failing and corrupt reads and writes", [
        (unit0 + ["--geometry", "0=1023x8"] + CLOCK + trace +
         defects(40, kinds=("", "read", "write")), dialogue_answers(1023))]))
    out.append(("batch 1023x8", [
        (unit0 + ["--geometry", "0=1023x8"] + CLOCK + trace + batch +
         ["--partitions", "0=:,:"], None)]))
    out.append(("batch 1023x8 of 256-byte sectors", [
        (unit0 + ["--geometry", "0=1023x8", "--sector-size", "0=256"] + CLOCK + trace + batch +
         ["--partitions", "0=:,:"], None)]))
    out.append(("batch of two units, 10 defects", [
        (["--drive", "0={dir}/d.img", "--drive", "1={dir}/e.img", "--geometry", "0=612x8",
          "--geometry", "1=306x4"] + CLOCK + trace + batch +
         ["--partitions", "0=:,:", "--one-partition", "1=DATA"] + defects(10, 612), None)]))
    out.append(("batch over a prepared drive", [
        (unit0 + ["--geometry", "0=612x8"] + CLOCK + batch + ["--partitions", "0=:,:"], None),
        (unit0 + CLOCK + trace + batch + ["--force", "--one-partition", "0=AGAIN"], None)]))
    return out


def md5(path):
    if not os.path.exists(path):
        return "missing"
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def run_case(program, steps, directory):
    """md5 of everything the case's runs leave, by name."""
    found = {}
    for number, (arguments, stdin) in enumerate(steps):
        argv = [program] + [a.replace("{dir}", directory) for a in arguments]
        done = subprocess.run(argv, input=stdin if stdin is not None else b"",
                              capture_output=True, cwd=directory)
        # The directory's name is in some messages: the two runs use different ones.
        found[f"run {number} stdout"] = hashlib.md5(
            done.stdout.replace(directory.encode(), b"DIR")).hexdigest()
        found[f"run {number} stderr"] = hashlib.md5(
            done.stderr.replace(directory.encode(), b"DIR")).hexdigest()
        found[f"run {number} status"] = str(done.returncode)
        for name in sorted(os.listdir(directory)):
            found[f"run {number} {name}"] = md5(os.path.join(directory, name))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--keep", default=None, help="leave the runs' files under this directory")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="vm7400same.", dir=args.keep)
    differ = []
    try:
        for index, (name, steps) in enumerate(cases()):
            results = []
            for side, program in (("old", args.old), ("new", args.new)):
                directory = os.path.join(root, f"{index}-{side}")
                os.mkdir(directory)
                results.append(run_case(os.path.abspath(program), steps, directory))
            old, new = results
            keys = sorted(set(old) | set(new))
            bad = [k for k in keys if old.get(k) != new.get(k)]
            print(f"{'same' if not bad else 'DIFFERENT'}: {name} ({len(keys)} outputs)")
            for k in bad:
                print(f"    {k}: {old.get(k)} / {new.get(k)}")
            if bad:
                differ.append(name)
    finally:
        if args.keep is None:
            shutil.rmtree(root, ignore_errors=True)
    if differ:
        print(f"{len(differ)} case(s) differ: " + "; ".join(differ))
        return 1
    print("every case the same")
    return 0


if __name__ == "__main__":
    sys.exit(main())
