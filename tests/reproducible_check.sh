#!/usr/bin/env bash
# Builds the release files again from a fresh clone of this tree's commit and
# checks that they are the same bytes. The second build differs from the
# first in every way that must not matter: the clone's directory and the
# length of its path, the time, the umask (077, against the caller's), the
# time zone and the locale.
#
#   tests/reproducible_check.sh dist   compares with dist/, made from this
#                                      tree by cmake --workflow --preset release
#   tests/reproducible_check.sh        makes both builds, each in a clone
#
# Where a file differs it names the file and, with diffoscope, the members
# that differ and how; without diffoscope, the members whose listing or
# contents differ. It takes two release builds (one with dist/ given) and is
# run by .ci/run, not by ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
commit=$(git -C "$root" rev-parse HEAD)
unset SOURCE_DATE_EPOCH

# release <dir> <umask> <time zone> <locale>: the release files of a fresh
# clone of the commit, in <dir>/dist.
release() {
    local dir=$1
    (
        umask "$2"
        git clone -q --no-checkout "$root" "$dir"
        git -C "$dir" checkout -q --detach "$commit"
        cd "$dir"
        TZ=$3 LC_ALL=$4 cmake --workflow --preset release >"$dir.log" 2>&1 ||
            { cat "$dir.log"; exit 1; }
    )
}

if [ $# -ge 1 ]; then
    first=$(cd "$1" && pwd)
    if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
        echo "the tree has changes that are not committed, and a clone builds the commit alone"
        exit 1
    fi
else
    echo "== first build"
    release "$work/a/orvantis" 022 UTC C.UTF-8
    first=$work/a/orvantis/dist
fi
echo "== second build, elsewhere, later, with umask 077"
sleep 1
release "$work/second/build-at-another-path/o" 077 ORV-13:45 POSIX
second=$work/second/build-at-another-path/o/dist

# members <file>: each member of an archive with its mode, owner, size and
# time, and the sum of its contents.
members() {
    # shellcheck disable=SC2016 # $TAR_FILENAME is for tar's command to expand
    local sums=(--to-command='printf "%s " "$TAR_FILENAME"; sha256sum')
    case $1 in
    *.deb)
        dpkg-deb --info "$1"
        ar tv "$1"
        dpkg-deb --fsys-tarfile "$1" | tar -tv
        dpkg-deb --fsys-tarfile "$1" | tar -x "${sums[@]}"
        ;;
    *.tar.gz)
        tar -tvzf "$1"
        tar -xzf "$1" "${sums[@]}"
        ;;
    *.zip)
        zipinfo -v "$1" | grep -v '^Archive:'
        unzip -Z1 "$1" | while read -r member; do
            printf '%s %s\n' "$member" "$(unzip -p "$1" "$member" | sha256sum)"
        done
        ;;
    esac
}

status=0
if ! diff <(cd "$first" && ls) <(cd "$second" && ls); then
    echo "the two builds made different files"
    status=1
fi
for file in "$first"/*; do
    name=$(basename "$file")
    [ -f "$second/$name" ] || continue
    if cmp -s "$file" "$second/$name"; then
        echo "same: $name"
        continue
    fi
    echo "differs: $name"
    status=1
    if command -v diffoscope >/dev/null; then
        diffoscope --no-progress "$file" "$second/$name" || true
    else
        echo "(diffoscope is not installed; the members that differ:)"
        diff <(members "$file" 2>&1) <(members "$second/$name" 2>&1) || true
    fi
done
[ "$status" = 0 ] && echo "the release files are the same bytes"
exit "$status"
