#pragma once

// What the two halves of the Windows backend share: the output and the new
// file as the backend keeps them, and the calls, on handles and others,
// that both make (handles_windows.cpp). observe_windows.cpp opens the
// output and sees what it is; replace_windows.cpp makes the new file, puts
// it in place or copies it, and cleans up.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/windows/recovery_windows.h"
#include "output/output_rule.h"

namespace orvantis::output_system {

// Which file a handle is: the volume and the file's number on it.
struct FileId {
    DWORD volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct Output {
    std::wstring path;      // as given
    std::wstring full_path; // with its directory
    // What open_output opened, kept only for what is not a file on disk,
    // which is written through it.
    Handle stream;
    bool exists = false;
    bool created = false; // by this run, so that a failed run removes it
    bool on_disk = false; // a file, not a device, pipe or console
    FileId id;
    DWORD attributes = 0;
    DWORD links = 0;
    std::wstring reached;               // the path the system reached the file by
    std::wstring on_disk_path;          // its directory as given, its name as on disk
    std::vector<std::uint8_t> security; // owner, group and DACL, where readable
    output_rule::Seen extended_attributes = output_rule::Seen::unknown;
};

struct Replacement {
    int descriptor = -1;
    std::wstring name; // the new file's path while it has one
    FileId id;
    // The directory it was made in, where its number could be read: a
    // directory that comes to stand at that path later is another.
    std::optional<FileId> directory;
};

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// As the C library shares a file it opens.
constexpr DWORD share_as_wb = FILE_SHARE_READ | FILE_SHARE_WRITE;

Handle open_handle(const std::wstring& path, DWORD access, DWORD share, DWORD flags = 0);
bool file_information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information);
FileId id_of(const BY_HANDLE_FILE_INFORMATION& information);
bool id_of(HANDLE handle, FileId& id);
// Whether the Windows calls are wine's, carried out on a Linux file system.
bool runs_under_wine();
bool is_separator(wchar_t c);
// The directory of a full path, with its separator, and the last name.
std::pair<std::wstring, std::wstring> split(const std::wstring& full);
// The owner, group and DACL of the file, as one self-relative descriptor.
std::vector<std::uint8_t> security_of(HANDLE handle);
// The descriptor the C library writes through, owning the handle; -1,
// the handle closed, where none can be had.
int descriptor_for(HANDLE handle);
HANDLE handle_of(int descriptor);
// Removes the name that handle was opened by, once every handle on the
// file is closed.
bool remove_name(HANDLE handle);
// Removes the file at path only if it is still the file with that number.
void remove_if_same(const std::wstring& path, const FileId& id);
// The number of the directory at path, where it can be read.
std::optional<FileId> directory_id(const std::wstring& path);
// The output's name as it stands on disk, where the system showed it.
const std::wstring& name_on_disk(const Output& output);

// Windows will not rename over a file that another program holds open, nor
// empty one that it has mapped: nobody else may have it open, whatever
// they share. A program that holds it, a viewer or an engine that reloads
// what changes, sees what "wb" writes. Seen by observe, and asked again
// just before the move.
output_rule::Seen somebody_holds(const Output& output);

// Gives the new file the old one's attributes, and says whether it shows
// them, and the compression and encryption that its directory gave it.
// ReplaceFileW would carry them over too, but only once the old file is
// gone: given here, they are seen before the rule lets it go.
bool carry_attributes(HANDLE handle, DWORD old_attributes);

// What the system's refusals mean, each from the error alone. A flush that
// failed with error, where the run goes on without it: a device or a file
// system that has none.
bool flush_tolerated(DWORD error);
// Whether a name that could not be opened, with error, is free: only where
// the system found no such name. A path not found says only that a
// directory on the way is not there, gone or moved, maybe with the file in
// it; a name denied may be one whose file is still being removed.
bool name_not_found(DWORD error);

// What stands at a name that a file of the run's had: that file still, by
// its number, nothing at all, or anything else, a name that cannot be
// looked at among them.
enum class AtName : unsigned char { the_file, nothing, other };
// What stands at path now, told by the number of the file that stood
// there, itself and not through a link.
AtName standing_at(const std::wstring& path, const FileId& id);
bool leads_to(const std::wstring& path, const FileId& id);

// What a ReplaceFileW that failed with error left, from what stands now at
// the old file's name and at the new file's own. Refused, the image to be
// copied into the old file, wherever both are as they were, whatever the
// error (a move refused, a path too long, another device), but for a disk
// that cannot take the image now, full or failing: "wb" would lose the old
// file to it. Called without a backup name, ERROR_UNABLE_TO_MOVE_REPLACEMENT
// says the old file may be gone: it is gone only where its name is free,
// and unseen where that name cannot be looked at. Failed otherwise.
windows_move::Came replace_failed(DWORD error, AtName old_file, AtName new_file);

// Puts the complete new file in place of the output (move_windows.cpp).
output_rule::Answer move(Replacement& replacement, Output& output);
// After the old file went during the move: gives the new file the name it
// left, as it stood on disk, only while the new file's own name still
// leads to it.
windows_move::Came move_to_free_name(Replacement& replacement, const Output& output);

} // namespace orvantis::output_system
