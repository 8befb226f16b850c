#!/usr/bin/env python3
"""Whole-process benchmarks of the converter, printed as markdown tables.

Every comparison is a paired one: the converter and a reference command
run in turn, A B then B A, after a warm-up of each, and the figure quoted is
the median of the per-pair ratios with their quartiles and min-max. The
machine may be shared and noisy; a ratio taken pair by pair holds when its
speed drifts, an absolute time does not.

What it measures, each case over an existing output (as re-running a batch
does) and to a new name (the output of the run before removed, untimed):

- sizes 64^2 to 8192^2, and a few pairs at 16384^2 over an existing output,
  against a floor that is one process, as the converter is, both started
  directly. Up to 256^2, where starting the process is most of the time,
  the floor is bench/bare_conversion.cpp: a conversion with no checks that
  writes the same bytes. From 1024^2 it is bench/io_floor.cpp, which reads
  the texture to its end and writes a file of the output's size. Both are
  compiled here ($CXX, or c++) and linked as the converter is. Over an
  existing output each floor writes a new file, forces it to the disk and
  renames it over its previous one; to a new name it creates the file;
- 64^2 and 256^2 against `cp` of a file the size of the output, to a new
  name and over an existing file (both started directly, no shell);
- peak memory (maximum resident set, from /usr/bin/time -v) at 4096^2, at 8192^2 and
  for a 110-byte texture whose header claims 65535 x 21845 (a 4.3 GB sparse
  output, deleted after);
- a batch of small textures (64^2 and 128^2 mixed, in a directory tree)
  through `find -print0 | xargs -0 -P "$(nproc)"`, in files per second,
  beside `cp` of same-sized files through the same find | xargs, to new
  names and over the outputs of the run before;
- callgrind instructions per pixel at 4096^2, whole process (valgrind has no
  AVX-512, so under it the converter uses its portable table kernel);
- a perf profile of ten conversions at 4096^2, if perf is installed;
- the plot, docs/performance.svg and docs/performance.png (gnuplot).

The textures are made here: random indices from a fixed seed. Everything
happens in build/bench-run/, or DIR/bench-run/ with --dir (removed
afterwards); tables go to stdout, progress to stderr.

    cmake --preset default && cmake --build build --target orvantis
    bench/run_benchmarks.py > build/bench-report.md

Needs Python 3.9 or later, a C++20 compiler and the usual system tools (sh,
cat, cp, find, xargs, nproc, findmnt); GNU time, valgrind, perf and gnuplot
only for their sections, which are skipped with a note when the tool is
missing.
"""

import argparse
import filecmp
import os
import pathlib
import platform
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
import wal_fixture  # noqa: E402

SIDES = [64, 256, 1024, 2048, 4096, 8192]
SMALL_SIDES = [64, 256]
BIG_SIDE = 16384
SEED = 20261221
HEADER = 100
HOSTILE = (65535, 21845)
MIB = 1 << 20


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- fixtures

def random_bytes(rng, count, out):
    """Writes count seeded random bytes to the open file, 16 MiB at a time."""
    while count > 0:
        n = min(count, 16 * MIB)
        out.write(rng.randbytes(n))
        count -= n


def write_texture(path, width, height, rng, supplied=None):
    """A texture with all four mip levels; `supplied` cuts the file short after
    that many bytes of the full-size image (the mips then are not there)."""
    sizes = [(width >> i) * (height >> i) for i in range(4)]
    offsets = [HEADER + sum(sizes[:i]) for i in range(4)]
    header = wal_fixture.header(width, height, offsets, name=b"bench")
    with open(path, "wb") as f:
        f.write(header)
        random_bytes(rng, sum(sizes) if supplied is None else supplied, f)


def texture_at(work, side, rng):
    """The square texture of this side in work, made the first time."""
    texture = work / ("t%d.wal" % side)
    if not texture.exists():
        write_texture(texture, side, side, rng)
    return texture


def write_sized(path, size, rng):
    with open(path, "wb") as f:
        random_bytes(rng, size, f)


def output_size(width, height):
    return 18 + 3 * width * height


# ---------------------------------------------------------------- timing

