#!/usr/bin/env bash
# Runs rows of the output table (tests/output_table_test.cpp) on real file
# systems, mounted in a scratch directory: on each, its scenes are built on
# that file system (ORVANTIS_SCENE_ROOT), so that the converter is held to
# what "wb" gives there by the table's own comparison. Each file system runs
# the rows it can hold: into a new name, over an existing file of mode 0640,
# in place over the texture, on a full disk with an older output present,
# and, where they apply, an append-only directory, a bind-mounted file, a
# tmpfs without a free inode and a file in a quota project on xfs; as root,
# and as the unprivileged user (uid and gid 65534) where the mount lets that
# user write.
#
#   tests/filesystems_test.sh <orvantis_tests>
#
# What a file system does not keep (owners, modes, the truncation of an
# opened file) is found by a probe and told to the table
# (ORVANTIS_SCENE_LACKS). A table built with the portable backend holds the
# converter to "wb" in every row, as everywhere.
#
# Prints one line a row and user. Needs root, mount and /dev/fuse, and exits
# 77 (skipped) without them; a file system whose tools are missing is
# skipped alone. With ORVANTIS_REQUIRE_ALL set, as in CI, each skip is a
# failure instead. A row that the table skips or does not run fails. Exits 1
# when a row failed.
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

if (($# != 1)); then
    echo "usage: $0 <orvantis_tests>" >&2
    exit 2
fi
tests=$1
[ "$(id -u)" = 0 ] || skip_all "not run as root"
[ -c /dev/fuse ] || skip_all "/dev/fuse is not available"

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
mkdir "$scratch/probe" "$scratch/res" || exit 1
mount -t tmpfs -o size=64k tmpfs "$scratch/probe" 2>/dev/null || skip_all "mounting is not permitted here"
umount "$scratch/probe"
res=$scratch/res

failures=0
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

# lacks_of <dir>: what the file system does not keep, as the table's
# ORVANTIS_SCENE_LACKS names it. The probe files stay: removing a file after
# a truncation that it ignored makes fusefat spin when its disk fills later.
lacks_of() {
    local dir=$1 lacks=()
    printf 0123456789 >"$dir/probe" && printf 01 >"$dir/probe" || return 1
    [ "$(stat -c %s "$dir/probe")" = 2 ] || lacks+=(truncation)
    chown 65534:65534 "$dir/probe" 2>/dev/null && [ "$(stat -c %u "$dir/probe")" = 65534 ] ||
        lacks+=(owners)
    chmod 0640 "$dir/probe" 2>/dev/null && [ "$(stat -c %a "$dir/probe")" = 640 ] ||
        lacks+=(modes)
    (IFS=,; echo "${lacks[*]}")
}

# The rows that every file system holds, and the full disk, which all but
# xfs hold: xfs hands back its speculative preallocations when a write meets
# a full disk, so a disk filled there does not stay full, and the converter
# rightly finds room for its copy.
plain_rows="NewName Existing0640 Existing0666 ExistingLongerThanTheImage InPlaceOverTheTexture"
full_disk=DiskFullOverAnOlderOutput

# table <fs> <dir> <users> <rows>: runs the rows, as each of the users
# ("root", "nobody"), with their scenes in the directory; one line each.
table() {
    local fs=$1 dir=$2 users=$3 rows=$4 lacks row user name names=() log
    if ! lacks=$(lacks_of "$dir"); then
        fail "$fs" "cannot write a probe file"
        return
    fi
    [ -z "$lacks" ] || echo "NOTE $fs: keeps no ${lacks//,/, }"
    for row in $rows; do
        for user in $users; do
            names+=("Output/OutputTable.GivesWhatWbGives/${row}_As${user^}")
        done
    done
    log=$res/${fs//[^a-z0-9]/_}.log
    ORVANTIS_SCENE_ROOT=$dir ORVANTIS_SCENE_LACKS=$lacks \
        "$tests" --gtest_filter="$(IFS=:; echo "${names[*]}")" >"$log" 2>&1
    for name in "${names[@]}"; do
        if grep -qF "[       OK ] $name (" "$log"; then
            echo "PASS $fs: ${name##*/}"
        elif grep -qF "[  SKIPPED ] $name (" "$log"; then
            fail "$fs: ${name##*/}" "skipped: $(run_of "$name" "$log" | grep -v '^\[' | paste -sd ' ' -)"
        elif grep -qF -e "[  FAILED  ] $name (" -e "[  FAILED  ] $name, " "$log"; then
            fail "$fs: ${name##*/}" "$(echo; run_of "$name" "$log" | sed 's/^/    /')"
        else
            fail "$fs: ${name##*/}" "did not run; the end of its log: $(echo; tail -n 5 "$log")"
        fi
    done
}

# run_of <test> <log>: what the log says of the test.
run_of() {
    awk -v name="$1" '$0 == "[ RUN      ] " name { on = 1 } on { print }
        on && (index($0, "] " name " (") || index($0, "] " name ", ")) { exit }' "$2"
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

# image <name> <size> <mkfs command...>: a file system image on a loop
# device, which it leaves in $dev.
image() {
    local img=$scratch/$1.img
    dev=
    truncate -s "$2" "$img" && "${@:3}" "$img" >/dev/null 2>&1 || return 1
    dev=$(losetup --find --show "$img") || return 1
    loops+=("$dev")
}

# ext4 on a loop device, with the rows of an append-only directory, where
# nothing can be renamed over or removed, so the converter writes in place
# as "wb" does, on a full disk too.
if need ext4 mkfs.ext4 losetup chattr; then
    if image ext4 8M mkfs.ext4 -q -F && mount_at "$scratch/ext4" mount "$dev" "$scratch/ext4"; then
        table ext4 "$scratch/ext4" "root nobody" "$plain_rows $full_disk AppendOnlyDirectoryExisting
            AppendOnlyDirectoryNewName AppendOnlyDirectoryOverTheTexture AppendOnlyDirectoryDiskFull"
    else
        skip ext4 "cannot make or mount a loop image"
    fi
fi

# btrfs and xfs on loop devices: copy-on-write and inherited inode flags,
# and their own rules for the exchange of two names. Their smallest images
# are 114 and 300 MiB. On xfs, a file in quota project 42: the project is
# kept in the inode whether quotas are on or not.
if need btrfs mkfs.btrfs losetup; then
    if image btrfs 120M mkfs.btrfs -q -f && mount_at "$scratch/btrfs" mount "$dev" "$scratch/btrfs"; then
        table btrfs "$scratch/btrfs" "root nobody" "$plain_rows $full_disk"
    else
        skip btrfs "cannot make or mount a loop image"
    fi
fi
if need xfs mkfs.xfs losetup; then
    if image xfs 300M mkfs.xfs -q -f && mount_at "$scratch/xfs" mount "$dev" "$scratch/xfs"; then
        table xfs "$scratch/xfs" "root nobody" "$plain_rows ExistingInQuotaProject42"
    else
        skip xfs "cannot make or mount a loop image"
    fi
fi

# overlay, its upper layer on a tmpfs of 1 MiB.
if mount_at "$scratch/overlay-layers" mount -t tmpfs -o size=1M tmpfs "$scratch/overlay-layers" &&
    mkdir -p "$scratch/overlay-layers/lower" "$scratch/overlay-layers/upper" \
        "$scratch/overlay-layers/work" &&
    mount_at "$scratch/overlay" mount -t overlay overlay -o "lowerdir=$scratch/overlay-layers/lower,upperdir=$scratch/overlay-layers/upper,workdir=$scratch/overlay-layers/work" "$scratch/overlay"; then
    table overlay "$scratch/overlay" "root nobody" "$plain_rows $full_disk"
else
    skip overlay "cannot mount an overlay"
fi

# tmpfs, with the rows of a file bind-mounted over the output, or over the
# texture, as containers mount single files: the name is a mount point, so
# the converter writes in place as "wb" does, on a full disk too. And a
# tmpfs whose inodes are all used up once the scenes exist.
if mount_at "$scratch/tmpfs" mount -t tmpfs -o size=1m tmpfs "$scratch/tmpfs"; then
    table tmpfs "$scratch/tmpfs" "root nobody" "$plain_rows $full_disk BindMountedFile
        BindMountedTexture BindMountedFileDiskFull"
else
    fail tmpfs "cannot mount"
fi
if mount_at "$scratch/noinode" mount -t tmpfs -o size=1m,nr_inodes=64 tmpfs "$scratch/noinode"; then
    table "tmpfs, no free inode" "$scratch/noinode" "root nobody" \
        "InodesUsedUpNewName InodesUsedUpExisting0640 InodesUsedUpOverTheTexture"
else
    fail "tmpfs, no free inode" "cannot mount"
fi

# fuse_table <fs> <table arguments...>: the rows on the FUSE file system of
# $daemon, which gets 30 seconds for them all (they take one or two): a
# daemon that hangs is killed, and the rows still pending fail.
fuse_table() {
    with_watchdog 30 "$daemon" table "$@"
    kill -0 "$daemon" 2>/dev/null || fail "$1" "the FUSE daemon hung and was killed, or it died"
}

# exFAT through FUSE: owned by root, mode 0777 and open to every user. Its
# daemon stays in the foreground only with -d, which also logs each request.
if need exfat mkfs.exfat mount.exfat-fuse losetup; then
    if image exfat 8M mkfs.exfat && mount_fuse "$scratch/exfat" mount.exfat-fuse -d "$dev" "$scratch/exfat"; then
        fuse_table exfat "$scratch/exfat" "root nobody" "$plain_rows $full_disk"
    else
        skip exfat "cannot make or mount the image"
    fi
fi

# NTFS through ntfs-3g, with its defaults, and mounted for everyone with
# uid=0,umask=000 and written by the unprivileged user, who owns no file.
if need ntfs mkfs.ntfs ntfs-3g losetup; then
    if image ntfs 8M mkfs.ntfs -q -F -f && mount_fuse "$scratch/ntfs" ntfs-3g -o no_detach "$dev" "$scratch/ntfs"; then
        fuse_table ntfs "$scratch/ntfs" "root nobody" "$plain_rows $full_disk"
    else
        skip ntfs "cannot make or mount the image"
    fi
    if image ntfs-everyone 8M mkfs.ntfs -q -F -f &&
        mount_fuse "$scratch/ntfs-everyone" ntfs-3g -o no_detach,uid=0,umask=000 "$dev" "$scratch/ntfs-everyone"; then
        fuse_table "ntfs uid=0,umask=000" "$scratch/ntfs-everyone" nobody "$plain_rows"
    else
        skip "ntfs uid=0,umask=000" "cannot make or mount the image"
    fi
fi

# FAT through fusefat, which writes only with rw+ and stores no modes. Its
# mount is for root alone.
if need fat mkfs.vfat fusefat losetup; then
    if image fat 8M mkfs.vfat && mount_fuse "$scratch/fat" fusefat -f -o rw+ "$dev" "$scratch/fat"; then
        # The full disk first: fusefat spins when its disk fills after files
        # were removed.
        fuse_table fat "$scratch/fat" root "$full_disk"
        fuse_table fat "$scratch/fat" root "$plain_rows"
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
        fuse_table "bindfs $option" "$scratch/bindfs$option" "root nobody" "$plain_rows $full_disk"
    else
        skip "bindfs $option" "cannot mount"
    fi
done

if ((failures)); then
    echo "$failures row(s) failed"
    exit 1
fi
echo "no row failed"
