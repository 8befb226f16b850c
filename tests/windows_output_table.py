#!/usr/bin/env python3
"""The Windows output table: each situation built twice, the Windows build
of the converter run under wine in one copy and orvantis_wb_reference.exe,
which writes the same image with the C library's "wb", in the other. The two
must agree on the status, the messages, what was printed, what reached a
pipe or a FIFO, and every entry left in the directory: its name as it
stands, case included, its kind, link target, link count, bytes, owner,
group, mode and extended attributes, the POSIX ACL and the DOS attributes
that wine keeps beside a file among them. A file left behind by either
shows as an entry of its own.

Each row also says which way its output must go, checked by the file's
number before and after: in place (the same file), new (a file where there
was none), or unchanged (a run that fails, a pipe or a device). Wine runs
the Windows calls on Linux file systems, whose owners, modes, extended
attributes and ACLs they do not show: every existing file is written in
place there. A row with a holder also asserts that the holder held the
file while the converter ran.

Run by tests/windows_output_test.sh, which sets up the wine prefix:

    windows_output_table.py <wine> <MinGW build> <refuse_calls.so> <work> [row...]
"""

import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import wal_fixture  # noqa: E402

WINE, PROGRAMS, REFUSE_CALLS, WORK = sys.argv[1:5]
CHOSEN = sys.argv[5:]
CONVERTER = os.path.join(PROGRAMS, "orvantis.exe")
REFERENCE = os.path.join(PROGRAMS, "orvantis_wb_reference.exe")
HOLDER = os.path.join(PROGRAMS, "orvantis_holder.exe")
IS_ROOT = os.geteuid() == 0

# 5 by 3, every index its own colour, the last one black.
WIDTH, HEIGHT = 5, 3
INDICES = bytes([1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 100, 200, 250, 254, 255])
OLD = b"an earlier image\n"
NOBODY = 65534


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# What a scene is made of, each step a tuple: ("file", path[, bytes]),
# ("dir", path), ("link", path, target), ("hard", path, existing),
# ("mode", path, mode), ("dos", path, attributes as wine stores them),
# ("xattr", path, name, value), ("acl", path, setfacl's entries),
# ("owner", path, uid, gid), ("fifo", path), ("bind", path, source) and
# ("full", directory): a file system of its own with no inode left, both
# as root.
def build(root, scene, mounts):
    os.makedirs(root)
    with open(os.path.join(root, "q2.pal"), "w") as out:
        out.write(wal_fixture.palette_text())
    for step in scene:
        kind, path = step[0], os.path.join(root, step[1])
        if kind == "file":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(step[2] if len(step) > 2 else OLD)
        elif kind == "dir":
            os.makedirs(path, exist_ok=True)
        elif kind == "link":
            os.symlink(step[2].replace("<root>", root), path)
        elif kind == "hard":
            os.link(os.path.join(root, step[2]), path)
        elif kind == "mode":
            os.chmod(path, step[2])
        elif kind == "dos":
            os.setxattr(path, "user.DOSATTRIB", step[2])
        elif kind == "xattr":
            os.setxattr(path, step[2], step[3])
        elif kind == "acl":
            subprocess.run(["setfacl", "-m", step[2], path], check=True)
        elif kind == "owner":
            os.chown(path, step[2], step[3])
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "bind":
            subprocess.run(["mount", "--bind", os.path.join(root, step[2]), path], check=True)
            mounts.append(path)
        elif kind == "full":
            make_full_file_system(path, mounts)


def make_full_file_system(path, mounts):
    image = path + ".img"
    with open(image, "wb") as out:
        out.truncate(4 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-N", "16", "-O", "^has_journal", image],
                   check=True)
    os.makedirs(path)
    subprocess.run(["mount", "-o", "loop", image, path], check=True)
    mounts.append(path)
    for number in range(1 << 16):
        try:
            open(os.path.join(path, "taken%d" % number), "x").close()
        except OSError:
            break


def unmount(mounts):
    for path in reversed(mounts):
        subprocess.run(["umount", path], check=True)


def entry(root, path):
    """What a user can see of one entry."""
    status = os.lstat(path)
    if stat.S_ISLNK(status.st_mode):
        return ("link", os.readlink(path).replace(root, "<root>"))
    try:
        attributes = {name: os.getxattr(path, name, follow_symlinks=False)
                      for name in sorted(os.listxattr(path, follow_symlinks=False))}
    except OSError:
        attributes = None
    seen = (status.st_uid, status.st_gid, oct(status.st_mode & 0o7777), attributes)
    if stat.S_ISDIR(status.st_mode):
        return ("dir",) + seen
    if stat.S_ISFIFO(status.st_mode):
        return ("fifo",) + seen
    with open(path, "rb") as data:
        return ("file", data.read(), status.st_nlink) + seen