def timer(args, cwd, expect=None, before=None):
    """A function that runs args once and returns its wall time in seconds.
    `expect` is (path, size): the first run checks that the output is there.
    `before` runs untimed ahead of each run, such as removing the output of
    the run before so that each writes to a new name."""
    checked = [expect is None]

    def run():
        if before is not None:
            before()
        start = time.perf_counter()
        result = subprocess.run(args, cwd=cwd, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            raise SystemExit("failed with status %d: %s" % (result.returncode, " ".join(
                map(str, args))))
        if not checked[0]:
            path, size = expect
            actual = os.stat(path).st_size
            if actual != size:
                raise SystemExit("%s is %d bytes, not %d" % (path, actual, size))
            checked[0] = True
        return elapsed
    return run


def sh(script, cwd, expect=None, before=None):
    return timer(["sh", "-c", script], cwd, expect, before)


def removing(*paths):
    """A `before` step that removes the files, so that the run makes them anew."""
    def remove():
        for path in paths:
            path.unlink(missing_ok=True)
    return remove


def program_flags(exe):
    """The compiler's flags that build a helper as the program is built and
    linked (CMake's Release, hardened, the runtime linked as in `exe`), so
    that it starts as fast as the program does."""
    flags = ["-std=c++20", "-O3", "-DNDEBUG", "-fstack-protector-strong",
             "-D_FORTIFY_SOURCE=2", "-fPIE", "-Wl,-z,relro,-z,now"]
    ldd = subprocess.run(["ldd", exe], capture_output=True, text=True).stdout
    if "libc.so" not in ldd:
        return flags + ["-static-pie"]
    flags.append("-pie")
    if "libstdc++" not in ldd:
        flags += ["-static-libstdc++", "-static-libgcc"]
    return flags


def build_helper(name, exe, work):
    """Compiles bench/<name>.cpp into work, as the program is linked; returns
    its path."""
    helper = work / name
    compiler = os.environ.get("CXX", "c++")
    result = subprocess.run([compiler, *program_flags(exe), "-o", str(helper),
                             str(ROOT / "bench" / (name + ".cpp"))],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit("cannot build bench/%s.cpp with %s:\n%s" % (name, compiler,
                                                                      result.stderr))
    return helper


def paired(first, second, pairs, warmup=1):
    """Runs the two in turn, A B then B A, after `warmup` runs of each."""
    for _ in range(warmup):
        first()
        second()
    a, b = [], []
    for i in range(pairs):
        if i % 2 == 0:
            a.append(first())
            b.append(second())
        else:
            b.append(second())
            a.append(first())
    return a, b


def spread(values):
    """median, first quartile, third quartile, min, max."""
    values = sorted(values)
    if len(values) >= 2:
        q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    else:
        q1 = q3 = values[0]
    return statistics.median(values), q1, q3, values[0], values[-1]


def ratios(a, b):
    return [x / y for x, y in zip(a, b)]


def fmt_ms(values):
    m, q1, q3, _, _ = spread(values)
    return "%s (%s–%s)" % (ms(m), ms(q1), ms(q3))


def ms(seconds):
    value = seconds * 1000
    return "%.3f" % value if value < 10 else "%.1f" % value if value >= 100 else "%.2f" % value


def fmt_ratio(values):
    m, q1, q3, lo, hi = spread(values)
    return "**%.2f**" % m, "%.2f–%.2f" % (q1, q3), "%.2f–%.2f" % (lo, hi)


def thousands(n):
    return "{:,}".format(n)


def print_table(title, intro, header, rows, notes=()):
    """Prints one part of the report, as markdown: its heading (none if
    title is empty), the paragraph before the table, the table of header
    and rows (sequences of cells), then each note as a paragraph. Every
    table of the report goes through here."""
    if title:
        print("### " + title)
        print()
    if intro:
        print(intro)
        print()
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(str(cell) for cell in row) + " |")
    print()
    for note in notes:
        print(note)
        print()


# ---------------------------------------------------------------- machine

def machine_lines(exe, work):
    lines = []
    lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    fields = dict(re.findall(r"^([^:\n]+):\s*(.*)$", lscpu, re.M))
    cpu = "%s, %s CPUs (%s thread a core)" % (fields.get("Model name", "?"),
                                              fields.get("CPU(s)", "?"),
                                              fields.get("Thread(s) per core", "?"))
    if "Hypervisor vendor" in fields:
        cpu += ", virtual machine (%s)" % fields["Hypervisor vendor"]
    lines.append(("CPU", cpu))
    lines.append(("caches", "L1d %s, L2 %s, L3 %s" % (fields.get("L1d cache", "?"),
                                                     fields.get("L2 cache", "?"),
                                                     fields.get("L3 cache", "?"))))
    flags = fields.get("Flags", "").split()
    lines.append(("AVX-512 VBMI", "yes" if "avx512vbmi" in flags else "no"))
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    lines.append(("memory", "%.1f GiB" % mem))
    lines.append(("kernel", "Linux %s" % platform.release()))
    df = subprocess.run(["df", "-T", str(work)], capture_output=True,
                        text=True).stdout.splitlines()[-1].split()
    mount = subprocess.run(["findmnt", "-n", "-o", "OPTIONS", "-T", str(work)],
                           capture_output=True, text=True).stdout.strip()
    lines.append(("file system of the work", "%s on %s%s" % (
        df[1], df[0], ", mounted " + mount if mount else "")))
    try:
        thp = pathlib.Path("/sys/kernel/mm/transparent_hugepage/enabled").read_text().strip()
        lines.append(("transparent huge pages", thp))
    except OSError:
        pass
    ldd = subprocess.run(["ldd", exe], capture_output=True, text=True)
    libs = re.findall(r"^\s*(\S+\.so[.\d]*)", ldd.stdout, re.M)
    libs = [l for l in libs if not l.startswith(("linux-vdso", "/"))]
    lines.append(("executable", "%s, %s bytes, %s" % (
        os.path.relpath(exe, ROOT) if exe.startswith(str(ROOT)) else exe,
        thousands(os.stat(exe).st_size),
        "links " + ", ".join(libs) if libs else "statically linked")))
    git = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"],
                         capture_output=True, text=True).stdout.strip()
    if git:
        lines.append(("source tree at the run", "commit %s" % git))
    lines.append(("date", time.strftime("%Y-%m-%d %H:%M %Z")))
    return lines


