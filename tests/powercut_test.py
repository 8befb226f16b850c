#!/usr/bin/env python3
"""Cuts the power during a conversion, at every flush of the disk and between
them, and checks that each state the disk can be left in shows the output as
the old file or the whole new image.

    powercut_test.py <orvantis> <orvantis_log_disk> [scenario...]

The disk is a loop device (direct I/O) on the one file of a FUSE file system,
tests/support/log_disk.cpp, which logs every write and flush in the order the
disk completed them. On it a file system made with its defaults (a journaled
ext4: data=ordered, delalloc, auto_da_alloc, a commit every 5 s; and xfs).
While the converter runs, another process appends to a file of its own and
fsyncs it in a loop, as databases and editors do, which makes the file
system commit its journal every few milliseconds, the converter's name
changes with it. A power cut "at k" is the disk before the run plus the
first k logged writes; that image is mounted, the file system replays its
journal as at the next boot, and the output is read.

Each case runs in rounds: the old output is put back and synced, the other
process starts, the converter runs, the other process stops 30 ms after it,
and the file system is synced. The states tried in a round: its start,
every flush until the sync, the point halfway between two, and the synced
state. Each must show the output as exactly the old bytes or exactly the
new image, and nothing but the palette, the texture, the output and the
converter's temporary `.orvantis-*.tmp` may be in its directory: a
temporary file may be left, but never in the output's place. The cases: an
existing 1024 x 1024 and 2048 x 2048 output replaced, and a 1024 x 1024
texture converted onto itself. The round's start must show the old file and
its synced state the new image, and that image must be what the palette
gives for the texture, computed here.

Scenarios are named <file system>-<case>; without any, all run. Needs root,
mount, loop devices, FUSE and the file system's mkfs; exits 77 (skipped),
saying which is missing, without them. Exits 1 when a state was bad.
"""

import os
import random
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import wal_fixture  # noqa: E402

SKIP = 77
BLOCK = 4096
TEMPORARY = re.compile(r"\.orvantis-[0-9a-f]{16}\.tmp")
# The disk's size: large enough for every file system's defaults to be its
# ordinary ones (4 KiB blocks for ext4, and above the minimum of xfs).
DISK_SIZE = 768 << 20
# Each file system's mkfs, the options of the mounts that replay its states
# side by side (copies of one xfs share its UUID), and its rounds. Without
# the sync before the rename, the other process opens the window of a bad
# state in about a third of the rounds on ext4, and in every round on xfs,
# whose states take longer to replay.
FILESYSTEMS = {
    "ext4": (["mkfs.ext4", "-q", "-F"], [], 5),
    "xfs": (["mkfs.xfs", "-q", "-f"], ["-o", "nouuid"], 3),
}
# Each case's width and height, and whether the texture is its own output.
CASES = {"replace-1024": (1024, False), "replace-2048": (2048, False), "self-1024": (1024, True)}
SCENARIOS = ["%s-%s" % (fs, case) for fs in FILESYSTEMS for case in CASES]
# After the converter has ended, the other process goes on for this long
# before the file system is synced: the converter's data may reach the disk
# only after it has exited.
AFTER_RUN = 0.03
# States mounted at once.
EXAMINERS = 6


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def run(*command, **options):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=120, **options)


# --- the fixtures ---------------------------------------------------------

def indices(count, seed):
    """Indices from 0 to 254 (entry 255 is black), from a fixed seed."""
    return random.Random(seed).randbytes(count).translate(bytes(range(255)) + b"\x07")