def tree(root):
    """Every entry under root, by its name as it stands."""
    entries = {}
    for directory, names, files in os.walk(root):
        for name in sorted(names + files):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if relative.startswith("full/taken") or relative.endswith(".img"):
                continue
            entries[relative] = entry(root, path)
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
    """orvantis_holder.exe holding a file, or serving a pipe, while a
    program runs."""

    def __init__(self, root, path, share, tag, last=None):
        self.ready = os.path.join(WORK, "sync", tag + ".ready")
        self.done = os.path.join(WORK, "sync", tag + ".done")
        os.makedirs(os.path.dirname(self.ready), exist_ok=True)
        for stale in (self.ready, self.done):
            if os.path.exists(stale):
                os.remove(stale)
        arguments = [path, share, windows_path(self.ready), windows_path(self.done)]
        if share == "pipe":
            arguments = ["pipe", path, windows_path(self.ready), windows_path(last)]
        self.process = subprocess.Popen([WINE, HOLDER] + arguments, cwd=root,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.ready, "holder")
        with open(self.ready) as said:
            self.holding = said.read() == "holding\n"

    def release(self):
        """Whether it held the file, or served the pipe, throughout."""
        if not os.path.exists(self.done):
            open(self.done, "w").close()
        status = self.process.wait(timeout=120)
        return self.holding and status == 0


class Row:
    def __init__(self, name, scene, output, way, watch=None, texture_at="in.wal",
                 holder=None, stdout_to=None, stderr_to=None, refuse=None, size_limit=None,
                 fifo=None, pipe=False, root_only=False, write_fails=False):
        self.name = name
        self.scene = [("file", texture_at.replace("<root>/", ""),
                       wal_fixture.texture(WIDTH, HEIGHT, INDICES))] + scene
        self.output = output  # as given to the program
        self.way = way
        self.watch = watch  # the file whose number shows the way
        self.texture_at = texture_at
        self.holder = holder  # (path, share)
        self.stdout_to = stdout_to  # a file of the scene that stdout goes to
        self.stderr_to = stderr_to  # likewise, appended to by the shell's 2>>
        self.refuse = refuse  # calls refused to the converter (refuse_calls.so)
        self.size_limit = size_limit  # RLIMIT_FSIZE for both programs
        self.fifo = fifo  # a FIFO of the scene that a reader empties
        self.pipe = pipe  # the output is a named pipe that a server empties
        self.root_only = root_only
        # The converter reports the write that failed, where the C library
        # of "wb" misses a short one; the files must still be what "wb"
        # leaves.
        self.write_fails = write_fails

    def run(self, root, program, first):
        env = None
        if self.refuse and program == CONVERTER:
            env = dict(os.environ, LD_PRELOAD=REFUSE_CALLS, ORVANTIS_REFUSE=self.refuse)
        holder = None
        held = True
        if self.holder:
            holder = Holder(root, self.holder[0], self.holder[1], self.name)
        if self.pipe:
            holder = Holder(root, self.output, "pipe", self.name,
                            os.path.join(root, "received"))
        reader = None
        if self.fifo:
            received = open(os.path.join(root, "received"), "wb")
            reader = subprocess.Popen(["cat", os.path.join(root, self.fifo)], stdout=received)
            received.close()
        streams = []
        stdout = subprocess.PIPE
        stderr = subprocess.PIPE
        if self.stdout_to:
            stdout = open(os.path.join(root, self.stdout_to), "ab")
            streams.append(stdout)
        if self.stderr_to:
            stderr = open(os.path.join(root, self.stderr_to), "ab")
            streams.append(stderr)
        limit = self.size_limit

        def limited():
            # A write past the limit then fails, as the program is told,
            # instead of ending it.
            if limit is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        first = first.replace("<root>", windows_path(root))
        output = self.output.replace("<root>", windows_path(root))
        process = subprocess.Popen([WINE, program, first, output], cwd=root,
                                   stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                   env=env, preexec_fn=limited)
        try:
            printed, errors = process.communicate(timeout=300)
        finally:
            for stream in streams:
                stream.close()
            if holder and not self.pipe:
                held = holder.release()
        if self.pipe:
            held = holder.release()
        if reader:
            reader.wait(timeout=120)
        return (process.returncode, printed or b"", errors or b""), held

    def check(self, image_path):
        """The row's failures, as lines; none where it holds."""
        failures = []
        base = os.path.join(WORK, "rows", self.name)
        converter, reference = base + "/converter", base + "/reference"
        mounts = []
        try:
            build(converter, self.scene, mounts)
            build(reference, self.scene, mounts)
            watched = os.path.join(converter, self.watch) if self.watch else None
            before = file_number(watched) if watched else None
            got, held = self.run(converter, CONVERTER, self.texture_at)
            want, reference_held = self.run(reference, REFERENCE, windows_path(image_path))
            after = file_number(watched) if watched else None
            got_tree, want_tree = tree(converter), tree(reference)
        finally:
            unmount(mounts)
        if not held or not reference_held:
            failures.append("the holder did not hold the file throughout")
        if (self.pipe or self.fifo) and got_tree.get("received", ("",))[0:2] != (
                "file", wal_fixture.tga(WIDTH, HEIGHT, INDICES)):
            failures.append("the reader got %s, not the image" % shown(got_tree.get("received")))
        if self.write_fails:
            if got[0] != 255 or got[2].replace(b"\r", b"") != b"File write failed\n":
                failures.append("status and messages %r, not a failed write" % (got,))
        elif got != want:
            failures.append("status and messages %r where \"wb\" gives %r" % (got, want))
        for name in sorted(set(got_tree) | set(want_tree)):
            if got_tree.get(name) != want_tree.get(name):
                failures.append("%s: %s where \"wb\" leaves %s"
                                % (name, shown(got_tree.get(name)), shown(want_tree.get(name))))
        way = {
            "in place": before is not None and before == after,
            "new": before is None and after is not None,
            "unchanged": True,
        }[self.way]
        if not way:
            failures.append("not %s: file %s before, %s after" % (self.way, before, after))
        return failures