# ---------------------------------------------------------------- sections

# Up to this side the floor is the bare conversion; above it, the I/O floor.
BARE_UP_TO = 256


def floor_row(side, floor, pairs, a, b):
    return ("%d²" % side, thousands(side * side), floor, pairs, fmt_ms(a), fmt_ms(b),
            "%.2f" % (statistics.median(a) * 1e9 / (side * side)), *fmt_ratio(ratios(a, b)))


FLOOR_HEADER = ("size", "pixels", "floor", "pairs", "orvantis (ms)", "floor (ms)",
                "orvantis ns a pixel", "ratio", "quartiles", "min–max")


def floor_section(exe, helpers, work, sides, options, rng):
    """Times a replacement and a new name against their floors, each one
    process started directly like the converter: up to BARE_UP_TO the bare
    conversion, above it the I/O floor. Returns two {side: (conv, floor,
    ratios)}."""
    replaced, named = {}, {}
    rows_replaced, rows_named = [], []
    for side in sides:
        pairs = options.pairs_big if side == BIG_SIDE else (
            options.reps * 5 if side <= 1024 else options.reps)
        if pairs <= 0:
            continue
        texture = texture_at(work, side, rng)
        size = output_size(side, side)
        bare = side <= BARE_UP_TO
        sized = work / ("sized%d.bin" % side)
        if not bare:
            write_sized(sized, size, rng)

        def floor_args(replace, target):
            flag = ["--replace"] if replace else []
            if bare:
                return [str(helpers["bare_conversion"]), *flag, texture.name, target]
            return [str(helpers["io_floor"]), *flag, texture.name, sized.name, target]
        floor = "bare conversion" if bare else "I/O"

        out, floor_out = work / "out.tga", work / "floor.out"
        new, floor_new = work / "new.tga", work / "floor-new.out"
        log("replacement: %d² (%d pairs)" % (side, pairs))
        conv = timer([exe, texture.name, out.name], work, (out, size))
        flo = timer(floor_args(True, floor_out.name), work, (floor_out, size))
        a, b = paired(conv, flo, pairs)
        if bare and not filecmp.cmp(out, floor_out, shallow=False):
            raise SystemExit("the bare conversion writes another image at %d²" % side)
        replaced[side] = (a, b, ratios(a, b))
        rows_replaced.append(floor_row(side, floor, pairs, a, b))

        if side != BIG_SIDE:
            log("new name: %d² (%d pairs)" % (side, pairs))
            conv = timer([exe, texture.name, new.name], work, (new, size), removing(new))
            flo = timer(floor_args(False, floor_new.name), work, (floor_new, size),
                        removing(floor_new))
            a, b = paired(conv, flo, pairs)
            named[side] = (a, b, ratios(a, b))
            rows_named.append(floor_row(side, floor, pairs, a, b))

        for name in (sized, out, floor_out, new, floor_new):
            name.unlink(missing_ok=True)
        if side not in (4096, 8192):
            texture.unlink()
    floors = ("Both sides are one process, started directly. The floor up to %d² is the "
              "bare conversion (bench/bare_conversion.cpp, built and linked here as the "
              "converter is): it reads the texture and q2.pal, expands the indices through a "
              "table and writes the image, the same bytes, with none of the converter's "
              "checks. Above %d² it is the I/O floor (bench/io_floor.cpp): it reads the "
              "texture to its end and writes a file of the image's size. " % (
                  BARE_UP_TO, BARE_UP_TO))
    units = " Milliseconds: median (quartiles). Ratio: orvantis / floor, pair by pair."
    print_table(
        "A replacement against its floor",
        "Each run over the output of the run before. " + floors + "Each floor writes a "
        "new file beside its previous output, forces it to the disk (`fdatasync`) and "
        "renames it over it." + units, FLOOR_HEADER, rows_replaced)
    print_table(
        "A new name against its floor",
        "Each run to a name that does not exist (the output of the run before removed, "
        "untimed). " + floors + "Each floor creates its output, with no sync." + units,
        FLOOR_HEADER, rows_named)
    return replaced, named


