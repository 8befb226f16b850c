#!/usr/bin/env python3
"""The Windows output table: each situation built twice, the Windows build
of the converter run under wine in one copy and orvantis_wb_reference.exe,
which writes the same image with the C library's "wb", in the other. The two
must agree on the status, the messages, what was printed, and every entry
left in the directory: its name, kind, link target, link count, bytes, mode
and the DOS attributes that wine keeps beside a file.

Each row also says which way its output must go, checked by the file's
number before and after: replaced (a new file at the name), in place (the
same file), new (a file where there was none), or unchanged (a run that
fails, or a device). A replaced row runs a third time with the converter's
flush refused (the preload library's sync=EIO, which wine's FlushFileBuffers
reaches): it must fail with "File write failed" and leave every file as it
was, the old output the same file with the same bytes.

Run by tests/windows_output_test.sh, which sets up the wine prefix:

    windows_output_table.py <wine> <MinGW build> <refuse_calls.so> <pause_at_sync.so>
                            <work> [row...]
"""

import os
import shutil
import struct
import subprocess
import sys
import time

WINE, PROGRAMS, REFUSE_CALLS, PAUSE_AT_SYNC, WORK = sys.argv[1:6]
CHOSEN = sys.argv[6:]
CONVERTER = os.path.join(PROGRAMS, "orvantis.exe")
REFERENCE = os.path.join(PROGRAMS, "orvantis_wb_reference.exe")
HOLDER = os.path.join(PROGRAMS, "orvantis_holder.exe")
IS_ROOT = os.geteuid() == 0

# 5 by 3, every index its own colour, the last one black.
WIDTH, HEIGHT = 5, 3
INDICES = bytes([1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 100, 200, 250, 254, 255])
OLD = b"an earlier image\n"


def palette_entry(index):
    return index, (3 * index + 7) % 256, 255 - index


def palette_text():
    return "".join("%d %d %d\n" % palette_entry(i) for i in range(255)).encode()


def texture():
    offsets = [100, 100 + WIDTH * HEIGHT, 0, 0]
    header = b"tile".ljust(32, b"\0") + struct.pack("<II4I", WIDTH, HEIGHT, *offsets)
    return header + bytes(44) + INDICES


def expected_image():
    header = bytes([0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0]) + struct.pack("<HH", WIDTH, HEIGHT)
    pixels = bytearray()
    for index in INDICES:
        red, green, blue = (0, 0, 0) if index == 255 else palette_entry(index)
        pixels += bytes([blue, green, red])
    return header + bytes([24, 0x20]) + bytes(pixels)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# What a scene is made of, each step a tuple: ("file", path[, bytes]),
# ("dir", path), ("link", path, target), ("hard", path, existing),
# ("mode", path, mode), ("dos", path, attributes as wine stores them).
def build(root, scene):
    os.makedirs(root)
    with open(os.path.join(root, "q2.pal"), "wb") as out:
        out.write(palette_text())
    for step in scene:
        kind, path = step[0], os.path.join(root, step[1])
        if kind == "file":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(step[2] if len(step) > 2 else OLD)
        elif kind == "dir":
            os.makedirs(path, exist_ok=True)
        elif kind == "link":
            target = step[2].replace("<root>", root)
            os.symlink(target, path)
        elif kind == "hard":
            os.link(os.path.join(root, step[2]), path)
        elif kind == "mode":
            os.chmod(path, step[2])
        elif kind == "dos":
            os.setxattr(path, "user.DOSATTRIB", step[2])


def tree(root):
    """Every entry under root, with what a user can see of it."""
    entries = {}
    for directory, names, files in os.walk(root):
        for name in sorted(names + files):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            status = os.lstat(path)
            if os.path.islink(path):
                entries[relative] = ("link", os.readlink(path).replace(root, "<root>"))
                continue
            try:
                dos = os.getxattr(path, "user.DOSATTRIB")
            except OSError:
                dos = None
            mode = status.st_mode & 0o7777
            if os.path.isdir(path):
                entries[relative] = ("dir", mode, dos)
            else:
                with open(path, "rb") as data:
                    entries[relative] = ("file", data.read(), status.st_nlink, mode, dos)
    return entries


def file_number(path):
    try:
        return os.lstat(path).st_ino
    except FileNotFoundError:
        return None


def wait_for(path, what):
    # The other program makes the file once it has done what is waited
    # for; the time is only a bound on a program that hangs.
    deadline = time.monotonic() + 120
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError("no " + what)
        time.sleep(0.02)


class Holder:
    """orvantis_holder.exe holding a file open while a program runs."""

    def __init__(self, root, path, share, tag):
        self.ready = os.path.join(WORK, "sync", tag + ".ready")
        self.done = os.path.join(WORK, "sync", tag + ".done")
        os.makedirs(os.path.dirname(self.ready), exist_ok=True)
        for stale in (self.ready, self.done):
            if os.path.exists(stale):
                os.remove(stale)
        self.process = subprocess.Popen(
            [WINE, HOLDER, path, share, windows_path(self.ready), windows_path(self.done)],
            cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.ready, "holder")

    def release(self):
        open(self.done, "w").close()
        self.process.wait(timeout=120)


