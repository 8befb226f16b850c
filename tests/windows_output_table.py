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

With --replacing, the MinGW build is the test build that takes the stance
of Windows itself under wine (the mingw-replacing preset), so that existing
files are replaced there as on Windows. Each row then states the way it
must go in that build too: a replaced file must hold the image under the
name as it stands on disk, be a new file, and leave nothing beside it. Its
owner, mode, extended attributes and ACL are what wine gives a new file
given the old one's DACL, the one difference from "wb" that such a row
allows. Rows of that build alone hold a replacement to what it promises
where "wb" has nothing to compare: a run killed before the move, a refused
flush, a holder that comes just before the move, wine's own renames
refused in its server, full disks, a name taken during the run, and
another program's file put over the new one. Rows of the same kind hold
both builds to what they promise of a new name: another program that
puts a file at it, replaces its directory or renames a file over the new
one during the run.

Run by tests/windows_output_test.sh, which sets up the wine prefix:

    windows_output_table.py [--replacing] <wine> <MinGW build> <refuse_calls.so> <work> [row...]
"""

import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import wal_fixture  # noqa: E402

REPLACING = sys.argv[1:2] == ["--replacing"]
ARGUMENTS = sys.argv[2:] if REPLACING else sys.argv[1:]
WINE, PROGRAMS, REFUSE_CALLS, WORK = ARGUMENTS[0:4]
CHOSEN = ARGUMENTS[4:]
CONVERTER = os.path.join(PROGRAMS, "orvantis.exe")
REFERENCE = os.path.join(PROGRAMS, "orvantis_wb_reference.exe")
HOLDER = os.path.join(PROGRAMS, "orvantis_holder.exe")
IS_ROOT = os.geteuid() == 0

# 5 by 3, every index its own colour, the last one black.
WIDTH, HEIGHT = 5, 3
INDICES = bytes([1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 100, 200, 250, 254, 255])
OLD = b"an earlier image\n"
NOBODY = 65534
# Wider and taller than the table's texture: its image, of 11538 bytes,
# takes three pages of a file system.
LARGE = (80, 48, bytes((index * 7 + index // 80) % 256 for index in range(80 * 48)))
PAGE = os.sysconf("SC_PAGE_SIZE")
LARGE_IMAGE = wal_fixture.tga(*LARGE)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# What a scene is made of, each step a tuple: ("file", path[, bytes]),
# ("dir", path), ("link", path, target), ("hard", path, existing),
# ("mode", path, mode), ("dos", path, attributes as wine stores them),
# ("xattr", path, name, value), ("acl", path, setfacl's entries),
# ("owner", path, uid, gid), ("fifo", path), ("bind", path, source) and
# ("full", directory): a file system of its own with no inode left, and
# ("small", directory, old bytes, room, inodes left): a file system of its
# own holding out.tga, filled so that exactly room bytes are free, with no
# inode left where inodes left is false; both as root.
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
        elif kind == "small":
            make_small_file_system(path, step[2], step[3], step[4], mounts)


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


def make_small_file_system(path, old, room, inodes_left, mounts):
    os.makedirs(path)
    # Its root, out.tga and the filler are all its inodes, where none is
    # to be left. A sticky root would keep the old file in place.
    options = "mode=0755,size=64k" + ("" if inodes_left else ",nr_inodes=3")
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], check=True)
    mounts.append(path)
    with open(os.path.join(path, "out.tga"), "wb") as out:
        out.write(old)
    free = os.statvfs(path)
    with open(os.path.join(path, "filler"), "wb") as out:
        out.write(bytes(free.f_bavail * free.f_frsize - room))
    free = os.statvfs(path)
    if free.f_bavail * free.f_frsize != room or (free.f_favail == 0) == inodes_left:
        raise RuntimeError("%s: %d bytes and %d inodes free, not %d bytes and %s"
                           % (path, free.f_bavail * free.f_frsize, free.f_favail, room,
                              "some inodes" if inodes_left else "none"))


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
                 fifo=None, pipe=False, root_only=False, write_fails=False, replacing=None,
                 wine_replaces=False, wine_leaves=False, texture=None, shipped_only=False):
        self.name = name
        self.texture = texture  # (width, height, indices), where not the table's own
        self.scene = [("file", texture_at.replace("<root>/", ""),
                       wal_fixture.texture(*(texture or (WIDTH, HEIGHT, INDICES))))] + scene
        self.output = output  # as given to the program
        # The way under the replacing build, where it differs.
        self.way = replacing if REPLACING and replacing else way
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
        # Under the replacing build: wine renames over a file that Windows
        # would not, which is then replaced where "wb" fails; or wine's
        # ReplaceFileW, refused, leaves its empty rf*.tmp beside the file.
        self.wine_replaces = REPLACING and wine_replaces
        self.wine_leaves = REPLACING and wine_leaves
        # A row that the replacing build holds to promises of its own, in a
        # PromiseRow of the same name.
        self.shipped_only = shipped_only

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
        if self.texture:
            image_path = image_of(base, self.texture)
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
        if self.wine_leaves and not wine_file_left(got_tree):
            failures.append("no rf*.tmp of wine's left, as its refused ReplaceFileW leaves")
        if self.wine_replaces:
            want = (0, want[1], b"")
            want_tree[self.watch] = ("file", wal_fixture.tga(WIDTH, HEIGHT, INDICES)) + \
                want_tree[self.watch][2:]
        if self.write_fails:
            if got[0] != 255 or got[2].replace(b"\r", b"") != b"File write failed\n":
                failures.append("status and messages %r, not a failed write" % (got,))
        elif got != want:
            failures.append("status and messages %r where \"wb\" gives %r" % (got, want))
        if self.way == "replaced" and self.watch in want_tree:
            want_tree[self.watch] = as_new_file(want_tree[self.watch])
        for name in sorted(set(got_tree) | set(want_tree)):
            if got_tree.get(name) != want_tree.get(name):
                failures.append("%s: %s where \"wb\" leaves %s"
                                % (name, shown(got_tree.get(name)), shown(want_tree.get(name))))
        way = {
            "in place": before is not None and before == after,
            "new": before is None and after is not None,
            "replaced": before is not None and after is not None and before != after,
            "unchanged": True,
        }[self.way]
        if not way:
            failures.append("not %s: file %s before, %s after" % (self.way, before, after))
        return failures


def image_of(base, texture):
    """The image of a texture of a row's own, in a file of the row's."""
    os.makedirs(base, exist_ok=True)
    path = os.path.join(base, "image.tga")
    with open(path, "wb") as out:
        out.write(wal_fixture.tga(*texture))
    return path


def wine_file_left(entries):
    """Takes out of entries the one empty rf*.tmp that a refused
    ReplaceFileW of wine's leaves, and says whether it was there."""
    left = [name for name in entries if re.fullmatch(r"rf[0-9a-f]+\.tmp", name)
            and entries[name][0:2] == ("file", b"")]
    for name in left:
        del entries[name]
    return len(left) == 1