def against_section(exe, other, work, options, rng):
    """Times the converter against another build of it, at 4096² and 8192²
    unless other sizes are asked for, pair by pair, and checks that both
    write the same bytes."""
    table = []
    for side in options.against_sides:
        pairs = options.reps * 5 if side <= 1024 else options.reps
        log("against %s: %d² (%d pairs)" % (other, side, pairs))
        texture = texture_at(work, side, rng)
        size = output_size(side, side)
        out, other_out = work / "out.tga", work / "other.tga"
        mine = timer([exe, texture.name, out.name], work, (out, size))
        theirs = timer([other, texture.name, other_out.name], work, (other_out, size))
        a, b = paired(mine, theirs, pairs)
        if not filecmp.cmp(out, other_out, shallow=False):
            raise SystemExit("the two builds write different images at %d²" % side)
        table.append(("%d²" % side, pairs, fmt_ms(a), fmt_ms(b), *fmt_ratio(ratios(a, b))))
        out.unlink()
        other_out.unlink()
    print_table(
        "Against another build",
        "`%s` against `%s`, both started directly, over an existing output each, the same "
        "image bytes." % (os.path.relpath(exe, ROOT), os.path.relpath(other, ROOT)),
        ("size", "pairs", "this build (ms)", "other build (ms)", "ratio", "quartiles",
         "min–max"), table)


def cp_section(exe, work, options, rng):
    """Small images against cp, to a new name and over an existing file;
    returns {side: (conv, cp, ratios)} for the new name."""
    results = {}
    table = []
    for side in SMALL_SIDES:
        pairs = options.reps * 10
        texture = work / ("c%d.wal" % side)
        write_texture(texture, side, side, rng)
        sized = work / ("csized%d.bin" % side)
        write_sized(sized, output_size(side, side), rng)
        size = output_size(side, side)
        for case in ("new name", "over an existing file"):
            log("cp, %s: %d² (%d pairs)" % (case, side, pairs))
            out, copied = work / "out.tga", work / "cp.out"
            before = removing(out, copied) if case == "new name" else None
            conv = timer([exe, texture.name, "out.tga"], work, (out, size), before)
            cp = timer(["cp", sized.name, "cp.out"], work, (copied, size), before)
            a, b = paired(conv, cp, pairs, warmup=3)
            if case == "new name":
                results[side] = (a, b, ratios(a, b))
            table.append(("%d²" % side, case, pairs, fmt_ms(a), fmt_ms(b),
                          *fmt_ratio(ratios(a, b))))
            out.unlink(missing_ok=True)
            copied.unlink(missing_ok=True)
        texture.unlink()
        sized.unlink()
    print_table(
        "Small images against cp",
        "Both started directly (no shell), each to a new name (the output of the run "
        "before removed, untimed) or over its previous output. Over an existing file the "
        "converter forces its image to the disk and `cp` does not.",
        ("size", "output", "pairs", "orvantis (ms)", "cp (ms)", "ratio", "quartiles",
         "min–max"), table)
    return results