class Row:
    def __init__(self, name, scene, output, way, watch=None, texture_at="in.wal",
                 holder=None, stdout_to=None, late=False):
        self.name = name
        self.scene = [("file", texture_at.replace("<root>/", ""), texture())] + scene
        self.output = output  # as given to the program
        self.way = way
        self.watch = watch  # the file whose number shows the way
        self.texture_at = texture_at
        self.holder = holder  # (path, share)
        self.stdout_to = stdout_to  # a file of the scene that stdout goes to
        # The converter's holder comes only once the converter flushes its
        # new file, after it looked at the output and before the move.
        self.late = late

    def run(self, root, program, first, env=None):
        late = self.late and program == CONVERTER
        holder = None
        if self.holder and not late:
            holder = Holder(root, self.holder[0], self.holder[1], self.name)
        stdout = subprocess.PIPE
        if self.stdout_to:
            stdout = open(os.path.join(root, self.stdout_to), "ab")
        if late:
            paused = os.path.join(WORK, "sync", self.name + ".paused")
            go = os.path.join(WORK, "sync", self.name + ".go")
            env = dict(os.environ, LD_PRELOAD=PAUSE_AT_SYNC, ORVANTIS_PAUSE_READY=paused,
                       ORVANTIS_PAUSE_GO=go)
        first = first.replace("<root>", windows_path(root))
        output = self.output.replace("<root>", windows_path(root))
        process = subprocess.Popen([WINE, program, first, output], cwd=root,
                                   stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=subprocess.PIPE, env=env)
        try:
            if late:
                wait_for(paused, "flush")
                holder = Holder(root, self.holder[0], self.holder[1], self.name)
                open(go, "w").close()
            printed, errors = process.communicate(timeout=300)
        finally:
            if self.stdout_to:
                stdout.close()
            if holder:
                holder.release()
        return process.returncode, printed or b"", errors

    def check(self, image_path):
        """The row's failures, as lines; none where it holds."""
        failures = []
        base = os.path.join(WORK, "rows", self.name)
        converter, reference = base + "/converter", base + "/reference"
        build(converter, self.scene)
        build(reference, self.scene)
        watched = os.path.join(converter, self.watch) if self.watch else None
        before = file_number(watched) if watched else None
        got = self.run(converter, CONVERTER, self.texture_at)
        want = self.run(reference, REFERENCE, windows_path(image_path))
        after = file_number(watched) if watched else None
        if got != want:
            failures.append("status and messages %r where \"wb\" gives %r" % (got, want))
        got_tree, want_tree = tree(converter), tree(reference)
        for entry in sorted(set(got_tree) | set(want_tree)):
            if got_tree.get(entry) != want_tree.get(entry):
                failures.append("%s: %r where \"wb\" leaves %r"
                                % (entry, got_tree.get(entry), want_tree.get(entry)))
        way = {
            "replaced": before is not None and after is not None and before != after,
            "in place": before is not None and before == after,
            "new": before is None and after is not None,
            "unchanged": True,
        }[self.way]
        if not way:
            failures.append("not %s: file %s before, %s after" % (self.way, before, after))
        if self.way == "replaced":
            failures += self.check_failing()
        return failures

    def check_failing(self):
        """A replacement whose flush fails keeps the old file."""
        root = os.path.join(WORK, "rows", self.name, "flush-fails")
        build(root, self.scene)
        watched = os.path.join(root, self.watch)
        before, number = tree(root), file_number(watched)
        env = dict(os.environ, LD_PRELOAD=REFUSE_CALLS, ORVANTIS_REFUSE="sync=EIO")
        status, _, errors = self.run(root, CONVERTER, self.texture_at, env)
        failures = []
        if status != 255 or errors.replace(b"\r", b"") != b"File write failed\n":
            failures.append("with the flush refused: status %d, %r" % (status, errors))
        if tree(root) != before or file_number(watched) != number:
            failures.append("with the flush refused, the files changed: %r" % tree(root))
        return failures


