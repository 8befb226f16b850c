#!/usr/bin/env bash
# Runs the Windows build under wine beside the native build, on every seed
# palette with every seed texture, into a new file, over it and over the
# texture itself, and checks that both give the same status, message, image
# bytes and files left in the directory. Then the rows the seeds do not
# reach: an image of several of the output's blocks, new and replacing; a
# texture from a FIFO whose image lies past the reader's buffer; and names
# at every length of UTF-8, planes 1 and 4 to 16 among them. The Windows
# program writes its streams in text mode, CR LF at each line's end,
# redirected too: not compared.
#
#   tests/windows_check.sh build/mingw/orvantis.exe build/orvantis
#
# Without the Windows build or wine it says so and exits with 77, which CTest
# counts as skipped; with ORVANTIS_WINDOWS_CHECK_REQUIRED set, as in CI, that
# is a failure instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=support/wine.sh
. "$root/tests/support/wine.sh"
[ -f "$1" ] || skip "no Windows build at $1 (cmake --workflow --preset mingw makes it)"
[ -x "$wine" ] || skip "wine is not installed ($wine)"
command -v python3 >/dev/null || skip "python3 is not installed"
windows=$(realpath "$1")
native=$(realpath "$2")

# same <dir> <native status> <windows status> <output>: status, message,
# image and the files left beside it agree.
same() {
    [ "$2" = "$3" ] || return 1
    tr -d '\r' <"$1/windows/err" >"$1/windows/err.lf"
    cmp -s "$1/native/err" "$1/windows/err.lf" || return 1
    if [ -e "$1/native/$4" ] || [ -e "$1/windows/$4" ]; then
        cmp -s "$1/native/$4" "$1/windows/$4" || return 1
    fi
    # shellcheck disable=SC2010 # the names are the ones the check made
    [ "$(cd "$1/native" && ls -A | grep -v '^err')" = "$(cd "$1/windows" && ls -A | grep -v '^err')" ]
}

# convert <dir> <output> [texture]: both builds convert the texture, in.wal
# unless named, into output; fails and says so where they differ.
convert() {
    local status_native=0 status_windows=0 input=${3:-in.wal}
    (cd "$1/native" && "$native" "$input" "$2" >/dev/null 2>err) || status_native=$?
    (cd "$1/windows" && "$wine" "$windows" "$input" "$2" >/dev/null 2>err) || status_windows=$?
    runs=$((runs + 1))
    if ! same "$1" "$status_native" "$status_windows" "$2"; then
        echo "differs: palette $(basename "$palette"), texture $(basename "$texture")," \
            "output $2 (status $status_native and $status_windows)"
        failures=$((failures + 1))
    fi
}

# fresh <palette> <texture> [name]: $dir anew, each side with the palette
# and the texture, as in.wal unless named.
fresh() {
    palette=$1
    texture=$2
    dir=$work/run
    rm -rf "$dir"
    mkdir -p "$dir/native" "$dir/windows"
    for side in native windows; do
        cp "$palette" "$dir/$side/q2.pal"
        cp "$texture" "$dir/$side/${3:-in.wal}"
    done
}

# One wine server for the whole check, from the prefix's first run.
set_up_prefix "$windows"

runs=0
failures=0
for seed_palette in "$root"/fuzz/corpus/palette/*; do
    for seed_texture in "$root"/examples/tile.wal "$root"/fuzz/corpus/texture/*; do
        fresh "$seed_palette" "$seed_texture"
        # A new file, then the same name again, replacing it, then in place
        # over the texture.
        convert "$dir" out.tga
        convert "$dir" out.tga
        convert "$dir" in.wal
    done
done

# The textures the seeds leave out, and the test palette.
python3 - "$root/tests/support" "$work" <<'EOF'
import os
import sys

sys.path.insert(0, sys.argv[1])
import wal_fixture

work = sys.argv[2]
with open(os.path.join(work, "test.pal"), "w") as out:
    out.write(wal_fixture.palette_text())
# 1100 by 1000: 3.3 MB of image, many times the output's 64 KiB buffer and
# over three of its 1 MiB blocks.
indices = bytes((i * 7 + i // 1100) % 256 for i in range(1100 * 1000))
with open(os.path.join(work, "large.wal"), "wb") as out:
    out.write(wal_fixture.texture(1100, 1000, indices))
# The image at 70000, past the reader's first 64 KiB, and larger than them;
# the bytes before it differ from it, so reading from the wrong place shows.
first = 70000
head = wal_fixture.header(300, 230, wal_fixture.mip_offsets(300, 230, first))
before = bytes((i * 13 + 5) % 256 for i in range(first - len(head)))
image = bytes((i * 11 + i // 300) % 256 for i in range(300 * 230))
with open(os.path.join(work, "far.wal"), "wb") as out:
    out.write(head + before + image)
EOF

# A large image, into a new file and then replacing it.
fresh "$work/test.pal" "$work/large.wal"
convert "$dir" out.tga
convert "$dir" out.tga

# The far image from a FIFO on each side, which a writer fills as the run
# reads it. Opening a FIFO to read and write at once never waits, and lets a
# writer that no run took go.
fresh "$work/test.pal" /dev/null
for side in native windows; do
    rm "$dir/$side/in.wal"
    mkfifo "$dir/$side/in.wal"
    cat "$work/far.wal" >"$dir/$side/in.wal" &
done
texture="$work/far.wal from a FIFO"
convert "$dir" out.tga
for side in native windows; do
    : <>"$dir/$side/in.wal"
done
wait

# Names of two, three and four bytes of UTF-8, the last in planes 1, 4, 15,
# 14 and 16, each the texture's name and the output's. Wine reads the
# arguments as UTF-8 in a UTF-8 locale only.
export LC_ALL=C.UTF-8
for letter in $'\u00E9' $'\u4E2D' $'\U0001F600' $'\U00040000' $'\U000F0000' $'\U000E0100' \
    $'\U0010FFFD'; do
    fresh "$work/test.pal" "$root/examples/tile.wal" "t$letter.wal"
    convert "$dir" "o$letter.tga" "t$letter.wal"
done
echo "$runs runs, $failures differ"
[ "$failures" = 0 ]