def peak_kib(args, cwd):
    """Runs args once under GNU time; returns (maximum resident set in KiB, wall
    seconds). Not os.wait4 on a child of this script: a child forked from
    Python starts with Python's own resident set as its maximum, which exec
    keeps; GNU time forks the converter from a small process."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-v"] + args, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit("failed with status %d: %s" % (result.returncode, " ".join(args)))
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                         result.stderr).group(1)), elapsed


def memory_section(exe, work, options, rng):
    if not os.access("/usr/bin/time", os.X_OK):
        print("(peak memory skipped: GNU time, /usr/bin/time, is not installed)\n")
        return None
    log("memory")
    results = {}
    rows = []
    runs = options.memory_runs
    for side in (4096, 8192):
        texture = texture_at(work, side, rng)
        peaks = [peak_kib([exe, texture.name, "out.tga"], work)[0] for _ in range(runs)]
        bound = (side * side + 4 * MIB) // 1024
        results[side] = (peaks, bound)
        rows.append(("%d²" % side, runs, thousands(max(peaks)),
                     "%s–%s" % (thousands(min(peaks)), thousands(max(peaks))),
                     "%s (1 byte a pixel + 4 MiB)" % thousands(bound)))
        (work / "out.tga").unlink()
    width, height = HOSTILE
    hostile = work / "hostile.wal"
    write_texture(hostile, width, height, rng, supplied=10)
    assert hostile.stat().st_size == 110
    peaks, times = [], []
    for _ in range(runs):
        peak, elapsed = peak_kib([exe, hostile.name, "hostile.tga"], work)
        peaks.append(peak)
        times.append(elapsed)
        out = (work / "hostile.tga").stat()
        if out.st_size != output_size(width, height):
            raise SystemExit("hostile.tga is %d bytes" % out.st_size)
        allocated = out.st_blocks * 512
        (work / "hostile.tga").unlink()
    bound = 8 * 1024
    results["hostile"] = (peaks, bound, times, allocated)
    rows.append(("110-byte texture claiming %d × %d" % (width, height), runs,
                 thousands(max(peaks)), "%s–%s" % (thousands(min(peaks)), thousands(max(peaks))),
                 "%s (8 MiB)" % thousands(bound)))
    m, _, _, lo, hi = spread(times)
    print_table(
        "Peak memory", "Maximum resident set of the whole process (`/usr/bin/time -v`), in KiB.",
        ("texture", "runs", "peak (KiB), largest", "min–max", "bound (KiB)"), rows,
        ["The hostile texture's output is %s bytes, of which %s are allocated on disk; "
         "a run takes %s ms (median of %d; min–max %s–%s)." % (
             thousands(output_size(width, height)), thousands(allocated), ms(m), runs,
             ms(lo), ms(hi))])
    return results


def batch_section(exe, work, options, rng):
    """Returns {case: (conv, cp, ratios)}, case "new" or "existing", and
    "files": the number of textures."""
    files = options.batch_files
    tree = work / "batch"
    sides = []
    textures = []
    for i in range(files):
        side = rng.choice((64, 128))
        sides.append(side)
        folder = tree / ("d%02d" % (i % 20)) / ("e%d" % (i % 3))
        folder.mkdir(parents=True, exist_ok=True)
        texture = folder / ("t%04d.wal" % i)
        write_texture(texture, side, side, rng)
        write_sized(pathlib.Path(str(texture) + ".ref"), output_size(side, side), rng)
        textures.append(texture)
    outputs = [pathlib.Path(str(t) + ".tga") for t in textures]
    copies = [pathlib.Path(str(t) + ".cp") for t in textures]
    find = "find batch -name '*.wal' -print0 | xargs -0 -P \"$(nproc)\" -I{} "
    results = {}
    rows = []
    for case in ("new", "existing"):
        log("batch, %s: %d files (%d pairs)" % (case, files, options.batch_pairs))
        conv = sh(find + "%s {} {}.tga >/dev/null" % shlex.quote(exe), work,
                  before=removing(*outputs) if case == "new" else None)
        cp = sh(find + "cp {}.ref {}.cp", work,
                before=removing(*copies) if case == "new" else None)
        a, b = paired(conv, cp, options.batch_pairs)
        made = list(tree.rglob("*.tga"))
        if len(made) != files:
            raise SystemExit("the batch made %d outputs, not %d" % (len(made), files))
        results[case] = (a, b, ratios(a, b))
        label = "to new names" if case == "new" else "over existing outputs"
        for name, times in (("`orvantis {} {}.tga`", a), ("`cp {}.ref {}.cp`", b)):
            m, q1, q3, _, _ = spread([files / t for t in times])
            rows.append((label, name, len(times), "%s (%s–%s)" % (
                thousands(round(m)), thousands(round(q1)), thousands(round(q3)))))
        removing(*outputs, *copies)()
    print_table(
        "Batch of small textures",
        "%s textures (%d of 64², %d of 128², in 60 folders), `find batch -name '*.wal' "
        "-print0 | xargs -0 -P \"$(nproc)\" -I{} …` with nproc = %d; to new names (the "
        "outputs of the run before removed, untimed), then over the outputs of the run "
        "before." % (thousands(files), sides.count(64), sides.count(128), os.cpu_count()),
        ("outputs", "command", "pairs", "files a second: median (quartiles)"), rows,
        ["Time of the batch %s, orvantis / cp, pair by pair: %s (quartiles %s, "
         "min–max %s)." % (label, *fmt_ratio(results[case][2]))
         for case, label in (("new", "to new names"), ("existing", "over existing outputs"))])
    shutil.rmtree(tree)
    results["files"] = files
    return results


def callgrind_section(exe, work, rng):
    if not shutil.which("valgrind"):
        print("(callgrind skipped: valgrind is not installed)\n")
        return None
    log("callgrind")
    side = 4096
    texture = texture_at(work, side, rng)
    out = work / "callgrind.out"
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % out,
                             exe, texture.name, "out.tga"], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    total = int(re.search(r"Collected : (\d+)", result.stderr).group(1))
    annotate = subprocess.run(["callgrind_annotate", str(out)], capture_output=True,
                              text=True).stdout
    rows = []
    after = False
    for line in annotate.splitlines():
        if "file:function" in line:
            after = True
            continue
        match = re.match(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*?)(?: \[[^]]*\])?$", line)
        if after and match and len(rows) < 6:
            # file:function(arguments) [object]: keep the function's name.
            function = match.group(3).split(":", 1)[-1].split("(", 1)[0]
            rows.append((function.replace("|", "\\|"), match.group(1),
                         "%s %%" % match.group(2)))
    (work / "out.tga").unlink(missing_ok=True)
    pixels = side * side
    print_table(
        "Instructions",
        "`valgrind --tool=callgrind`, whole process (dynamic loading included), %d²: "
        "**%s** instructions, **%.3f a pixel**. Valgrind has no AVX-512, so under it the "
        "converter runs its portable table kernel. Callgrind counts instructions, not time; "
        "the count is the same on every run." % (side, thousands(total), total / pixels),
        ("function (self)", "instructions", "share"), rows)
    return total / pixels


def perf_section(exe, work, rng):
    if not shutil.which("perf"):
        print("(profile skipped: perf is not installed)\n")
        return
    log("perf")
    side = 4096
    texture = texture_at(work, side, rng)
    data = work / "perf.data"
    loop = ("i=0; while [ $i -lt 10 ]; do %s %s out.tga >/dev/null || exit 1; i=$((i+1)); "
            "done" % (shlex.quote(exe), texture.name))
    timer([exe, texture.name, "out.tga"], work)()  # warm the page cache
    record = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4999", "-o",
                             str(data), "--", "sh", "-c", loop], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if record.returncode != 0:
        print("(profile skipped: perf record failed: %s)\n" % record.stderr.strip()[:200])
        return
    report = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children",
                             "--comm", os.path.basename(exe)[:15], "--percentage", "relative",
                             "--sort", "sym", "--percent-limit", "1"],
                            capture_output=True, text=True, cwd=work).stdout
    rows = []
    for line in report.splitlines():
        match = re.match(r"^\s*([\d.]+)%\s+\[(.)\]\s+(.*?)\s*$", line)
        if match:
            where = "kernel" if match.group(2) == "k" else "user"
            rows.append((match.group(3), where, "%s %%" % match.group(1)))
    total = re.search(r"# Samples: (\S+)", report)
    print_table(
        "Profile",
        "`perf record -e cpu-clock -F 4999` over ten conversions at %d², samples of the "
        "orvantis processes (%s samples), symbols of 1 %% or more:" % (
            side, total.group(1) if total else "?"),
        ("symbol", "where", "share"), rows[:14])
    data.unlink(missing_ok=True)
    (work / "out.tga").unlink(missing_ok=True)


def targets_section(replaced, named, small, batch, memory, per_pixel):
    def row(name, values, limit, fmt="%.2f"):
        m, q1, q3, _, _ = spread(values)
        return (name, "%s (%s–%s)" % (fmt % m, fmt % q1, fmt % q3),
                "met" if m <= limit else "not met")

    def peak_row(name, peaks, bound):
        return (name, "%s KiB" % thousands(max(peaks)),
                "met" if max(peaks) <= bound else "not met")

    rows = []
    for side in sorted(replaced):
        if 1024 <= side < BIG_SIDE:
            rows.append(row("%d² over an existing output ≤ 1.1 × its I/O floor" % side,
                            replaced[side][2], 1.1))
    for side in sorted(named):
        if side >= 1024:
            rows.append(row("%d² to a new name ≤ 1.1 × its I/O floor" % side,
                            named[side][2], 1.1))
    for side in SMALL_SIDES:
        if side in small:
            rows.append(row("%d² to a new name ≤ 0.9 × cp" % side, small[side][2], 0.9))
    if batch:
        rows.append(row("batch of %s small textures to new names ≤ 1.0 × cp" % thousands(
            batch["files"]), batch["new"][2], 1.0))
    if memory:
        for side in (4096, 8192):
            peaks, bound = memory[side]
            rows.append(peak_row("peak memory at %d² ≤ 1 byte a pixel + 4 MiB (%s KiB)" % (
                side, thousands(bound)), peaks, bound))
        peaks, bound = memory["hostile"][:2]
        rows.append(peak_row("peak memory, 110-byte texture claiming 65535 × 21845, ≤ 8 MiB "
                             "(%s KiB)" % thousands(bound), peaks, bound))
    if per_pixel is not None:
        rows.append(("≤ 3.5 instructions a pixel at 4096², table kernel", "%.3f" % per_pixel,
                     "met" if per_pixel <= 3.5 else "not met"))
    if rows:
        print_table("Targets", "", ("target", "measured (median; quartiles)", ""), rows)
    beyond = [row("%d² to a new name ≤ 0.75 × cp" % side, small[side][2], 0.75)
              for side in SMALL_SIDES if side in small]
    if beyond:
        print_table("", "Beyond the targets:", ("aim", "measured (median; quartiles)", ""),
                    beyond)


def plot(replaced, named, work, outdir):
    if not shutil.which("gnuplot"):
        print("(plot skipped: gnuplot is not installed)\n")
        return
    files = {}
    for key, results in (("replaced", replaced), ("named", named)):
        data = files[key] = work / ("plot-%s.dat" % key)
        with open(data, "w") as f:
            for side in sorted(results):
                a, b, r = results[side]
                pixels = side * side
                _, rq1, rq3, _, _ = spread(r)
                f.write("%d %.6g %.6g %.6g %.6g %.6g\n" % (
                    pixels, statistics.median(a) * 1e9 / pixels,
                    statistics.median(b) * 1e9 / pixels, statistics.median(r), rq1, rq3))
    made = []
    for terminal, suffix in (("svg size 760,720 dynamic background rgb 'white'", "svg"),
                             ("pngcairo size 760,720", "png")):
        out = outdir / ("performance." + suffix)
        script = """
