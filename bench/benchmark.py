#!/usr/bin/env python3
"""Side by side: a whole unattended preparation by vm7400init, the floor (the same byte
work done directly, bench/floor.cpp) and the usual tools (badblocks -w with one pattern,
mkfs.fat, mlabel), on drives of 306, 612 and 1023 cylinders of 8 heads with 512-byte
sectors; then the 1023x8 drive with 0, 10, 100, 1000 and 4000 defective tracks. In every
case the programs run in turn (ours, the floor, ...), several repetitions; each figure is
printed as min / median / max, and every ratio is taken pair by pair from the same
repetition. The reference is the floor with the same promise as the card (`committed`:
the pattern written one track a call, whole sectors in the page cache before the next);
the fastest floor without that promise is shown beside it. Then the same preparation
typed and given to --batch, in interleaved pairs. A straight line is fitted to the
cost against the tracks and against the defects, with each case's residual, so that a
super-linear term shows.

    benchmark.py UTILITY FLOOR [--repetitions N] [--dir DIR] [--no-tools] [--no-defects]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time

HEADS, SECTORS, SECTOR_BYTES = 8, 18, 512
SIZES = (306, 612, 1023)
DEFECT_CYLINDERS = 1023
DEFECT_COUNTS = (0, 10, 100, 1000, 4000)
FLOOR_WAYS = ("write", "map", "mixed", "reserved")
# Not a floor: the floor's work with the pattern committed one track a call, whole sectors
# in the page cache before the next, as the card's write commands commit theirs. Shown
# beside the floor so that the cost of that promise is told apart from the rest.
COMMITTED = "committed"


def measure(argv, stdin=None, env=None):
    """Wall seconds, CPU seconds and peak resident KiB of one command.

    GNU time runs the command: a process forked from this interpreter would count the
    interpreter's own pages in its peak, time's are few."""
    with tempfile.NamedTemporaryFile(mode="r") as report, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv,
                                   stdin=subprocess.PIPE if stdin is not None else None,
                                   stdout=null, stderr=null, env=env)
        if stdin is not None:
            process.stdin.write(stdin)
            process.stdin.close()
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"{argv[0]} ended with {os.waitstatus_to_exitcode(status)}")
        peak = int(report.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, peak


def remove(*paths):
    """The last run's files go before the clock starts: freeing their pages is not the
    next run's work."""
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def defect_options(count):
    """COUNT distinct defective tracks of the 1023x8 drive, the same ones every run: spread
    at random over cylinders 1 and up (cylinder 0 holds the parameter sector)."""
    tracks = random.Random(7400).sample(range(HEADS, DEFECT_CYLINDERS * HEADS), count)
    options = []
    for track in sorted(tracks):
        options += ["--defect", f"0:{track // HEADS}:{track % HEADS}"]
    return options


def ours(utility, directory, cylinders, defects=0):
    image = os.path.join(directory, "ours.img")
    remove(image, image + ".drive")
    # The answers that set the cylinder count, then Enter for every later question (the
    # format, the partitions' sizes and labels, up to three partitions) and "n" at the end.
    answers = b"\ny\n" + b"\n" * 8 + str(cylinders).encode() + b"\n" + b"\n" * 8 + b"n\n"
    return measure([utility, "--drive", f"0={image}", "--geometry", f"0={cylinders}x{HEADS}",
                    "--clock", "1984-03-03T14:35:42"] + defect_options(defects), stdin=answers)


def batch(utility, directory, cylinders):
    """The preparation ours() types, given as options: the rehearsal on a copy in memory
    first, then the run on the drive (the same image and description, byte for byte)."""
    image = os.path.join(directory, "batch.img")
    remove(image, image + ".drive")
    return measure([utility, "--batch", "--drive", f"0={image}", "--geometry",
                    f"0={cylinders}x{HEADS}", "--clock", "1984-03-03T14:35:42",
                    "--partitions", "0=:,:"])


def floor(program, directory, cylinders, way):
    image = os.path.join(directory, "floor.img")
    remove(image)
    return measure([program, "--way", way, image,
                    str(cylinders * HEADS * SECTORS * SECTOR_BYTES)])


