#!/usr/bin/env bash
# Runs the converter on real file systems, mounted in a scratch directory,
# beside the reference writer that opens its output with "wb": on each, into
# a new name, over an existing file of mode 0640, in place over the texture,
# on a full disk with an older output present, over a file in a quota
# project on xfs, and as the unprivileged user (uid and gid 65534) where the
# mount lets that user write.
#
#   tests/filesystems_test.sh <orvantis> <orvantis_wb_reference>
#
# Each case runs the converter and the reference in twin directories on the
# same file system, and both must leave the same status, messages, bytes,
# mode, owner, group and names in the directory; "wb" must also give the
# status the case means, so that a mount that refuses every write (read-only,
# I/O errors) fails its cases instead of passing them. Inode numbers are not
# compared: the converter may put its output in place by a rename. Two cases
# have their own expectation, because there the converter keeps the old
# file where "wb" would have reused its blocks: a full disk over an older
# output, and a tmpfs without a free inode over an existing file. Both must
# fail with "File write failed" and leave the directory exactly as it was.
# Where the converter writes in place (an append-only directory, a
# bind-mounted file), the full disk is compared with "wb" like the rest.
#
#   tests/filesystems_test.sh <orvantis> <orvantis_wb_reference> in-place
#
# holds a converter built with the portable backend, which writes every
# output in place, to "wb" in those two cases as well.
#
# Prints one line a case. Needs root, mount and /dev/fuse, and exits 77
# (skipped) without them; a file system whose tools are missing is skipped
# alone. With ORVANTIS_REQUIRE_ALL set, as in CI, each skip is a failure
# instead. Exits 1 when a case failed.
set -uo pipefail
umask 022
PATH=$PATH:/usr/sbin:/sbin

skip_all() {
    if [ -n "${ORVANTIS_REQUIRE_ALL:-}" ]; then
        echo "FAIL: $1 (ORVANTIS_REQUIRE_ALL is set)"
        exit 1
    fi
    echo "SKIP: $1"
    exit 77
}