set terminal %(terminal)s font 'sans,12'
set output '%(out)s'
set multiplot layout 2,1
set logscale x 4
set xtics ('64²' 4096, '256²' 65536, '1024²' 1048576, '4096²' 16777216, '8192²' 67108864, \
           '16384²' 268435456)
set xrange [2000:500000000]
set grid
set key top right
set logscale y
set ylabel 'median wall time a pixel (ns)'
set title 'Whole run; floor: bare conversion to 256², I/O floor above'
plot '%(rep)s' using 1:2 with linespoints lw 2 pt 7 lc 1 title 'orvantis, replacing', \\
     '%(rep)s' using 1:3 with linespoints lw 2 pt 5 lc 1 dt 2 title 'its floor', \\
     '%(new)s' using 1:2 with linespoints lw 2 pt 7 lc 2 title 'orvantis, new name', \\
     '%(new)s' using 1:3 with linespoints lw 2 pt 5 lc 2 dt 2 title 'its floor'
unset logscale y
set title ''
set xlabel 'texture size (pixels, log scale)'
set ylabel 'orvantis / floor, pair by pair'
set yrange [0:*]
set key bottom right
plot '%(rep)s' using 1:4:5:6 with yerrorlines lw 2 pt 7 lc 1 title 'replacing / its floor', \\
     '%(new)s' using 1:4:5:6 with yerrorlines lw 2 pt 7 lc 2 title 'new name / its floor', \\
     1.1 with lines dt 2 lw 2 lc rgb 'gray20' title 'target 1.1 from 1024²', \\
     1.0 with lines dt 3 lw 1 lc rgb 'gray40' title 'as fast as the floor'
