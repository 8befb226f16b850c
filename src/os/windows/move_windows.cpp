// The Windows backend's move of a complete new file: over an existing file
// by ReplaceFileW, with the stages that only Windows needs
// (recovery_windows.h), and to a name that was free by a second link. It
// takes the name the old file has on disk, not the name typed, and every
// name it uses is checked first by the number of the file it must lead to.

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "file_io/file_io.h"
#include "os/windows/backend_windows.h"
#include "os/windows/recovery_windows.h"
#include "output/output_system.h"

namespace orvantis::output_system {

using output_rule::Answer;
using output_rule::Seen;
using windows_move::Came;

bool name_not_found(DWORD error) { return error == ERROR_FILE_NOT_FOUND; }

namespace {

// A disk that cannot take the image now: full, or failing.
bool disk_cannot_take(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ||
           error == ERROR_WRITE_FAULT || error == ERROR_NOT_READY || error == ERROR_IO_DEVICE ||
           error == ERROR_CRC;
}

} // namespace

Came replace_failed(DWORD error, AtName old_file, AtName new_file) {
    if (new_file != AtName::the_file) {
        return Came::failed;
    }
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
        if (old_file == AtName::nothing) {
            return Came::old_file_gone;
        }
        if (old_file == AtName::other) {
            return Came::old_file_unseen;
        }
    }
    return old_file == AtName::the_file && !disk_cannot_take(error) ? Came::refused : Came::failed;
}

namespace {

// Wine's ReplaceFileW first gives the old file a name of its own beside
// it, "rf", up to four hexadecimal digits and ".tmp", made in a buffer of
// MAX_PATH characters that it reads and writes past where the directory's
// path leaves no room for that name. There it is not called, and the move
// counts as refused, both files as they were. Only the test build that
// replaces files under wine comes here.
bool wine_has_no_room_beside(const std::wstring& name) {
    // After the directory and its separator: "rf", four digits, ".tmp" and
    // the end of the string.
    constexpr std::size_t its_name = 11;
    return runs_under_wine() && split(name).first.size() + its_name > MAX_PATH;
}

Came replace_existing(Replacement& replacement, const Output& output) {
    const std::wstring& name = name_on_disk(output);
    // ReplaceFileW takes the new file by its name, which must lead to it.
    if (!leads_to(replacement.name, replacement.id)) {
        return Came::failed;
    }
    if (wine_has_no_room_beside(name)) {
        return Came::refused;
    }
    if (ReplaceFileW(name.c_str(), replacement.name.c_str(), nullptr, 0, nullptr, nullptr) != 0) {
        replacement.name.clear();
        return Came::yes;
    }
    const DWORD error = GetLastError();
    return replace_failed(error, standing_at(name, output.id),
                          standing_at(replacement.name, replacement.id));
}

// What came of opening the new file by its own name for that name's
// removal: opened, held by another program, which keeps the name from going
// or has the file open so that it would stay until that program closes it,
// or lost, the name no longer leading to the file.
enum class OwnName { opened, held, lost };

// Opened once nobody else has the file open, with a first open that shares
// nothing, then again sharing all, so that whoever opens it after must let
// the name be removed. Both are checked by the file's number.
OwnName open_own_name(const Replacement& replacement, Handle& own) {
    for (const DWORD share : {DWORD{0}, share_all}) {
        own.reset();
        own = open_handle(replacement.name, DELETE | FILE_READ_ATTRIBUTES, share);
        FileId id;
        if (own ? !id_of(own.get(), id) || !(id == replacement.id)
                : !leads_to(replacement.name, replacement.id)) {
            own.reset();
            return OwnName::lost;
        }
        if (!own) {
            return OwnName::held;
        }
    }
    return OwnName::opened;
}

// Whether the directory that the new file was made in is gone from its
// path, or another stands there: "wb" could not have opened the name then.
bool directory_gone(const Replacement& replacement) {
    const std::optional<FileId> now = directory_id(split(replacement.name).first);
    return replacement.directory && now != replacement.directory;
}

// A new name gets the complete file as a second link, which fails where
// anything stands at the name, even a link to nowhere that wine does not
// show, and its own name is then removed; where the file system has no
// hard links, it is moved there. No second name of the output may stay
// beside it: the own name is opened for its removal before the link is
// made, and a new file that another program holds is given no name, its
// move refused, and the image left to "wb".
Answer name_new(Replacement& replacement, const Output& output) {
    Handle own;
    switch (open_own_name(replacement, own)) {
    case OwnName::held:
        return Answer::refused;
    case OwnName::lost:
        return directory_gone(replacement) ? Answer::directory_gone : Answer::failed;
    case OwnName::opened:
        break;
    }
    if (CreateHardLinkW(output.full_path.c_str(), replacement.name.c_str(), nullptr) != 0) {
        if (remove_name(own.get())) {
            replacement.name.clear();
            return Answer::done;
        }
        // The own name stays: the output's is taken away again.
        own.reset();
        remove_if_same(output.full_path, replacement.id);
        return standing_at(output.full_path, replacement.id) == AtName::nothing ? Answer::refused
                                                                                : Answer::failed;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        if (MoveFileExW(replacement.name.c_str(), output.full_path.c_str(), 0) != 0) {
            replacement.name.clear();
            return Answer::done;
        }
        error = GetLastError();
    }
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        return Answer::name_taken;
    }
    return error == ERROR_PATH_NOT_FOUND || directory_gone(replacement) ? Answer::directory_gone
                                                                        : Answer::failed;
}

// Leaves the new file where it is, under its own name: it holds the only
// copy of the image.
void keep(Replacement& replacement) {
    if (replacement.descriptor >= 0) {
        file_io::close(std::exchange(replacement.descriptor, -1));
    }
    replacement.name.clear();
}

} // namespace

Came move_to_free_name(Replacement& replacement, const Output& output) {
    if (leads_to(replacement.name, replacement.id) &&
        MoveFileExW(replacement.name.c_str(), name_on_disk(output).c_str(), 0) != 0) {
        replacement.name.clear();
        return Came::yes;
    }
    return Came::failed;
}

// Over an existing file, by the stages that only Windows needs; a new name
// by name_new.
Answer move(Replacement& replacement, Output& output) {
    using windows_move::Stage;
    if (!output.exists) {
        return name_new(replacement, output);
    }
    Stage stage = Stage::look_for_holders;
    while (!windows_move::ends(stage)) {
        Came came = Came::failed;
        switch (stage) {
        case Stage::look_for_holders: {
            const Seen held = somebody_holds(output);
            came = held == Seen::yes ? Came::yes : held == Seen::no ? Came::no : Came::unknown;
            break;
        }
        case Stage::replace:
            came = replace_existing(replacement, output);
            break;
        case Stage::move_to_free_name:
            came = move_to_free_name(replacement, output);
            break;
        case Stage::keep_new_file:
            keep(replacement);
            break;
        case Stage::moved:
        case Stage::refused:
        case Stage::failed:
            break;
        }
        stage = windows_move::next(stage, came);
    }
    return windows_move::answer_of(stage);
}

} // namespace orvantis::output_system