def shown(seen):
    """An entry, its bytes cut short."""
    if seen and seen[0] == "file" and len(seen[1]) > 24:
        seen = (seen[0], seen[1][:24] + b"...") + seen[2:]
    return repr(seen)


def rows():
    old = [("file", "out.tga")]
    # A Linux file with what only Linux shows: wine shows none of it.
    kept = old + [("mode", "out.tga", 0o640), ("xattr", "out.tga", "user.origin", b"kept"),
                  ("acl", "out.tga", "u:%d:r" % NOBODY)]
    held_rw = ("out.tga", "rw")
    listed = [
        Row("new_name", [], "out.tga", "new", "out.tga"),
        Row("existing_file", old, "out.tga", "in place", "out.tga"),
        # Modes, extended attributes, ACLs and owners stay as "wb" keeps them.
        Row("mode_0600", old + [("mode", "out.tga", 0o600)], "out.tga", "in place", "out.tga"),
        Row("mode_0664", old + [("mode", "out.tga", 0o664)], "out.tga", "in place", "out.tga"),
        Row("mode_0755", old + [("mode", "out.tga", 0o755)], "out.tga", "in place", "out.tga"),
        Row("attribute_and_acl", kept, "out.tga", "in place", "out.tga"),
        Row("another_owner", old + [("owner", "out.tga", NOBODY, NOBODY)], "out.tga",
            "in place", "out.tga", root_only=True),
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
        # "wb" leaves the 20 bytes the limit lets it write, and the file.
        Row("hidden_file_under_a_size_limit", old + [("dos", "out.tga", b"0x2")], "out.tga",
            "in place", "out.tga", size_limit=20, write_fails=True),
        Row("directory", [("dir", "out.tga")], "out.tga", "unchanged"),
        Row("missing_directory", [], "missing\\out.tga", "unchanged"),
        Row("nul_device", [], "NUL", "unchanged"),
        # Names as they stand on disk: typed in another case, the file keeps
        # its own; of twins that differ in case, the one typed is written.
        Row("name_in_another_case", old, "OUT.TGA", "in place", "out.tga"),
        Row("texture_onto_itself_in_another_case", [], "IN.WAL", "in place", "in.wal"),
        Row("twins_in_case", old + [("file", "OUT.TGA", b"the other twin\n")], "OUT.TGA",
            "in place", "OUT.TGA"),
        Row("new_name_in_a_directory_typed_in_another_case", [("dir", "images")],
            "IMAGES\\New.tga", "new", "images/New.tga"),
        Row("backslash_path", [("file", "images/out.tga")], "images\\out.tga", "in place",
            "images/out.tga"),
        Row("slash_path", [("file", "images/out.tga")], "images/out.tga", "in place",
            "images/out.tga"),
        Row("absolute_path", [("file", "images/out.tga")], "<root>\\images\\out.tga",
            "in place", "images/out.tga"),
        Row("dot_dot_path", [("dir", "images"), ("file", "out.tga")], "images\\..\\out.tga",
            "in place", "out.tga"),
        Row("through_linked_directory",
            [("file", "images/out.tga"), ("link", "linked", "images")], "linked\\out.tga",
            "in place", "images/out.tga"),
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
        Row("texture_onto_itself", [], "in.wal", "in place", "in.wal"),
        Row("texture_onto_itself_through_link", [("link", "link.wal", "in.wal")], "link.wal",
            "in place", "in.wal"),
        Row("held_sharing_read_write", old, "out.tga", "in place", "out.tga", holder=held_rw),
        # Nothing is flushed where the output is written in place.
        Row("held_sharing_read_write_flush_refused", old, "out.tga", "in place", "out.tga",
            holder=held_rw, refuse="sync=EIO"),
        Row("held_sharing_read_write_delete", old, "out.tga", "in place", "out.tga",
            holder=("out.tga", "rwd")),
        Row("held_sharing_read", old, "out.tga", "unchanged", holder=("out.tga", "r")),
        # The system empties no mapped file: "wb" fails, and so must the
        # converter, the viewer's bytes untouched.
        Row("mapped_for_reading", old, "out.tga", "unchanged", holder=("out.tga", "m")),
        Row("mapped_for_writing", old, "out.tga", "unchanged", holder=("out.tga", "mw")),
        Row("standard_output_is_the_output", old, "out.tga", "in place", "out.tga",
            stdout_to="out.tga"),
        Row("standard_error_is_the_output", old, "out.tga", "in place", "out.tga",
            stderr_to="out.tga"),
        # Opened once: the pipe's only instance and the FIFO's reader get
        # the whole image, and nothing before it.
        Row("named_pipe_with_one_instance", [], "\\\\.\\pipe\\orvantis-table", "unchanged",
            pipe=True),
        Row("fifo", [("fifo", "out.tga")], "out.tga", "unchanged", fifo="out.tga"),
        Row("bind_mounted_file", old + [("file", "source.tga"), ("bind", "out.tga", "source.tga")],
            "out.tga", "in place", "out.tga", root_only=True),
        # No inode left for a new name: "wb" cannot open it.
        Row("new_name_without_a_free_inode", [("full", "full")], "full\\new.tga", "unchanged",
            root_only=True),
        Row("japanese_names", [], "テクスチャ\\石.tga", "new", "テクスチャ/石.tga",
            texture_at="テクスチャ/石.wal"),
        Row("cyrillic_names", [("file", "Пользователь/текстура.tga")],
            "Пользователь\\текстура.tga", "in place", "Пользователь/текстура.tga",
            texture_at="Пользователь/текстура.wal"),
        Row("greek_names", [], "Ελληνικά\\υφή.wal", "in place", "Ελληνικά/υφή.wal",
            texture_at="Ελληνικά/υφή.wal"),
        # A user folder named in Cyrillic, the whole path absolute.
        Row("cyrillic_absolute_paths", [("file", "Пользователь/Рисунки/текстура.tga")],
            "<root>\\Пользователь\\Рисунки\\текстура.tga", "in place",
            "Пользователь/Рисунки/текстура.tga",
            texture_at="<root>/Пользователь/Рисунки/текстура.wal"),
        # Beyond the Basic Multilingual Plane, a surrogate pair in UTF-16,
        # and at the first code point that UTF-8 writes in three bytes.
        Row("name_beyond_the_basic_plane", [], "\U0001F5BC.tga", "new", "\U0001F5BC.tga"),
        Row("name_at_three_utf8_bytes", [], "\u0800\u07FF.tga", "new", "\u0800\u07FF.tga"),
    ]
    return [row for row in listed if IS_ROOT or not row.root_only]


def main():
    work_image = os.path.join(WORK, "image.tga")
    with open(work_image, "wb") as out:
        out.write(wal_fixture.tga(WIDTH, HEIGHT, INDICES))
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
        print("%-48s %-9s %s" % (row.name, row.way, "ok" if not failures else "FAILED"))
        for failure in failures:
            print("    " + failure)
        failed += bool(failures)
    keeper.release()
    print("%d rows, %d failed" % (len(chosen), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