unset multiplot
""" % {"terminal": terminal, "out": out, "rep": files["replaced"], "new": files["named"]}
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        made.append(os.path.relpath(out, ROOT))
    print("Plot: %s." % ", ".join(made))
    print()


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=str(ROOT / "build" / "orvantis"),
                        help="the converter (default build/orvantis)")
    parser.add_argument("--reps", type=int, default=21,
                        help="pairs per large size (default 21); five times as many up to "
                             "1024², ten times as many against cp")
    parser.add_argument("--sides", type=int, nargs="+", default=SIDES,
                        help="square sizes against the floor (default 64 256 1024 2048 4096 8192)")
    parser.add_argument("--pairs-big", type=int, default=5,
                        help="pairs at 16384² (default 5; 0 to skip)")
    parser.add_argument("--batch-files", type=int, default=2000)
    parser.add_argument("--batch-pairs", type=int, default=9)
    parser.add_argument("--memory-runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true",
                        help="a short check: 5 pairs a size, no 16384², 400 batch files, "
                             "no callgrind, profile or plot")
    for section in ("floor", "cp", "memory", "batch", "callgrind", "perf", "plot"):
        parser.add_argument("--skip-" + section, action="store_true")
    parser.add_argument("--against-sides", type=int, nargs="+", default=[4096, 8192],
                        metavar="S", help="the sizes of --against (default 4096 8192); "
                                          "five times the pairs up to 1024²")
    parser.add_argument("--against", metavar="PATH",
                        help="also time the converter against this other build of it, "
                             "such as one configured with -DORVANTIS_WIDE_KERNELS=OFF")
    parser.add_argument("--dir", metavar="DIR", default=str(ROOT / "build"),
                        help="work in DIR/bench-run, such as a mounted loop image "
                             "(default build/)")
    parser.add_argument("--plot-dir", default=str(ROOT / "docs"),
                        help="where performance.svg and .png go (default docs/)")
    options = parser.parse_args()
    if options.quick:
        options.reps = min(options.reps, 5)
        options.pairs_big = 0
        options.batch_files = min(options.batch_files, 400)
        options.batch_pairs = min(options.batch_pairs, 3)
        options.memory_runs = min(options.memory_runs, 2)
        options.skip_callgrind = options.skip_perf = options.skip_plot = True

    exe = os.path.abspath(options.exe)
    if not os.access(exe, os.X_OK):
        raise SystemExit("no executable at %s: build it first" % exe)
    work = pathlib.Path(options.dir).resolve() / "bench-run"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    shutil.copy(ROOT / "examples" / "q2.pal", work / "q2.pal")
    rng = random.Random(SEED)
    replaced, named, small, batch, memory, per_pixel = {}, {}, {}, None, None, None
    try:
        print_table("Machine", "", ("", ""), machine_lines(exe, work))
        if not options.skip_floor:
            sides = list(options.sides)
            if options.pairs_big > 0 and BIG_SIDE not in sides:
                sides.append(BIG_SIDE)
            helpers = {name: build_helper(name, exe, work)
                       for name in ("bare_conversion", "io_floor")}
            replaced, named = floor_section(exe, helpers, work, sides, options, rng)
        if options.against:
            against_section(exe, os.path.abspath(options.against), work, options, rng)
        if not options.skip_cp:
            small = cp_section(exe, work, options, rng)
        if not options.skip_memory:
            memory = memory_section(exe, work, options, rng)
        if not options.skip_batch:
            batch = batch_section(exe, work, options, rng)
        if not options.skip_callgrind:
            per_pixel = callgrind_section(exe, work, rng)
        if not options.skip_perf:
            perf_section(exe, work, rng)
        targets_section(replaced, named, small, batch, memory, per_pixel)
        if not options.skip_plot and replaced and named:
            plot(replaced, named, work, pathlib.Path(options.plot_dir))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