way=${3:-replaces}
if ! { (($# == 2 || $# == 3)) && [[ $way == replaces || $way == in-place ]]; }; then
    echo "usage: $0 <orvantis> <orvantis_wb_reference> [replaces|in-place]" >&2
    exit 2
fi
[ "$(id -u)" = 0 ] || skip_all "not run as root"
[ -c /dev/fuse ] || skip_all "/dev/fuse is not available"
command -v python3 >/dev/null || skip_all "python3 is not installed"

# with_watchdog <seconds> <pid> <command...>: runs the command in this shell;
# if it takes longer, kills the process <pid>, a FUSE daemon, so that every
# request pending on its file system fails instead of hanging.
with_watchdog() {
    local seconds=$1 pid=$2 watchdog status=0
    shift 2
    (
        trap 'kill "$sleeper" 2>/dev/null; wait "$sleeper"; exit 0' TERM
        sleep "$seconds" &
        sleeper=$!
        wait "$sleeper" && kill -KILL "$pid" 2>/dev/null
    ) &
    watchdog=$!
    "$@" || status=$?
    kill "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
    return "$status"
}

scratch=$(mktemp -d) || exit 1
mounts=()  # mount points, unmounted in reverse order
daemons=() # for each, the pid of its FUSE daemon, or -
loops=()   # loop devices, detached after them
cleanup() {
    local i pid tries
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        pid=${daemons[i]}
        if [ "$pid" = - ]; then
            umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" ||
                echo "cleanup: cannot unmount ${mounts[i]}"
            continue
        fi
        with_watchdog 10 "$pid" umount "${mounts[i]}" 2>/dev/null ||
            fusermount -u "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" ||
            echo "cleanup: cannot unmount ${mounts[i]}"
        for ((tries = 0; tries < 20; tries++)); do # the daemon ends with its mount
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    for i in "${loops[@]}"; do
        losetup -d "$i" || echo "cleanup: cannot detach $i"
    done
    rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# The unprivileged user reaches everything below the scratch directory.
chmod 755 "$scratch"
mkdir "$scratch/probe" "$scratch/bin" "$scratch/fix" "$scratch/res" "$scratch/plain" || exit 1
mount -t tmpfs -o size=64k tmpfs "$scratch/probe" 2>/dev/null || skip_all "mounting is not permitted here"
umount "$scratch/probe"
cp "$1" "$scratch/bin/orvantis" && cp "$2" "$scratch/bin/wb" || exit 1
converter=$scratch/bin/orvantis
reference=$scratch/bin/wb
fix=$scratch/fix
res=$scratch/res

# The fixtures: a 5 by 3 texture with a different index in every pixel, a
# 67 by 29 one whose image needs more than one block (the full-disk case, so
# that no file system can keep its image inside the directory's records),
# a palette of 256 distinct lines, the images a correct conversion gives,
# from the rule of tests/support/wal_fixture.py, and older outputs: longer than the
# small image, so that an output written in place must be cut to its
# length, and as long as the big one, which "wb" could rewrite in its own
# blocks.
python3 - "$fix" "$(dirname "$0")/support" <<'EOF' || exit 1
import sys

fix = sys.argv[1]
sys.path.insert(0, sys.argv[2])
import wal_fixture  # noqa: E402

SMALL = (5, 3, [3, 1, 4, 15, 9, 26, 53, 58, 97, 93, 238, 46, 254, 64, 33])
BIG = (67, 29, [(7 * x + 13 * y + x * y) % 255 for y in range(29) for x in range(67)])


def write(name, data):
    with open(fix + "/" + name, "wb") as f:
        f.write(data)


write("q2.pal", wal_fixture.palette_text().encode())
for name, (w, h, indices) in (("small", SMALL), ("big", BIG)):
    write(name + ".wal", wal_fixture.texture(w, h, indices, name=b"fs"))
    new = wal_fixture.tga(w, h, indices)
    write(name + ".tga", new)
    older = len(new) if name == "big" else len(new) + 37
    write(name + ".older", bytes((i * 31 + 7) % 256 for i in range(older)))
EOF
chmod -R a+rX "$fix"

failures=0
pass() { echo "PASS $1"; }
fail() {
    echo "FAIL $1: $2"
    failures=$((failures + 1))
}
skip() {
    if [ -n "${ORVANTIS_REQUIRE_ALL:-}" ]; then
        fail "$1" "$2 (ORVANTIS_REQUIRE_ALL is set)"
    else
        echo "SKIP $1: $2"
    fi
}

# snapshot <dir>: one line per name in the directory, with its type, mode,
# owner, group, links, size and a checksum of its bytes.
snapshot() {
    local name
    find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | while read -r name; do
        printf '%s %s' "$name" "$(stat -c '%F %a %u:%g %h %s' "$1/$name")"
        if [ -f "$1/$name" ]; then
            printf ' %s' "$(sha256sum <"$1/$name" | cut -c1-16)"
        fi
        echo
    done
}

# run <tag> <user> <dir> <program> <argument...>: runs the program in the
# directory as root or as nobody; its output goes to $res/<tag>.out and
# .err, its status to $res/<tag>.status.
run() {
    local tag=$1 user=$2 dir=$3 status=0
    shift 3
    local as=()
    [ "$user" = nobody ] && as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    (cd "$dir" && exec "${as[@]}" "$@" >"$res/$tag.out" 2>"$res/$tag.err") || status=$?
    echo "$status" >"$res/$tag.status"
}

# quote <file>: the file's text on one line, in quotes.
quote() { printf '"%s"' "$(tr '\n' ' ' <"$1" | sed 's/ $//')"; }

# prepare <dir> <small|big> <case> <user>: the texture as in.wal, the
# palette, and for the case "old" or "full" an older output old.tga of mode
# 0640; everything owned by the user where the file system keeps owners.
# Then runs $prepare_hook <dir> <case>, where a file system sets one.
prepare_hook=
prepare() {
    local dir=$1 size=$2 case=$3 user=$4
    mkdir "$dir" && cp "$fix/$size.wal" "$dir/in.wal" && cp "$fix/q2.pal" "$dir/q2.pal" || return 1
    if [ "$case" = old ] || [ "$case" = full ] || [ "$case" = project ]; then
        cp "$fix/$size.older" "$dir/old.tga" || return 1
        chmod 0640 "$dir/old.tga" 2>/dev/null
    fi
    if [ "$user" = nobody ]; then
        chown -R 65534:65534 "$dir" 2>/dev/null
    fi
    [ -z "$prepare_hook" ] || "$prepare_hook" "$dir" "$case"
}

output_of() {
    case $1 in
    new) echo new.tga ;;
    self) echo in.wal ;;
    *) echo old.tga ;;
    esac
}

describe() {
    case $1 in
    new) echo "a new name" ;;
    old) echo "over an existing file" ;;
    self) echo "in place over the texture" ;;
    full) echo "full disk, older output present" ;;
    project) echo "over a file in quota project 42" ;;
    esac
}