def tools(directory, cylinders):
    image = os.path.join(directory, "tools.img")
    remove(image)
    with open(image, "wb") as out:
        out.truncate(cylinders * HEADS * SECTORS * SECTOR_BYTES)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    steps = [["badblocks", "-w", "-t", "0xb6d9", "-b", "4096", image],
             ["mkfs.fat", image],
             ["mlabel", "-i", image, "::DATA"]]
    wall = cpu = 0.0
    peak = 0
    for argv in steps:
        path = shutil.which(argv[0], path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        w, c, m = measure([path] + argv[1:], env=env)
        wall, cpu, peak = wall + w, cpu + c, max(peak, m)
    return wall, cpu, peak


def spread(values, scale=1.0, width=6, digits=3):
    """min/median/max of VALUES, each times SCALE."""
    low, mid, high = min(values), statistics.median(values), max(values)
    return "/".join(f"{v * scale:.{digits}f}" for v in (low, mid, high)).rjust(3 * width + 2)


def fit(xs, ys):
    """The least-squares line through (xs, ys): what is paid once, what each x costs, and
    each point's residual (measured less the line)."""
    mean_x, mean_y = statistics.mean(xs), statistics.mean(ys)
    slope = (sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) /
             sum((x - mean_x) ** 2 for x in xs))
    fixed = mean_y - slope * mean_x
    return fixed, slope, [y - (fixed + slope * x) for x, y in zip(xs, ys)]


def print_fit(what, unit, xs, ys):
    fixed, slope, residuals = fit(xs, ys)
    print(f"  {what}: {fixed * 1e3:.1f} ms once + {slope * 1e6:.2f} us {unit}; residuals "
          + ", ".join(f"{x}: {r * 1e3:+.1f} ms ({r / y * 100:+.0f}%)"
                      for x, y, r in zip(xs, ys, residuals)))


def best_floor_way(program, directory, repetitions):
    """The floor is only worth something at its fastest: the ways it can reach the
    file, in turn on the largest drive; the way with the lowest median wall time."""
    runs = {way: [] for way in FLOOR_WAYS}
    for _ in range(repetitions):
        for way in FLOOR_WAYS:
            runs[way].append(floor(program, directory, SIZES[-1], way)[0])
    print(f"floor ways on {SIZES[-1]}x{HEADS}, wall s min/median/max: " +
          "; ".join(f"{way} {spread(walls).strip()}" for way, walls in runs.items()))
    return min(FLOOR_WAYS, key=lambda way: statistics.median(runs[way]))


def sizes_table(args, directory, way):
    names = ("ours", "floor", COMMITTED) + (("tools",) if args.tools else ())
    print(f"\n{'drive':>8} {'what':>9} {'wall s min/med/max':>20} {'cpu s min/med/max':>20} "
          f"{'peak MiB':>9} {'us/track':>9} {'wall/committed':>17} {'cpu/committed':>17} "
          f"{'wall/fastest':>17} "
          + (f"{'ours/tools':>11}" if args.tools else ""))
    medians = []
    for cylinders in SIZES:
        runs = {name: [] for name in names}
        for _ in range(args.repetitions):
            runs["ours"].append(ours(args.utility, directory, cylinders))
            runs["floor"].append(floor(args.floor, directory, cylinders, way))
            runs[COMMITTED].append(floor(args.floor, directory, cylinders, COMMITTED))
            if args.tools:
                runs["tools"].append(tools(directory, cylinders))
        tracks = cylinders * HEADS
        pairs = [o[0] / f[0] for o, f in zip(runs["ours"], runs["floor"])]
        committed_pairs = [o[0] / c[0] for o, c in zip(runs["ours"], runs[COMMITTED])]
        committed_cpu = [o[1] / c[1] for o, c in zip(runs["ours"], runs[COMMITTED])]
        promise_pairs = [c[0] / f[0] for c, f in zip(runs[COMMITTED], runs["floor"])]
        for name in names:
            walls = [r[0] for r in runs[name]]
            cpus = [r[1] for r in runs[name]]
            peak = max(r[2] for r in runs[name])
            ratios = ""
            if name == "ours":
                ratios = (f"{spread(committed_pairs, width=5, digits=2)} "
                          f"{spread(committed_cpu, width=5, digits=2)} "
                          f"{spread(pairs, width=5, digits=2)}")
                if args.tools:
                    tool_walls = [r[0] for r in runs["tools"]]
                    ratios += f" {statistics.median(walls) / statistics.median(tool_walls):>11.2f}"
            elif name == COMMITTED:
                ratios = f"{'':>17} {'':>17} {spread(promise_pairs, width=5, digits=2)}"
            print(f"{cylinders:>5}x{HEADS:<2} {name:>9} {spread(walls)} {spread(cpus)} "
                  f"{peak / 1024:>9.1f} {statistics.median(walls) / tracks * 1e6:>9.1f} {ratios}")
        medians.append((tracks, statistics.median(r[0] for r in runs["ours"]),
                        statistics.median(r[1] for r in runs["ours"])))
    print("ours against the tracks, medians:")
    print_fit("wall", "a track", [m[0] for m in medians], [m[1] for m in medians])
    print_fit("cpu ", "a track", [m[0] for m in medians], [m[2] for m in medians])