def rows():
    old = [("file", "out.tga")]
    return [
        Row("new_name", [], "out.tga", "new", "out.tga"),
        Row("existing_file", old, "out.tga", "replaced", "out.tga"),
        # Windows refuses "wb" a read-only file, and a hidden or system one;
        # wine allows all three, the read-only one as root only (wine's
        # read-only attribute is a mode without write bits). The converter
        # leaves them to "wb".
        Row("read_only_file", old + [("mode", "out.tga", 0o444)], "out.tga",
            "in place" if IS_ROOT else "unchanged", "out.tga"),
        Row("hidden_file", old + [("dos", "out.tga", b"0x2")], "out.tga", "in place",
            "out.tga"),
        Row("system_file", old + [("dos", "out.tga", b"0x4")], "out.tga", "in place",
            "out.tga"),
        Row("directory", [("dir", "out.tga")], "out.tga", "unchanged"),
        Row("missing_directory", [], "missing\\out.tga", "unchanged"),
        Row("nul_device", [], "NUL", "unchanged"),
        Row("backslash_path", [("file", "images/out.tga")], "images\\out.tga", "replaced",
            "images/out.tga"),
        Row("slash_path", [("file", "images/out.tga")], "images/out.tga", "replaced",
            "images/out.tga"),
        Row("absolute_path", [("file", "images/out.tga")], "<root>\\images\\out.tga",
            "replaced", "images/out.tga"),
        Row("dot_dot_path", [("dir", "images"), ("file", "out.tga")], "images\\..\\out.tga",
            "replaced", "out.tga"),
        Row("through_linked_directory",
            [("file", "images/out.tga"), ("link", "linked", "images")], "linked\\out.tga",
            "replaced", "images/out.tga"),
        Row("symlink_to_file", [("file", "target.tga"), ("link", "out.tga", "target.tga")],
            "out.tga", "in place", "target.tga"),
        Row("relative_symlink",
            [("file", "images/target.tga"), ("dir", "links"),
             ("link", "links/out.tga", "../images/target.tga")],
            "links\\out.tga", "in place", "images/target.tga"),
        Row("absolute_symlink",
            [("file", "images/target.tga"), ("link", "out.tga", "<root>/images/target.tga")],
            "out.tga", "in place", "images/target.tga"),
        Row("dangling_symlink", [("dir", "images"), ("link", "out.tga", "images/made.tga")],
            "out.tga", "new", "images/made.tga"),
        Row("dangling_symlink_into_missing_directory", [("link", "out.tga", "missing/made.tga")],
            "out.tga", "unchanged"),
        Row("link_through_links",
            [("file", "images/target.tga"), ("link", "second", "images/target.tga"),
             ("link", "out.tga", "second")],
            "out.tga", "in place", "images/target.tga"),
        Row("hard_link", old + [("hard", "other.tga", "out.tga")], "out.tga", "in place",
            "out.tga"),
        Row("texture_onto_itself", [], "in.wal", "replaced", "in.wal"),
        Row("texture_onto_itself_through_link", [("link", "link.wal", "in.wal")], "link.wal",
            "in place", "in.wal"),
        Row("held_sharing_read_write", old, "out.tga", "in place", "out.tga",
            holder=("out.tga", "rw")),
        Row("held_sharing_read_write_delete", old, "out.tga", "in place", "out.tga",
            holder=("out.tga", "rwd")),
        Row("held_sharing_read", old, "out.tga", "unchanged", holder=("out.tga", "r")),
        # Held only once the new file is complete: the move is refused, and
        # the image is copied into the output in place.
        Row("held_from_the_flush", old, "out.tga", "in place", "out.tga",
            holder=("out.tga", "rw"), late=True),
        Row("standard_output_is_the_output", old, "out.tga", "in place", "out.tga",
            stdout_to="out.tga"),
        Row("japanese_names", [], "テクスチャ\\石.tga", "new", "テクスチャ/石.tga",
            texture_at="テクスチャ/石.wal"),
        Row("cyrillic_names", [("file", "Пользователь/текстура.tga")],
            "Пользователь\\текстура.tga", "replaced", "Пользователь/текстура.tga",
            texture_at="Пользователь/текстура.wal"),
        Row("greek_names", [], "Ελληνικά\\υφή.wal", "replaced", "Ελληνικά/υφή.wal",
            texture_at="Ελληνικά/υφή.wal"),
        # A user folder named in Cyrillic, the whole path absolute.
        Row("cyrillic_absolute_paths", [("file", "Пользователь/Рисунки/текстура.tga")],
            "<root>\\Пользователь\\Рисунки\\текстура.tga", "replaced",
            "Пользователь/Рисунки/текстура.tga",
            texture_at="<root>/Пользователь/Рисунки/текстура.wal"),
    ]


def main():
    work_image = os.path.join(WORK, "image.tga")
    with open(work_image, "wb") as out:
        out.write(expected_image())
    shutil.rmtree(os.path.join(WORK, "rows"), ignore_errors=True)
    # One wine server for the whole table, kept by a program that waits
    # throughout: a row that preloads a library into its program then never
    # starts a server with that library in it.
    kept = os.path.join(WORK, "kept")
    open(kept, "w").close()
    keeper = Holder(WORK, windows_path(kept), "rwd", "server")
    failed = 0
    chosen = [row for row in rows() if not CHOSEN or row.name in CHOSEN]
    for row in chosen:
        failures = row.check(work_image)
        print("%-36s %-9s %s" % (row.name, row.way, "ok" if not failures else "FAILED"))
        for failure in failures:
            print("    " + failure)
        failed += bool(failures)
    keeper.release()
    print("%d rows, %d failed" % (len(chosen), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