def as_new_file(seen):
    """What "wb" leaves, as a replacement shows it: wine turns the DACL given
    into mode 0775."""
    return seen[:5] + ("0o775",) + seen[6:]


def shown(seen):
    """An entry, its bytes cut short."""
    if seen and seen[0] == "file" and len(seen[1]) > 24:
        seen = (seen[0], seen[1][:24] + b"...") + seen[2:]
    return repr(seen)


def long_path_row(length, way, replacing):
    """An existing output whose whole path, as the program is given it, has
    length characters: folders of a row's own under its root, the same
    length for the converter's copy and the reference's."""
    name = "path_of_%d_characters" % length
    root = windows_path(os.path.join(WORK, "rows", name, "converter"))
    left = length - len(root) - len("\\out.tga")
    folders = []
    while left > 0:
        size = min(left, 101) if left != 102 else 51
        folders.append("d" * (size - 1))
        left -= size
    relative = "/".join(folders + ["out.tga"])
    output = "<root>\\" + relative.replace("/", "\\")
    if len(output.replace("<root>", root)) != length:
        raise RuntimeError("%s: a path of %d characters" % (name, len(output)))
    return Row(name, [("file", relative)], output, way, relative, replacing=replacing)


def rows():
    old = [("file", "out.tga")]
    # A Linux file with what only Linux shows: wine shows none of it.
    kept = old + [("mode", "out.tga", 0o640), ("xattr", "out.tga", "user.origin", b"kept"),
                  ("acl", "out.tga", "u:%d:r" % NOBODY)]
    held_rw = ("out.tga", "rw")
    listed = [
        Row("new_name", [], "out.tga", "new", "out.tga"),
        Row("existing_file", old, "out.tga", "in place", "out.tga", replacing="replaced"),
        # Modes, extended attributes, ACLs and owners stay as "wb" keeps them.
        Row("mode_0600", old + [("mode", "out.tga", 0o600)], "out.tga", "in place", "out.tga"),
        Row("mode_0664", old + [("mode", "out.tga", 0o664)], "out.tga", "in place", "out.tga", replacing="replaced"),
        Row("mode_0755", old + [("mode", "out.tga", 0o755)], "out.tga", "in place", "out.tga", replacing="replaced"),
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
        Row("name_in_another_case", old, "OUT.TGA", "in place", "out.tga", replacing="replaced"),
        Row("texture_onto_itself_in_another_case", [], "IN.WAL", "in place", "in.wal", replacing="replaced"),
        Row("twins_in_case", old + [("file", "OUT.TGA", b"the other twin\n")], "OUT.TGA",
            "in place", "OUT.TGA"),
        Row("new_name_in_a_directory_typed_in_another_case", [("dir", "images")],
            "IMAGES\\New.tga", "new", "images/New.tga"),
        Row("backslash_path", [("file", "images/out.tga")], "images\\out.tga", "in place",
            "images/out.tga", replacing="replaced"),
        Row("slash_path", [("file", "images/out.tga")], "images/out.tga", "in place",
            "images/out.tga", replacing="replaced"),
        Row("absolute_path", [("file", "images/out.tga")], "<root>\\images\\out.tga",
            "in place", "images/out.tga", replacing="replaced"),
        Row("dot_dot_path", [("dir", "images"), ("file", "out.tga")], "images\\..\\out.tga",
            "in place", "out.tga", replacing="replaced"),
        Row("through_linked_directory",
            [("file", "images/out.tga"), ("link", "linked", "images")], "linked\\out.tga",
            "in place", "images/out.tga", replacing="replaced"),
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
        Row("texture_onto_itself", [], "in.wal", "in place", "in.wal", replacing="replaced"),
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
        # Wine renames over a file mapped for reading.
        Row("mapped_for_reading", old, "out.tga", "unchanged", "out.tga", holder=("out.tga", "m"),
            replacing="replaced", wine_replaces=True),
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
            "out.tga", "in place", "out.tga", root_only=True, wine_leaves=True),
        # No inode left for a new name: "wb" cannot open it.
        Row("new_name_without_a_free_inode", [("full", "full")], "full\\new.tga", "unchanged",
            root_only=True),
        # Room for the image in place of the old output, not beside it: no
        # block and no inode left. "wb" reuses the old file's block.
        Row("no_room_beside_the_old_output", [("small", "small", OLD, 0, False)],
            "small\\out.tga", "in place", "small/out.tga", root_only=True, shipped_only=True),
        # Room for the start of the image only, in place as beside: "wb"
        # leaves the start of the image, and the converter says so.
        Row("disk_full_while_the_new_file_is_written", [("small", "small", OLD, PAGE, True)],
            "small\\out.tga", "in place", "small/out.tga", root_only=True, write_fails=True,
            texture=LARGE, shipped_only=True),
        Row("japanese_names", [], "テクスチャ\\石.tga", "new", "テクスチャ/石.tga",
            texture_at="テクスチャ/石.wal"),
        Row("cyrillic_names", [("file", "Пользователь/текстура.tga")],
            "Пользователь\\текстура.tga", "in place", "Пользователь/текстура.tga",
            texture_at="Пользователь/текстура.wal", replacing="replaced"),
        Row("greek_names", [], "Ελληνικά\\υφή.wal", "in place", "Ελληνικά/υφή.wal",
            texture_at="Ελληνικά/υφή.wal", replacing="replaced"),
        # A user folder named in Cyrillic, the whole path absolute.
        Row("cyrillic_absolute_paths", [("file", "Пользователь/Рисунки/текстура.tga")],
            "<root>\\Пользователь\\Рисунки\\текстура.tga", "in place",
            "Пользователь/Рисунки/текстура.tga",
            texture_at="<root>/Пользователь/Рисунки/текстура.wal", replacing="replaced"),
        # Beyond the Basic Multilingual Plane, a surrogate pair in UTF-16,
        # and at the first code point that UTF-8 writes in three bytes.
        Row("name_beyond_the_basic_plane", [], "\U0001F5BC.tga", "new", "\U0001F5BC.tga"),
        Row("name_at_three_utf8_bytes", [], "\u0800\u07FF.tga", "new", "\u0800\u07FF.tga"),
        # A directory that every user may write to, sticky as /tmp is: wine
        # shows a new file there a DACL other than the one given.
        Row("file_in_a_sticky_directory", [("file", "shared/out.tga"), ("mode", "shared", 0o1777)],
            "shared\\out.tga", "in place", "shared/out.tga"),
        # Paths about MAX_PATH, 260 characters, which "wb" writes under wine.
        # From 256 the path the system reached the file by takes a second
        # call, and 264 or more wine does not give; from 257 wine's
        # ReplaceFileW has no room for a name of its own beside the file.
        long_path_row(256, "in place", "replaced"),
        long_path_row(259, "in place", "in place"),
        long_path_row(262, "in place", "in place"),
        long_path_row(300, "in place", "in place"),
    ]
    return [row for row in listed if not (REPLACING and row.shipped_only)]


