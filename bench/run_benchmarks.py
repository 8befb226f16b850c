#!/usr/bin/env python3
"""Whole-run benchmark: times the converter against the pure I/O floor.

For textures of 64^2 to 8192^2 random pixels it alternates, several times,
a conversion with the floor for the same sizes: reading the texture with
`cat` to /dev/null, then writing an output-sized file with `cat`. It reports
the medians and the median of the paired ratios; at 256^2 it compares the
conversion with the same executable printing its usage line; at 4096^2 it
measures the peak memory (/usr/bin/time -v) and the instructions per pixel
(valgrind --tool=callgrind). The plot goes to docs/performance.svg.

    cmake --workflow --preset test      # or any release build of build/orvantis
    bench/run_benchmarks.py [--reps 21] [--exe build/orvantis] [--sides 4096] [--quick]
"""

import argparse
import os
import pathlib
import platform
import re
import shutil
import statistics
import struct
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIDES = [64, 256, 1024, 4096, 8192]


def make_texture(path, side):
    pixels = side * side
    sizes = [pixels, pixels // 4, pixels // 16, pixels // 64]
    offsets = [100 + sum(sizes[:i]) for i in range(4)]
    header = struct.pack("<32sII4I32sIII", b"bench", side, side, *offsets, b"", 0, 0, 0)
    with open(path, "wb") as f:
        f.write(header)
        f.write(os.urandom(sum(sizes)))


def run(args, cwd, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    subprocess.run(args, cwd=cwd, stdout=stdout, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def floor(work, texture, sized):
    start = time.perf_counter()
    subprocess.run(["cat", texture], stdout=subprocess.DEVNULL)
    with open(work / "floor.out", "wb") as out:
        subprocess.run(["cat", sized], stdout=out)
    return time.perf_counter() - start


def paired(first, second, reps):
    """Alternates the two commands; returns both time lists."""
    a, b = [], []
    first(), second()  # warm the page cache and the binaries
    for _ in range(reps):
        a.append(first())
        b.append(second())
    return a, b


def peak_rss_kib(exe, work, texture):
    result = subprocess.run(["/usr/bin/time", "-v", exe, texture, "out.tga"], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))


def instructions(exe, work, texture):
    out = work / "callgrind.out"
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % out,
                             exe, texture, "out.tga"], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    total = int(re.search(r"Collected : (\d+)", result.stderr).group(1))
    top = subprocess.run(["callgrind_annotate", str(out)], capture_output=True, text=True).stdout
    return total, top


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    fs = subprocess.run(["df", "-T", str(ROOT)], capture_output=True, text=True).stdout
    fs_type = fs.splitlines()[-1].split()[1]
    return "%s, %d cores, %.0f GiB, Linux %s, %s" % (cpu, os.cpu_count(), mem, platform.release(),
                                                     fs_type)


def plot(rows, work):
    """Time against pixels, log-log, as docs/performance.svg and .png."""
    data = work / "plot.dat"
    with open(data, "w") as f:
        for side, conv, flo in rows:
            f.write("%d %.6f %.6f\n" % (side * side, conv * 1000, flo * 1000))
    slope = rows[-1][1] * 1000 / (rows[-1][0] ** 2)
    outputs = []
    for terminal, suffix in (("svg size 720,480 dynamic background rgb 'white'", "svg"),
                             ("pngcairo size 720,480", "png")):
        out = ROOT / "docs" / ("performance." + suffix)
        script = """
set terminal %s font 'sans,12'
set output '%s'
set logscale xy
set xlabel 'pixels'
set ylabel 'median wall time (ms)'
set key top left
set grid
set yrange [1:*]
plot '%s' using 1:2 with linespoints lw 2 title 'orvantis', \\
     '%s' using 1:3 with linespoints lw 2 title 'I/O floor (cat in, cat out)', \\
     '%s' using 1:($1*%g) with lines dt 2 title 'linear in pixels'
""" % (terminal, out, data, data, data, slope)
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        outputs.append(str(out))
    return " ".join(outputs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=21)
    parser.add_argument("--exe", default=str(ROOT / "build" / "orvantis"))
    parser.add_argument("--sides", type=int, nargs="+", default=SIDES)
    parser.add_argument("--quick", action="store_true",
                        help="only the timings: no usage-line run, memory, callgrind or plot")
    options = parser.parse_args()
    exe = os.path.abspath(options.exe)
    work = ROOT / "build" / "bench-run"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    shutil.copy(ROOT / "examples" / "q2.pal", work / "q2.pal")

    print("machine:", machine())
    print()
    print("| size | pixels | orvantis (ms) | I/O floor (ms) | median ratio |")
    print("|---|---|---|---|---|")
    rows = []
    textures = {}
    for side in options.sides:
        texture = work / ("t%d.wal" % side)
        make_texture(texture, side)
        textures[side] = texture
        sized = work / ("sized%d.bin" % side)
        with open(sized, "wb") as f:
            f.write(os.urandom(18 + 3 * side * side))
        # Small runs are short and noisy but cheap: take more of them.
        reps = options.reps * 5 if side <= 1024 else options.reps
        conv, flo = paired(lambda: run([exe, texture, "out.tga"], work),
                           lambda: floor(work, texture, sized), reps)
        ratio = statistics.median(c / f for c, f in zip(conv, flo))
        rows.append((side, statistics.median(conv), statistics.median(flo)))
        print("| %d × %d | %d | %.2f | %.2f | %.2f |" % (side, side, side * side,
                                                       rows[-1][1] * 1000, rows[-1][2] * 1000,
                                                       ratio))
        (work / ("sized%d.bin" % side)).unlink()

    if options.quick:
        shutil.rmtree(work, ignore_errors=True)
        return
    conv, usage = paired(lambda: run([exe, textures[256], "out.tga"], work),
                         lambda: run([exe], work), options.reps * 10)
    print()
    print("256 × 256 against the usage line: %.2f ms / %.2f ms, median ratio %.2f" % (
        statistics.median(conv) * 1000, statistics.median(usage) * 1000,
        statistics.median(c / u for c, u in zip(conv, usage))))

    pixels = 4096 * 4096
    rss = peak_rss_kib(exe, work, textures[4096])
    limit = (3 * pixels + 4 * 2**20) // 1024
    print("4096 × 4096 peak memory: %d KiB (target %d KiB: 3 bytes a pixel plus 4 MiB)" % (
        rss, limit))
    total, top = instructions(exe, work, textures[4096])
    print("4096 × 4096 instructions: %d, %.2f per pixel" % (total, total / pixels))
    print()
    print("callgrind, the functions that cost most:")
    lines = top.splitlines()
    start = next(i for i, line in enumerate(lines) if "file:function" in line)
    print("\n".join(lines[start - 1:start + 10]))
    print()
    print("plot:", plot(rows, work))
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