def batch_table(args, directory):
    """The same preparation typed in the dialogue and given to --batch, in interleaved
    pairs on the largest drive; the batch's peak includes its rehearsal's copy of the
    drive, which it keeps on the heap."""
    cylinders = SIZES[-1]
    typed, given = [], []
    for _ in range(args.repetitions):
        typed.append(ours(args.utility, directory, cylinders))
        given.append(batch(args.utility, directory, cylinders))
    wall_pairs = [b[0] / t[0] for b, t in zip(given, typed)]
    cpu_pairs = [b[1] / t[1] for b, t in zip(given, typed)]
    print(f"\n{'drive':>8} {'what':>9} {'wall s min/med/max':>20} {'cpu s min/med/max':>20} "
          f"{'peak MiB':>9} {'wall/dialogue':>17} {'cpu/dialogue':>17}")
    for name, runs in (("dialogue", typed), ("batch", given)):
        ratios = ""
        if name == "batch":
            ratios = (f"{spread(wall_pairs, width=5, digits=2)} "
                      f"{spread(cpu_pairs, width=5, digits=2)}")
        print(f"{cylinders:>5}x{HEADS:<2} {name:>9} {spread([r[0] for r in runs])} "
              f"{spread([r[1] for r in runs])} {max(r[2] for r in runs) / 1024:>9.1f} {ratios}")


def defects_table(args, directory, way):
    print(f"\n{DEFECT_CYLINDERS}x{HEADS} with defective tracks (ours; the floor beside it in "
          f"every repetition):")
    print(f"{'defects':>8} {'wall s min/med/max':>20} {'cpu s min/med/max':>20} {'peak MiB':>9} "
          f"{'wall/none':>10} {'cpu/none':>9} {'ours/committed':>17}")
    medians = []
    for count in DEFECT_COUNTS:
        runs, floors = [], []
        for _ in range(args.repetitions):
            runs.append(ours(args.utility, directory, DEFECT_CYLINDERS, count))
            floors.append(floor(args.floor, directory, DEFECT_CYLINDERS, COMMITTED))
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        medians.append((count, wall, cpu))
        pairs = [o[0] / f[0] for o, f in zip(runs, floors)]
        print(f"{count:>8} {spread([r[0] for r in runs])} {spread([r[1] for r in runs])} "
              f"{max(r[2] for r in runs) / 1024:>9.1f} {wall / medians[0][1]:>10.2f} "
              f"{cpu / medians[0][2]:>9.2f} {spread(pairs, width=5, digits=2)}")
    print("ours against the defects, medians:")
    print_fit("wall", "a defect", [m[0] for m in medians], [m[1] for m in medians])
    print_fit("cpu ", "a defect", [m[0] for m in medians], [m[2] for m in medians])
    steps = [f"{a[0]}-{b[0]}: {(b[2] - a[2]) / (b[0] - a[0]) * 1e6:.0f} us"
             for a, b in zip(medians, medians[1:])]
    print("  cpu per defect between the cases: " + ", ".join(steps))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("utility")
    parser.add_argument("floor")
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--no-tools", dest="tools", action="store_false")
    parser.add_argument("--no-defects", dest="defects", action="store_false")
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="vm7400bench.", dir=args.dir)
    try:
        way = best_floor_way(args.floor, directory, args.repetitions)
        print(f"the floor below is the fastest way: {way}; {args.repetitions} repetitions a case")
        sizes_table(args, directory, way)
        batch_table(args, directory)
        if args.defects:
            defects_table(args, directory, way)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