# verdict <row> <problem...>: PASS without a problem, otherwise FAIL with
# them all.
verdict() {
    local row=$1
    shift
    if (($#)); then
        fail "$row" "$(printf '%s; ' "$@" | sed 's/; $//')"
    else
        pass "$row"
    fi
}

# check_same <row> <tag> <dir> <wb's dir> <wb's status>: the converter's run
# <tag>.c against the reference's <tag>.r, and their directories; the
# reference must give the status the case means.
check_same() {
    local row=$1 c=$res/$2.c r=$res/$2.r problems=()
    [ "$(cat "$r.status")" = "$5" ] ||
        problems+=("wb gives status $(cat "$r.status") $(quote "$r.err"), want $5: the case is not what it means")
    [ "$(cat "$c.status")" = "$(cat "$r.status")" ] ||
        problems+=("status $(cat "$c.status"), wb $(cat "$r.status")")
    cmp -s "$c.err" "$r.err" || problems+=("stderr $(quote "$c.err"), wb $(quote "$r.err")")
    cmp -s "$c.out" "$r.out" || problems+=("stdout differs from wb's")
    local files
    files=$(diff <(snapshot "$3") <(snapshot "$4") | sed -n 's/^</ours:/p; s/^>/wb:/p' | paste -sd ';' -)
    [ -z "$files" ] || problems+=("files differ: $files")
    verdict "$row" "${problems[@]}"
}

# check_kept <row> <tag> <dir> <snapshot before>: the run failed with
# "File write failed" and left the directory as it was.
check_kept() {
    local row=$1 c=$res/$2.c problems=()
    [ "$(cat "$c.status")" = 255 ] || problems+=("status $(cat "$c.status"), want 255")
    [ "$(cat "$c.err")" = "File write failed" ] || problems+=("stderr $(quote "$c.err"), want \"File write failed\"")
    cmp -s "$c.out" "$res/plain.r.out" || problems+=("stdout is not the banner")
    local files
    files=$(diff <(echo "$4") <(snapshot "$3") | sed -n 's/^</before:/p; s/^>/after:/p' | paste -sd ';' -)
    [ -z "$files" ] || problems+=("directory changed: $files")
    verdict "$row" "${problems[@]}"
}

# twins <base> <case> <user>: the directories for one case, made before any
# filling; their names are <base>/<case>-<user>-c (the converter) and -r.
twins() {
    local size=small
    [ "$2" = full ] && size=big
    prepare "$1/$2-$3-c" $size "$2" "$3" && prepare "$1/$2-$3-r" $size "$2" "$3"
}

# compare <fs> <base> <case> <user> [<wb's status>]: runs both in their twin
# directories; "wb" must succeed unless another status is given.
compare() {
    local fs=$1 base=$2 case=$3 user=$4 want=${5:-0} image=$fix/small.tga tag=$1-$3-$4
    [ "$case" = full ] && image=$fix/big.tga
    local row out
    row="$fs: $(describe "$case") ($user)"
    out=$(output_of "$case")
    if [ "$user" = nobody ] && ! setpriv --reuid=65534 --regid=65534 --clear-groups \
        test -w "$base/$case-$user-r" -a -x "$base/$case-$user-r"; then
        fail "$row" "set-up: nobody cannot write into the directory"
        return
    fi
    run "$tag.c" "$user" "$base/$case-$user-c" "$converter" in.wal "$out"
    if [ -n "$truncation_ignored" ] && [ "$way" = replaces ] && [ -f "$base/$case-$user-r/$out" ]; then
        truncate -s 0 "$base/$case-$user-r/$out"
    fi
    run "$tag.r" "$user" "$base/$case-$user-r" "$reference" "$image" "$out"
    check_same "$row" "$tag" "$base/$case-$user-c" "$base/$case-$user-r" "$want"
}

# kept <fs> <base> <case> <user>: runs the converter alone, which must keep
# the directory as it was; one that writes in place is compared with "wb"
# instead, in the twin directory that the case then needs.
kept() {
    if [ "$way" = in-place ]; then
        # Where the open does not empty the file, its old blocks are still
        # held when the image needs room, and "wb" meets the full disk.
        local want=0
        [ "$3" = full ] && [ -n "$truncation_ignored" ] && want=255
        compare "$@" "$want"
        return
    fi
    local fs=$1 base=$2 case=$3 user=$4 tag=$1-$3-$4 before
    local dir=$base/$case-$user-c row
    row="$fs: $(describe "$case") ($user)"
    before=$(snapshot "$dir")
    run "$tag.c" "$user" "$dir" "$converter" in.wal "$(output_of "$case")"
    check_kept "$row" "$tag" "$dir" "$before"
}

# fill_space <dir>: fills the file system that holds the directory until a
# file of the full-disk image's size no longer fits; fails when it still
# does after many tries.
fill_space() {
    local i size got
    size=$(stat -c %s "$fix/big.tga")
    mkdir -p "$1/fill" || return 1
    cat /dev/zero 2>/dev/null >"$1/fill/all"
    for ((i = 0; i < 50; i++)); do
        # What a sync hands back (xfs trims its preallocations) is filled
        # again before the test.
        sync -f "$1" 2>/dev/null
        cat /dev/zero 2>/dev/null >"$1/fill/more$i"
        head -c "$size" /dev/zero 2>/dev/null >"$1/fill/$i"
        # Where not even a new file can be made, the disk is full too.
        got=$(stat -c %s "$1/fill/$i" 2>/dev/null) || got=0
        if ((got < size)); then
            sync -f "$1"
            return 0
        fi
    done
    echo "a file of $size bytes still fits"
    return 1
}

# fill_inodes <dir>: creates files until the file system has no free inode.
fill_inodes() {
    local i
    mkdir -p "$1/fill" || return 1
    for ((i = 0; i < 10000; i++)); do
        : 2>/dev/null >"$1/fill/$i" || break
    done
    [ "$(stat -f -c %d "$1")" = 0 ] || {
        echo "$(stat -f -c %d "$1") inodes are still free"
        return 1
    }
}

# ignores_truncation <dir>: true where opening a file with truncation
# leaves its old length, a fault of the file system. There "wb" leaves the
# old file's tail after the image; the comparisons empty the reference's
# output before "wb" opens it, so that the converter is held to the image
# alone, as on every other file system. A converter that writes in place
# is held to what "wb" leaves there, the tail included.
# The probe file stays: removing it after such a write makes fusefat spin
# when its disk fills later.
truncation_ignored=
ignores_truncation() {
    printf 0123456789 >"$1/probe" && printf 01 >"$1/probe" || return 1
    [ "$(stat -c %s "$1/probe")" != 2 ]
}

# cases <fs> <base> <users> <cases> <full>: the cases on a mounted file
# system. users: "root", "nobody" or both; cases: of "new old self". full:
# "kept" where the converter must keep the older output on a full disk,
# "same" where it writes in place as "wb" does, "none" for no full-disk
# case. The full disk comes last.
cases() {
    local fs=$1 base=$2 users=$3 list=$4 full=$5 user case why
    truncation_ignored=
    if ignores_truncation "$base"; then
        echo "NOTE $fs: opening with truncation keeps the old length; wb's output is emptied first"
        truncation_ignored=yes
    fi
    for user in $users; do
        for case in $list; do
            twins "$base" "$case" "$user" || {
                fail "$fs: $(describe "$case") ($user)" "set-up failed"
                continue
            }
            compare "$fs" "$base" "$case" "$user"
        done
    done
    [ "$full" = none ] && return
    twins "$base" full root || {
        fail "$fs: $(describe full) (root)" "set-up failed"
        return
    }
    if ! why=$(fill_space "$base"); then
        fail "$fs: $(describe full) (root)" "set-up: ${why:-cannot fill the disk}"
    elif [ "$full" = kept ]; then
        kept "$fs" "$base" full root
    else
        compare "$fs" "$base" full root
    fi
}

# project_cases <fs> <base>: over an existing file that a quota counts in
# project 42, as root and as nobody, as "wb" gives, and the output still in
# project 42 afterwards; a new file would be in its directory's project, 0
# here. The project is kept in the inode whether quotas are on or not.
in_project() { chattr -p 42 "$1/old.tga"; }
project_cases() {
    local fs=$1 base=$2 user project
    prepare_hook=in_project
    for user in root nobody; do
        if ! twins "$base" project "$user"; then
            fail "$fs: $(describe project) ($user)" "set-up failed"
            continue
        fi
        compare "$fs" "$base" project "$user"
        project=$(lsattr -p "$base/project-$user-c/old.tga" | awk '{ print $1 }')
        if [ "$project" = 42 ]; then
            pass "$fs: the output stays in project 42 ($user)"
        else
            fail "$fs: the output stays in project 42 ($user)" "in project ${project:-(unknown)}"
        fi
    done
    prepare_hook=
}

# need <fs> <command...>: true when every command is installed, otherwise
# prints the file system's skip line.
need() {
    local fs=$1 tool
    shift
    for tool; do
        command -v "$tool" >/dev/null 2>&1 || {
            skip "$fs" "$tool is not installed"
            return 1
        }
    done
}

# mount_at <path> <mount command...>: mounts there, making the directory
# where the path does not exist; what the command prints goes to
# $res/mounts.log.
mount_at() {
    local path=$1
    shift
    { [ -e "$path" ] || mkdir -p "$path"; } && "$@" >>"$res/mounts.log" 2>&1 || return 1
    mounts+=("$path")
    daemons+=(-)
}

# mount_fuse <dir> <daemon command...>: starts a FUSE daemon that stays in
# the foreground, in the background of this script, and waits until its
# file system is mounted on the directory. Leaves its pid in $daemon, for the
# watchdog and the cleanup.
mount_fuse() {
    local dir=$1 i
    shift
    mkdir -p "$dir" || return 1
    "$@" >>"$res/mounts.log" 2>&1 &
    daemon=$!
    for ((i = 0; i < 100; i++)); do
        if mountpoint -q "$dir"; then
            mounts+=("$dir")
            daemons+=("$daemon")
            return 0
        fi
        kill -0 "$daemon" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    return 1
}

# fuse_cases <fs> <cases arguments...>: the cases on the FUSE file system of
# $daemon, which gets 30 seconds for them all (they take one or two): a
# daemon that hangs is killed, and the cases still pending fail.
fuse_cases() {
    with_watchdog 30 "$daemon" cases "$@"
    kill -0 "$daemon" 2>/dev/null || fail "$1" "the FUSE daemon hung and was killed, or it died"
}

# image <name> <size> <mkfs command...>: a file system image on a loop
# device, which it leaves in $dev.
image() {
    local img=$scratch/$1.img
    dev=
    truncate -s "$2" "$img" && "${@:3}" "$img" >/dev/null 2>&1 || return 1
    dev=$(losetup --find --show "$img") || return 1
    loops+=("$dev")
}

# The plain directory first: the converter must give the image built above.
prepare "$scratch/plain/c" small new root && prepare "$scratch/plain/r" small new root || exit 1
run plain.c root "$scratch/plain/c" "$converter" in.wal new.tga
run plain.r root "$scratch/plain/r" "$reference" "$fix/small.tga" new.tga
if cmp -s "$scratch/plain/c/new.tga" "$fix/small.tga"; then
    check_same "plain directory: a new name (root)" plain "$scratch/plain/c" "$scratch/plain/r" 0
else
    fail "plain directory: a new name (root)" "the image is not the expected bytes"
fi

# ext4 on a loop device.
if need ext4 mkfs.ext4 losetup; then
    if image ext4 8M mkfs.ext4 -q -F && mount_at "$scratch/ext4" mount "$dev" "$scratch/ext4"; then
        cases ext4 "$scratch/ext4" "root nobody" "new old self" kept
    else
        skip ext4 "cannot make or mount a loop image"
    fi
fi

# btrfs and xfs on loop devices: copy-on-write and inherited inode flags,
# and their own rules for the exchange of two names. Their smallest images
# are 114 and 300 MiB.
if need btrfs mkfs.btrfs losetup; then
    if image btrfs 120M mkfs.btrfs -q -f && mount_at "$scratch/btrfs" mount "$dev" "$scratch/btrfs"; then
        cases btrfs "$scratch/btrfs" "root nobody" "new old self" kept
    else
        skip btrfs "cannot make or mount a loop image"
    fi
fi
if need xfs mkfs.xfs losetup; then
    if image xfs 300M mkfs.xfs -q -f && mount_at "$scratch/xfs" mount "$dev" "$scratch/xfs"; then
        # No full-disk case: xfs hands back its speculative preallocations
        # when a write meets a full disk, so a disk filled here does not stay
        # full, and the converter rightly finds room for its copy.
        cases xfs "$scratch/xfs" "root nobody" "new old self" none
        project_cases xfs "$scratch/xfs"
    else
        skip xfs "cannot make or mount a loop image"
    fi
fi

# overlay, its upper layer on a tmpfs of 1 MiB.
if mount_at "$scratch/overlay-layers" mount -t tmpfs -o size=1M tmpfs "$scratch/overlay-layers" &&
    mkdir -p "$scratch/overlay-layers/lower" "$scratch/overlay-layers/upper" \
        "$scratch/overlay-layers/work" &&
    mount_at "$scratch/overlay" mount -t overlay overlay -o "lowerdir=$scratch/overlay-layers/lower,upperdir=$scratch/overlay-layers/upper,workdir=$scratch/overlay-layers/work" "$scratch/overlay"; then
    cases overlay "$scratch/overlay" "root nobody" "new old self" kept
else
    skip overlay "cannot mount an overlay"
fi

# tmpfs, and a tmpfs whose inodes are all in use once the directories exist.
if mount_at "$scratch/tmpfs" mount -t tmpfs -o size=1m tmpfs "$scratch/tmpfs"; then
    cases tmpfs "$scratch/tmpfs" "root nobody" "new old self" kept
else
    fail tmpfs "cannot mount"
fi
if mount_at "$scratch/noinode" mount -t tmpfs -o size=1m,nr_inodes=64 tmpfs "$scratch/noinode"; then
    base=$scratch/noinode
    for user in root nobody; do
        if ! { twins "$base" new "$user" && prepare "$base/old-$user-c" small old "$user" &&
            prepare "$base/self-$user-c" small self "$user" &&
            { [ "$way" = replaces ] || { prepare "$base/old-$user-r" small old "$user" &&
                prepare "$base/self-$user-r" small self "$user"; }; }; }; then
            fail "tmpfs, no free inode ($user)" "set-up failed"
        fi
    done
    if why=$(fill_inodes "$base"); then
        for user in root nobody; do
            compare "tmpfs, no free inode" "$base" new "$user" 255
            kept "tmpfs, no free inode" "$base" old "$user"
            kept "tmpfs, no free inode" "$base" self "$user"
        done
    else
        fail "tmpfs, no free inode" "set-up: $why"
    fi
else
    fail "tmpfs, no free inode" "cannot mount"
fi

# exFAT through FUSE: owned by root, mode 0777 and open to every user. Its
# daemon stays in the foreground only with -d, which also logs each request.
if need exfat mkfs.exfat mount.exfat-fuse losetup; then
    if image exfat 8M mkfs.exfat && mount_fuse "$scratch/exfat" mount.exfat-fuse -d "$dev" "$scratch/exfat"; then
        fuse_cases exfat "$scratch/exfat" "root nobody" "new old self" kept
    else
        skip exfat "cannot make or mount the image"
    fi
fi

# NTFS through ntfs-3g, with its defaults, and mounted for everyone with
# uid=0,umask=000 and written by the unprivileged user, who owns no file.
if need ntfs mkfs.ntfs ntfs-3g losetup; then
    if image ntfs 8M mkfs.ntfs -q -F -f && mount_fuse "$scratch/ntfs" ntfs-3g -o no_detach "$dev" "$scratch/ntfs"; then
        fuse_cases ntfs "$scratch/ntfs" "root nobody" "new old self" kept
    else
        skip ntfs "cannot make or mount the image"
    fi
    if image ntfs-everyone 8M mkfs.ntfs -q -F -f &&
        mount_fuse "$scratch/ntfs-everyone" ntfs-3g -o no_detach,uid=0,umask=000 "$dev" "$scratch/ntfs-everyone"; then
        fuse_cases "ntfs uid=0,umask=000" "$scratch/ntfs-everyone" nobody "new old self" none
    else
        skip "ntfs uid=0,umask=000" "cannot make or mount the image"
    fi
fi

# FAT through fusefat, which writes only with rw+ and stores no modes. Its
# mount is for root alone.
if need fat mkfs.vfat fusefat losetup; then
    if image fat 8M mkfs.vfat && mount_fuse "$scratch/fat" fusefat -f -o rw+ "$dev" "$scratch/fat"; then
        fuse_cases fat "$scratch/fat" root "new old self" kept
        echo "NOTE fat (nobody): not run, the mount is for root only"
    else
        skip fat "cannot make or mount the image"
    fi
fi

# bindfs over a small tmpfs, refusing chmod and ignoring it.
for option in --chmod-deny --chmod-ignore; do
    need "bindfs $option" bindfs || continue
    src=$scratch/bindfs$option-src
    if mount_at "$src" mount -t tmpfs -o size=1m tmpfs "$src" &&
        mount_fuse "$scratch/bindfs$option" bindfs -f "$option" "$src" "$scratch/bindfs$option"; then
        fuse_cases "bindfs $option" "$scratch/bindfs$option" "root nobody" "new old self" kept
    else
        skip "bindfs $option" "cannot mount"
    fi
done

# An append-only directory on ext4: nothing in it can be renamed over or
# removed, so the converter writes in place there as "wb" does, on a full
# disk too. The directories become append-only once they are filled.
append_only() { chattr +a "$1"; }
if need "append-only directory" mkfs.ext4 losetup chattr; then
    if image append 8M mkfs.ext4 -q -F && mount_at "$scratch/append" mount "$dev" "$scratch/append"; then
        prepare_hook=append_only
        cases "append-only directory" "$scratch/append" "root nobody" "new old self" same
        prepare_hook=
    else
        skip "append-only directory" "cannot make or mount a loop image"
    fi
fi

# A file bind-mounted over the output, or over the texture, as containers
# mount single files: the name is a mount point, so the converter writes in
# place as "wb" does, on a full disk too. The source lies on the same small
# tmpfs, so that the full disk holds both. A new name has no such mount.
bind_file() { # bind_file <dir> <case>: mounts a copy of the case's file over it
    local name=old.tga
    [ "$2" = self ] && name=in.wal
    cp -p "$1/$name" "$1-$name" && mount_at "$1/$name" mount --bind "$1-$name" "$1/$name"
}
if mount_at "$scratch/bindfile" mount -t tmpfs -o size=1m tmpfs "$scratch/bindfile"; then
    prepare_hook=bind_file
    cases "bind-mounted file" "$scratch/bindfile" "root nobody" "old self" same
    prepare_hook=
else
    fail "bind-mounted file" "cannot mount"
fi

if ((failures)); then
    echo "$failures case(s) failed"
    exit 1
fi
echo "no case failed"