def texture(size, seed):
    pixels = indices(size * size, seed)
    mips = indices(size * size // 4 + size * size // 16 + size * size // 64, seed + 1)
    return wal_fixture.texture(size, size, pixels, name=b"powercut", mips=mips), pixels


def tga(size, pixels):
    return wal_fixture.tga(size, size, pixels)


def older_output(size, seed):
    """An older image of the same size, such as a previous conversion."""
    generator = random.Random(seed)
    head = bytes([0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0]) + struct.pack("<HH", size, size)
    return head + bytes([24, 0x20]) + generator.randbytes(size * size * 3)


def distinguishable(old, new):
    """No block of either is all zeros, and the two differ in every block,
    so that a state's block of zeros or of the wrong file always shows."""
    for at in range(0, max(len(old), len(new)), BLOCK):
        a, b = old[at:at + BLOCK], new[at:at + BLOCK]
        if (a and not any(a)) or (b and not any(b)) or a == b:
            return False
    return True


# --- mounts, loops and processes, undone in reverse order at the end ------

class Undo:
    """Steps that undo what was done, run newest first; safe across threads."""

    def __init__(self):
        self.steps = {}
        self.count = 0
        self.lock = threading.Lock()

    def mark(self):
        with self.lock:
            return self.count

    def push(self, description, action):
        with self.lock:
            self.count += 1
            self.steps[self.count] = (description, action)
            return self.count

    def run(self, keys):
        for key in sorted(keys, reverse=True):
            with self.lock:
                step = self.steps.pop(key, None)
            if step is None:
                continue
            try:
                step[1]()
            except Exception as error:  # pylint: disable=broad-except
                print("cleanup: %s: %s" % (step[0], error), file=sys.stderr)

    def pop(self, mark):
        """Undoes everything done since the mark (from one thread only)."""
        with self.lock:
            keys = [key for key in self.steps if key > mark]
        self.run(keys)

    def all(self):
        self.pop(0)


undo = Undo()


def unmount(path):
    for attempt in range(50):
        result = subprocess.run(["umount", path], stderr=subprocess.PIPE, text=True)
        if result.returncode == 0:
            return
        if "busy" not in result.stderr or attempt == 49:
            raise RuntimeError("umount %s: %s" % (path, result.stderr.strip()))
        time.sleep(0.1)


def mount(device, path, fs_type, *options):
    run("mount", "-t", fs_type, *options, device, path)
    return undo.push("unmount " + path, lambda: unmount(path))


def attach(image, *options):
    """Returns the loop device and the key of its detaching."""
    device = run("losetup", "--find", "--show", *options, image).stdout.strip()
    return device, undo.push("detach " + device, lambda: run("losetup", "-d", device))


def end_process(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def await_end(process):
    """For the logging disk, which ends when it is unmounted."""
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# --- the disk that logs its writes ----------------------------------------

def read_log(path):
    """The records: (type, offset, length, where the data is in the log)."""
    records = []
    with open(path, "rb") as log:
        data = log.read()
    at = 0
    while at < len(data):
        kind, offset, length = struct.unpack_from("<cQQ", data, at)
        at += 17
        records.append((kind, offset, length, at))
        if kind in (b"W", b"M"):
            at += length
    if at != len(data):
        raise RuntimeError("the log ends inside a record")
    return records, data


def hammer(path):
    """The other process: appends to its file and fsyncs it, without pause.
    Each append changes the file's size, so each fsync commits the journal."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    count = 0
    while True:
        os.write(descriptor, b"h" * 512)
        os.fsync(descriptor)
        count += 1
        if count == 1:
            print("ready", flush=True)
        if count % 512 == 0:
            os.ftruncate(descriptor, 0)


def record(scratch, converter, log_disk, fs_type, case, rounds):
    """Runs the conversion on a logging disk, the old output put back before
    each round; returns the image before it all, the log, the old and new
    bytes of the output and its name, and how long each conversion took."""
    size, onto_itself = CASES[case]
    wal, pixels = texture(size, size)
    new = tga(size, pixels)
    old = wal if onto_itself else older_output(size, size + 7)
    if not distinguishable(old, new):
        raise RuntimeError("the fixtures are not distinguishable in every block")

    base = os.path.join(scratch, "base.img")
    with open(base, "wb") as image:
        image.truncate(DISK_SIZE)
    run(*FILESYSTEMS[fs_type][0], base)
    fs = os.path.join(scratch, "fs")
    os.makedirs(fs, exist_ok=True)
    token = undo.mark()
    mount(attach(base)[0], fs, fs_type)
    work = os.path.join(fs, "work")
    os.mkdir(work)
    with open(os.path.join(work, "q2.pal"), "w") as f:
        f.write(wal_fixture.palette_text())
    with open(os.path.join(work, "in.wal"), "wb") as f:
        f.write(wal)
    if not onto_itself:
        with open(os.path.join(work, "out.tga"), "wb") as f:
            f.write(old)
    undo.pop(token)

    disk = os.path.join(scratch, "disk.img")
    sparse_copy(base, disk)
    log = os.path.join(scratch, "log")
    served = os.path.join(scratch, "served")
    os.makedirs(served, exist_ok=True)
    daemon = subprocess.Popen([log_disk, disk, log, served])
    daemon_token = undo.mark()
    undo.push("end the logging disk", lambda: await_end(daemon))
    for _ in range(100):
        if os.path.exists(os.path.join(served, "mark")) or daemon.poll() is not None:
            break
        time.sleep(0.05)
    if daemon.poll() is not None:
        raise RuntimeError("the logging disk did not start")
    undo.push("unmount " + served, lambda: unmount(served))
    fs_token = undo.mark()
    device = attach(os.path.join(served, "disk"), "--direct-io=on")[0]
    with open("/sys/block/%s/loop/dio" % os.path.basename(device)) as f:
        if f.read().strip() != "1":
            raise RuntimeError("the loop device does not do direct I/O")
    mount(device, fs, fs_type)

    def mark(text):
        with open(os.path.join(served, "mark"), "w") as f:
            f.write(text)

    output = "in.wal" if onto_itself else "out.tga"
    took = []
    for round_ in range(rounds):
        if round_:
            # The old file again, on the disk before the next round starts.
            with open(os.path.join(work, output), "wb") as f:
                f.write(old)
                os.fsync(f.fileno())
        other = subprocess.Popen([sys.executable, __file__, "--hammer",
                                  os.path.join(fs, "other")], stdout=subprocess.PIPE, text=True)
        other_token = undo.mark()
        undo.push("end the other process", lambda: end_process(other))
        if other.stdout.readline().strip() != "ready":
            raise RuntimeError("the other process did not start")
        mark("start")
        started = time.monotonic()
        result = subprocess.run([converter, "in.wal", output], cwd=work, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        took.append(time.monotonic() - started)
        if result.returncode != 0 or result.stderr:
            raise RuntimeError("the conversion failed: status %d, %r"
                               % (result.returncode, result.stderr))
        time.sleep(AFTER_RUN)
        undo.pop(other_token)
        run("sync", "-f", work)
        mark("settled")
        with open(os.path.join(work, output), "rb") as f:
            if f.read() != new:
                raise RuntimeError("the converter's image is not the palette's colours")
    undo.pop(fs_token)
    undo.pop(daemon_token)  # the unmount of the logging disk ends it
    if daemon.returncode != 0:
        raise RuntimeError("the logging disk failed with status %d" % daemon.returncode)
    return base, log, old, new, output, took


# --- replaying ------------------------------------------------------------

def sparse_copy(source, target):
    with open(source, "rb") as s, open(target, "wb") as t:
        end = os.fstat(s.fileno()).st_size
        t.truncate(end)
        at = 0
        while at < end:
            try:
                data = os.lseek(s.fileno(), at, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(s.fileno(), data, os.SEEK_HOLE)
            while data < hole:
                data += os.copy_file_range(s.fileno(), t.fileno(), hole - data, data, data)
            at = hole


def cut_points(records, data):
    """The states to try, as counts of records applied, round by round: the
    round's start, each flush until the file system was synced after it,
    halfway between two, and the synced state."""
    def marker(i):
        kind, _, length, at = records[i]
        return data[at:at + length] if kind == b"M" else None

    rounds = []
    start = None
    for i in range(len(records)):
        if marker(i) == b"start":
            start = i
        elif marker(i) == b"settled":
            flushes = [k for k in range(start, i) if records[k][0] == b"F"]
            points = {start, i}
            for a, b in zip([start] + flushes, flushes + [i]):
                points.add(a)
                if b - a > 2:
                    points.add((a + 1 + b) // 2)
            rounds.append((sorted(points), len(flushes),
                           sum(1 for r in records[start:i] if r[0] in (b"W", b"Z"))))
    return rounds


def classify(found, old, new):
    if found is None:
        return "no output"
    if found == old:
        return "old"
    if found == new:
        return "new"
    if len(found) < len(new) and len(found) != len(old):
        return "empty" if not found else "short"
    zero = any(not any(found[at:at + BLOCK]) for at in range(0, len(found), BLOCK))
    return "zero blocks" if zero else "other bytes"


def examine(state, fs, fs_type, output, old, new):
    """Mounts a state, so that its journal is replayed, and judges it."""
    device, detach = attach(state)
    keys = [detach]
    try:
        keys.append(mount(device, fs, fs_type, *FILESYSTEMS[fs_type][1]))
        work = os.path.join(fs, "work")
        names = set(os.listdir(work))
        strangers = sorted(n for n in names - {"q2.pal", "in.wal", output}
                           if not TEMPORARY.fullmatch(n))
        found = None
        if output in names:
            with open(os.path.join(work, output), "rb") as f:
                found = f.read()
    except subprocess.CalledProcessError as error:
        return "not mountable: " + error.stderr.strip()
    finally:
        undo.run(keys)
    verdict = classify(found, old, new)
    if strangers:
        verdict += ", also " + " ".join(strangers)
    return verdict


def replay(scratch, base, log, fs_type, output, old, new):
    """Rebuilds each state in turn on one image, and has the examiners mount
    copies of them side by side."""
    records, data = read_log(log)
    rounds = cut_points(records, data)
    points = [(round_, point) for round_, (cuts, _, _) in enumerate(rounds) for point in cuts]
    work = os.path.join(scratch, "work.img")
    sparse_copy(base, work)
    slots = list(range(EXAMINERS))
    free = threading.Semaphore(EXAMINERS)
    lock = threading.Lock()

    def judge(round_, point, slot):
        try:
            state = os.path.join(scratch, "state%d.img" % slot)
            fs = os.path.join(scratch, "fs%d" % slot)
            os.makedirs(fs, exist_ok=True)
            return round_, point, examine(state, fs, fs_type, output, old, new)
        finally:
            os.remove(os.path.join(scratch, "state%d.img" % slot))
            with lock:
                slots.append(slot)
            free.release()

    futures = []
    with open(work, "r+b") as image, ThreadPoolExecutor(EXAMINERS) as examiners:
        applied = 0
        for round_, point in points:
            for kind, offset, length, at in records[applied:point]:
                if kind == b"W":
                    os.pwrite(image.fileno(), data[at:at + length], offset)
                elif kind == b"Z":
                    os.pwrite(image.fileno(), bytes(length), offset)
            applied = point
            free.acquire()
            with lock:
                slot = slots.pop()
            sparse_copy(work, os.path.join(scratch, "state%d.img" % slot))
            futures.append(examiners.submit(judge, round_, point, slot))
    verdicts = [future.result() for future in futures]
    return verdicts, rounds


def scenario(scratch, converter, log_disk, name):
    fs_type, case = name.split("-", 1)
    rounds = FILESYSTEMS[fs_type][2]
    began = time.monotonic()
    base, log, old, new, output, took = record(scratch, converter, log_disk, fs_type, case,
                                               rounds)
    verdicts, cuts = replay(scratch, base, log, fs_type, output, old, new)
    bad = [(r, k, v) for r, k, v in verdicts if v not in ("old", "new")]
    counts = {}
    for _, _, v in verdicts:
        counts[v] = counts.get(v, 0) + 1
    print("%s: %d of %d states bad, in %d of %d rounds (%s); a round %d to %d flushes and "
          "%d to %d writes, a conversion %.0f to %.0f ms; %.1f s"
          % (name, len(bad), len(verdicts), len({r for r, _, _ in bad}), len(cuts),
             ", ".join("%s %d" % item for item in sorted(counts.items())),
             min(c[1] for c in cuts), max(c[1] for c in cuts),
             min(c[2] for c in cuts), max(c[2] for c in cuts),
             min(took) * 1000, max(took) * 1000, time.monotonic() - began), flush=True)
    for r, k, v in bad[:12]:
        print("    round %d, cut after %d writes and flushes: %s" % (r + 1, k, v))
    problems = len(bad)
    if len(cuts) != rounds:
        print("    the log has %d rounds of %d" % (len(cuts), rounds))
        problems += 1
    for r in range(len(cuts)):
        mine = [v for q, _, v in verdicts if q == r]
        if mine[0] != "old" or mine[-1] != "new":
            print("    round %d: the state at its start is %s, once synced %s, not old and new"
                  % (r + 1, mine[0], mine[-1]))
            problems += 1
    for path in (base, log, os.path.join(scratch, "disk.img"), os.path.join(scratch, "work.img")):
        if os.path.exists(path):
            os.remove(path)
    return problems


def prerequisites(log_disk, names):
    if os.geteuid() != 0:
        skip("not run as root")
    if not log_disk or not os.path.isfile(log_disk):
        skip("the logging disk was not built (libfuse3 and pkg-config were not found)")
    if not os.path.exists("/dev/fuse"):
        skip("/dev/fuse is not available")
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        skip("no loop devices")
    for fs_type in sorted({n.split("-", 1)[0] for n in names}):
        tool = FILESYSTEMS[fs_type][0][0]
        if not any(os.access(os.path.join(d, tool), os.X_OK)
                   for d in os.environ.get("PATH", "").split(":") + ["/sbin", "/usr/sbin"]):
            skip("%s is not installed" % tool)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--hammer":
        hammer(sys.argv[2])
    if len(sys.argv) < 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    converter, log_disk = os.path.abspath(sys.argv[1]), sys.argv[2]
    names = sys.argv[3:] or SCENARIOS
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        print("unknown scenarios: %s (known: %s)" % (" ".join(unknown), " ".join(SCENARIOS)))
        return 2
    prerequisites(log_disk, names)
    os.environ["PATH"] += ":/sbin:/usr/sbin"
    os.umask(0o022)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    scratch = tempfile.mkdtemp(prefix="orvantis-powercut-")
    undo.push("remove " + scratch, lambda: os.rmdir(scratch))
    try:
        probe = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2g", "tmpfs", scratch],
                               stderr=subprocess.PIPE, text=True)
        if probe.returncode != 0:
            skip("mounting is not permitted here: " + probe.stderr.strip())
        undo.push("unmount " + scratch, lambda: unmount(scratch))
        loops = subprocess.run(["losetup", "--find"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        if loops.returncode != 0:
            skip("no free loop device: " + loops.stderr.strip())
        began = time.monotonic()
        problems = sum(scenario(scratch, converter, log_disk, name) for name in names)
        print("%s in %.0f s" % ("FAIL" if problems else "PASS", time.monotonic() - began))
        return 1 if problems else 0
    finally:
        undo.all()


if __name__ == "__main__":
    sys.exit(main())