IMAGE = wal_fixture.tga(WIDTH, HEIGHT, INDICES)
HOOK_BYTES = b"put here by another program\n"
FAILED_WRITE = (255, b"File write failed\n")
WINESERVER = os.environ.get("ORVANTIS_WINESERVER", "wineserver")
ARCH = os.uname().machine


class Server:
    """A wine server of its own, in a copy of the table's prefix, started
    with the preload library and the given variables: ReplaceFileW's renames
    are the server's. Stopped again once the row has run."""

    def __init__(self, variables):
        self.prefix = os.path.join(WORK, "server-prefix")
        if not os.path.isdir(self.prefix):
            shutil.copytree(os.environ["WINEPREFIX"], self.prefix, symlinks=True)
        self.env = dict(os.environ, WINEPREFIX=self.prefix)
        subprocess.run(["setarch", ARCH, "-R", WINESERVER, "-p"], check=True,
                       env=dict(self.env, LD_PRELOAD=REFUSE_CALLS, **variables))

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.env)


class PromiseRow:
    """A row held to promises of its own where "wb" has nothing to compare,
    of the replacing build alone unless both_builds is set: the converter
    runs once, and promise(result) gives the failures. The result has the
    status and standard error (line ends as Linux writes them), the entries
    left, the output's file number before and after, what the preload
    library said it did, what the row did at its pause, and whether a
    holder that came then held. With reference set, "wb" runs too, in a
    twin of the scene, and the result has what it gave there: its status
    and standard error, the output's bytes and whether it is the same file,
    to show that the scene is what the row means.

    A pause, (when, acts), stops the converter at the first call of that
    kind (ORVANTIS_HOOK's WHEN, "write" or "sync"), and each act, a function
    of the scene's root, does there what another program would, giving
    what it did as a dict: a file number, a holder. The entries are taken
    when the converter has ended, while such a holder still holds."""

    def __init__(self, name, scene, promise, output="out.tga", hook=None, refuse=None,
                 server=None, pause=None, root_only=False, watch="out.tga",
                 texture=None, reference=False, both_builds=False):
        self.name = name
        self.texture = texture or (WIDTH, HEIGHT, INDICES)
        self.scene = [("file", "in.wal", wal_fixture.texture(*self.texture))] + scene
        self.promise = promise
        self.output = output
        self.hook = hook  # ORVANTIS_HOOK for the converter
        self.refuse = refuse  # ORVANTIS_REFUSE for the converter
        self.server = server  # the variables of a server of its own
        self.pause = pause
        self.root_only = root_only
        self.watch = watch  # the output, as it stands on disk
        self.reference = reference
        self.both_builds = both_builds
        self.way = "promised"

    def run_reference(self, mounts):
        base = os.path.join(WORK, "rows", self.name)
        twin = os.path.join(base, "reference")
        build(twin, self.scene, mounts)
        watched = os.path.join(twin, self.watch)
        before = file_number(watched)
        process = subprocess.run([WINE, REFERENCE, windows_path(image_of(base, self.texture)),
                                  self.output], cwd=twin, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(watched, "rb") as left:
            data = left.read()
        return dict(status=process.returncode, errors=process.stderr.replace(b"\r", b""),
                    data=data, same=before == file_number(watched))

    def check(self, image_path):
        root = os.path.join(WORK, "rows", self.name, "converter")
        fired = os.path.join(WORK, "rows", self.name, "fired")
        pause = os.path.join(root, "paused")
        mounts = []
        server = None
        done = {}
        try:
            build(root, self.scene, mounts)
            before = file_number(os.path.join(root, self.watch))
            env = dict(os.environ)
            if self.hook or self.refuse or self.pause:
                hooks = [self.hook] if self.hook else []
                if self.pause:
                    hooks.append("%s:pause:%s" % (self.pause[0], pause))
                env.update(LD_PRELOAD=REFUSE_CALLS, ORVANTIS_FIRED=fired,
                           ORVANTIS_HOOK=",".join(hooks), ORVANTIS_REFUSE=self.refuse or "",
                           ORVANTIS_HOOK_MODE="0644")
            if self.server:
                server = Server(dict(self.server, ORVANTIS_FIRED=fired))
                env["WINEPREFIX"] = server.prefix
            # To a file: the programs that the first program of a new server
            # starts keep its streams open until the server goes.
            errors_file = open(os.path.join(WORK, "rows", self.name, "errors"), "w+b")
            process = subprocess.Popen([WINE, CONVERTER, "in.wal", self.output], cwd=root,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=errors_file, env=env)
            errors_file.close()
            if self.pause:
                # A run that ends before its pause has nothing to wait for.
                while not os.path.exists(pause) and process.poll() is None:
                    time.sleep(0.02)
                if os.path.exists(pause):
                    try:
                        for act in self.pause[1]:
                            done.update(act(root))
                    finally:
                        os.remove(pause)
            process.wait(timeout=300)
            with open(os.path.join(WORK, "rows", self.name, "errors"), "rb") as said_file:
                errors = said_file.read()
            after = file_number(os.path.join(root, self.watch))
            entries = tree(root)
            reference = self.run_reference(mounts) if self.reference else None
        finally:
            held = done["holder"].release() if "holder" in done else None
            if server:
                server.stop()
            unmount(mounts)
        said = []
        if os.path.exists(fired):
            with open(fired) as lines:
                said = lines.read().splitlines()
        entries.pop("q2.pal", None)
        entries.pop("in.wal", None)
        result = dict(status=process.returncode, errors=errors.replace(b"\r", b""),
                      entries=entries, before=before, after=after, fired=said, held=held,
                      reference=reference, done=done)
        return self.promise(result)


def own_new_file(root, directory=""):
    """The run's own new file, its one .orvantis-*.tmp, as a path from the
    scene's root."""
    folder = os.path.join(root, directory)
    names = [name for name in os.listdir(folder)
             if re.fullmatch(r"\.orvantis-[0-9a-f]{16}\.tmp", name)]
    if len(names) != 1:
        raise RuntimeError("not one new file of the run's in %s: %s" % (folder, names))
    return os.path.join(directory, names[0])


# What another program does at a row's pause.

def hold(path, share):
    """Opens path, or the run's own new file where path is None, sharing
    share, until the entries are taken."""
    def act(root):
        held = path or own_new_file(root)
        return {"holder": Holder(root, held, share, os.path.basename(os.path.dirname(root)))}
    return act


def put_file(path, mode=0o644):
    """Renames a file of its own, HOOK_BYTES, over whatever is at path;
    its number is done["put"]."""
    def act(root):
        target = os.path.join(root, path or own_new_file(root))
        made = target + ".other"
        with open(made, "wb") as out:
            out.write(HOOK_BYTES)
        os.chmod(made, mode)
        os.rename(made, target)
        return {"put": file_number(target)}
    return act


def replace_directory(path):
    """Removes the directory path, and everything in it, and makes another
    there, made before the first went, so that it has another number."""
    def act(root):
        made = os.path.join(root, path + ".other")
        os.mkdir(made)
        shutil.rmtree(os.path.join(root, path))
        os.rename(made, os.path.join(root, path))
        return {}
    return act


def expect(*checks):
    """A promise made of checks, each a function of the result that gives a
    failure or None."""
    def promise(result):
        return [failure for failure in (check(result) for check in checks) if failure]
    return promise


def status(code, errors=b""):
    def check(result):
        if (result["status"], result["errors"]) != (code, errors):
            return "status %r and %r, not %r and %r" % (result["status"], result["errors"],
                                                        code, errors)
    return check


def holds(name, data):
    def check(result):
        seen = result["entries"].get(name)
        if not seen or seen[0:2] != ("file", data):
            return "%s: %s, not a file of %r" % (name, shown(seen), data[:24])
    return check


def mode_of(name, mode):
    """The entry's mode: under wine a replaced file shows 0775."""
    def check(result):
        seen = result["entries"].get(name)
        if not seen or seen[5] != mode:
            return "%s: %s, not of mode %s" % (name, shown(seen), mode)
    return check


def only(*names, wine_file=False):
    """Nothing left beside the named entries but, where wine_file is set,
    the one rf*.tmp that wine's refused ReplaceFileW leaves; an entry named
    '.orvantis-*.tmp' stands for the run's own new file."""
    def check(result):
        entries = dict(result["entries"])
        if wine_file and not wine_file_left(entries):
            return "no rf*.tmp of wine's left in %s" % sorted(result["entries"])
        left = sorted(entries)
        kept = [name for name in left if re.fullmatch(r"\.orvantis-[0-9a-f]{16}\.tmp", name)]
        wanted = sorted(name for name in names if name != ".orvantis-*.tmp")
        if ".orvantis-*.tmp" in names and len(kept) == 1:
            left.remove(kept[0])
        if left != wanted:
            return "entries %s, not %s" % (left, sorted(names))
    return check


def holds_new_file(data):
    """The one .orvantis-*.tmp holds data."""
    def check(result):
        seen = [entry for name, entry in result["entries"].items()
                if re.fullmatch(r"\.orvantis-[0-9a-f]{16}\.tmp", name)]
        if len(seen) != 1 or seen[0][0:2] != ("file", data):
            return ".orvantis-*.tmp: %s, not one file of %r" % (
                [shown(entry) for entry in seen], data[:24])
    return check


def kept_image():
    """The image whole under the run's own temporary name."""
    def check(result):
        for name, seen in result["entries"].items():
            if re.fullmatch(r"\.orvantis-[0-9a-f]{16}\.tmp", name) and seen[0:2] == (
                    "file", IMAGE):
                return None
        return "no .orvantis-*.tmp with the image in %s" % sorted(result["entries"])
    return check


def same_file(same):
    def check(result):
        if (result["before"] == result["after"]) != same or result["after"] is None:
            return "file %s before, %s after: not %s" % (
                result["before"], result["after"], "the same file" if same else "a new one")
    return check


def fired(*lines):
    def check(result):
        missing = [line for line in lines if line not in result["fired"]]
        if missing:
            return "never fired: %s (fired: %s)" % (missing, result["fired"])
    return check


def wb_gives(code, errors, data, same):
    """What "wb" gave in the twin of the scene: a reference run that did
    not go as the row means fails it, so that it cannot pass by chance."""
    def check(result):
        seen = result["reference"]
        if ((seen["status"], seen["errors"]) != (code, errors) or not data(seen["data"])
                or seen["same"] != same):
            return "\"wb\" gave %r and %r, %d bytes, %s" % (
                seen["status"], seen["errors"], len(seen["data"]),
                "in place" if seen["same"] else "in a new file")
    return check


def holder_held():
    def check(result):
        if not result["held"]:
            return "the holder that came at the pause did not hold the file"
    return check


def put_is_output(same):
    """Whether the output is, by its number, the file another program put
    at its name: written in place, or replaced by a new one."""
    def check(result):
        put = result["done"].get("put")
        if put is None or (result["after"] == put) != same:
            return "file %s put there, %s after: not %s" % (
                put, result["after"], "the same file" if same else "a new one")
    return check


def promise_rows():
    old = [("file", "out.tga")]
    replaced = [status(0), holds("out.tga", IMAGE), same_file(False), only("out.tga")]
    kept = [status(*FAILED_WRITE), holds("out.tga", OLD), same_file(True)]
    # ReplaceFileW's first rename, of the old file to wine's rf*.tmp, and its
    # second, of the new file to the old name, then MoveFileExW's.
    first = {"ORVANTIS_RENAME_MATCH": "rf"}
    second = {"ORVANTIS_RENAME_MATCH": ".orvantis-"}
    listed = [
        # Killed before the move, with the image complete: the old file is
        # whole, and only the new one is left beside it.
        PromiseRow("killed_at_the_flush", old, expect(
            holds("out.tga", OLD), same_file(True), only("out.tga", ".orvantis-*.tmp"),
            fired("hook sync:kill")), hook="sync:kill"),
        PromiseRow("killed_at_the_first_write", old, expect(
            holds("out.tga", OLD), same_file(True), only("out.tga", ".orvantis-*.tmp"),
            fired("hook write:kill")), hook="write:kill"),
        # The flush is made before the move: refused, the old file stays.
        PromiseRow("flush_refused", old, expect(*kept, only("out.tga"),
                                                  fired("refused sync")), refuse="sync=EIO"),
        # A holder that came after the first look, one that shares delete so
        # that the rename itself would go through: looked for again just
        # before the move, it gets the image in place.
        PromiseRow("holder_at_the_flush", old, expect(
            status(0), holds("out.tga", IMAGE), same_file(True), only("out.tga"),
            holder_held(), fired("hook sync:pause")), pause=("sync", [hold("out.tga", "rwd")])),
        # ReplaceFileW refused, or failed, with both files as they were (the
        # old file busy, denied, or on another device): the old file is
        # written in place.
        PromiseRow("first_rename_busy", old, expect(
            status(0), holds("out.tga", IMAGE), same_file(True), only("out.tga", wine_file=True),
            fired("refused rename")), server=dict(first, ORVANTIS_REFUSE="rename=EBUSY")),
        PromiseRow("first_rename_denied", old, expect(
            status(0), holds("out.tga", IMAGE), same_file(True), only("out.tga", wine_file=True),
            fired("refused rename")), server=dict(first, ORVANTIS_REFUSE="rename=EACCES")),
        PromiseRow("first_rename_across_devices", old, expect(
            status(0), holds("out.tga", IMAGE), same_file(True), only("out.tga", wine_file=True),
            fired("refused rename")), server=dict(first, ORVANTIS_REFUSE="rename=EXDEV")),
        # Where the old file is not at its name by then, another program's put
        # there as the move began, the run fails, and that file stays.
        PromiseRow("first_rename_across_devices_old_file_replaced", old, expect(
            status(*FAILED_WRITE), holds("out.tga", HOOK_BYTES), only("out.tga", wine_file=True),
            fired("refused rename", "hook rename:file")),
            server=dict(first, ORVANTIS_REFUSE="rename=EXDEV", ORVANTIS_HOOK="rename:file:" + os.path.join(
                WORK, "rows", "first_rename_across_devices_old_file_replaced", "converter",
                "out.tga"))),
        # The old file gone, the new one still under its own name: moved to
        # the free name, or kept there whole when that is refused too.
        PromiseRow("second_rename_busy", old, expect(
            *replaced, fired("refused rename")), server=dict(second, ORVANTIS_REFUSE="rename#1=EBUSY")),
        PromiseRow("second_rename_across_devices", old, expect(
            *replaced, fired("refused rename")), server=dict(second, ORVANTIS_REFUSE="rename#1=EXDEV")),
        # The first temporary name found taken, as a name planted there or
        # left by an earlier run would be: the next is tried, and the old
        # file replaced all the same.
        PromiseRow("temporary_name_taken", old, expect(
            *replaced, fired("refused create")),
            server=dict(ORVANTIS_REFUSE="create#1=EEXIST", ORVANTIS_CREATE_MATCH=".orvantis-")),
        # Typed in another case: the free name is the old file's as it stood.
        PromiseRow("second_rename_busy_typed_in_another_case", old, expect(
            *replaced, fired("refused rename")), output="OUT.TGA",
            server=dict(second, ORVANTIS_REFUSE="rename#1=EBUSY")),
        PromiseRow("every_move_refused", old, expect(
            status(*FAILED_WRITE), only(".orvantis-*.tmp"), kept_image(), fired("refused rename")),
            server=dict(second, ORVANTIS_REFUSE="rename=EACCES")),
        # A name free at the first look, a file put there by another program
        # before the image went in: looked at again, the new file is flushed
        # before it replaces that file, and a refused flush keeps it; a file
        # whose mode wine cannot give a new one is written in place, in both
        # builds. Each is told by its number.
        PromiseRow("name_taken_during_the_run", [], expect(
            *replaced[:2], mode_of("out.tga", "0o775"), only("out.tga"), put_is_output(False),
            fired("hook write:pause")), pause=("write", [put_file("out.tga")])),
        PromiseRow("name_taken_during_the_run_flush_refused", [], expect(
            status(*FAILED_WRITE), holds("out.tga", HOOK_BYTES), only("out.tga"),
            put_is_output(True), fired("hook write:pause", "refused sync")),
            pause=("write", [put_file("out.tga")]), refuse="sync=EIO"),
        PromiseRow("name_taken_during_the_run_written_in_place", [], expect(
            status(0), holds("out.tga", IMAGE), mode_of("out.tga", "0o600"), only("out.tga"),
            put_is_output(True), fired("hook write:pause")),
            pause=("write", [put_file("out.tga", 0o600)]), both_builds=True),
        # Another program renames a file of its own over the run's new file,
        # under its temporary name, before that is moved or copied in: the
        # name no longer leads to the new file, and that file, the image
        # lost with it, is never taken for it. The old file stays, and the
        # other program's file where it put it.
        PromiseRow("new_file_renamed_over_at_the_flush", old, expect(
            *kept, only("out.tga", ".orvantis-*.tmp"), holds_new_file(HOOK_BYTES),
            fired("hook sync:pause")), pause=("sync", [put_file(None)])),
        PromiseRow("new_file_renamed_over_with_a_holder_at_the_flush", old, expect(
            *kept, only("out.tga", ".orvantis-*.tmp"), holds_new_file(HOOK_BYTES),
            holder_held(), fired("hook sync:pause")),
            pause=("sync", [hold("out.tga", "rwd"), put_file(None)])),
        PromiseRow("new_file_renamed_over_before_a_new_name", [], expect(
            status(*FAILED_WRITE), only(".orvantis-*.tmp"), holds_new_file(HOOK_BYTES),
            fired("hook write:pause")), pause=("write", [put_file(None)]), both_builds=True),
        # The directory of a new name removed, and another made at its path,
        # while the image went in: "wb" could not have opened the name in
        # the directory that was there, and nothing is made in this one.
        PromiseRow("new_name_directory_replaced_during_the_run", [("dir", "images")], expect(
            status(255, b"File open failed\n"), only("images"), fired("hook write:pause")),
            output="images\\out.tga", watch="images/out.tga",
            pause=("write", [replace_directory("images")]), both_builds=True),
        # Room for the image in place of the old output, where "wb" puts
        # it, but no block and no inode beside it; then room for the start
        # of the image only, where "wb" is cut short without a word. The
        # old file stays, and nothing beside it.
        PromiseRow("no_room_beside_the_old_output", [("small", "small", OLD, 0, False)],
                     expect(status(*FAILED_WRITE), holds("small/out.tga", OLD), same_file(True),
                            only("small", "small/out.tga", "small/filler"),
                            wb_gives(0, b"", lambda data: data == IMAGE, True)),
                     output="small\\out.tga", watch="small/out.tga", reference=True,
                     root_only=True),
        PromiseRow("disk_full_while_the_new_file_is_written",
                     [("small", "small", OLD, PAGE, True)],
                     expect(status(*FAILED_WRITE), holds("small/out.tga", OLD), same_file(True),
                            only("small", "small/out.tga", "small/filler"),
                            wb_gives(0, b"", lambda data: 0 < len(data) < len(
                                LARGE_IMAGE) and LARGE_IMAGE.startswith(data), True)),
                     output="small\\out.tga", watch="small/out.tga", texture=LARGE,
                     reference=True, root_only=True),
    ]
    return [row for row in listed if REPLACING or row.both_builds]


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
    listed = rows() + promise_rows()
    chosen = [row for row in listed if not CHOSEN or row.name in CHOSEN]
    # Mounts and another user's file take root: without it those rows are
    # left out, and named.
    left_out = [row.name for row in chosen if row.root_only and not IS_ROOT]
    if left_out:
        print("left out, as they need root: " + ", ".join(left_out))
    chosen = [row for row in chosen if IS_ROOT or not row.root_only]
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
