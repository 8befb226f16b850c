// The Windows backend, second half: the new file made, put in place or
// copied in, and the run's files cleaned up, in the order of the interface
// (create_replacement, descriptor, open_in_place, finish, held,
// put_in_place, move_to_free_name, keep, look_again, copy_in_place,
// abandon, then the closer and the discarder),
// each step's helpers just above it. The output was opened and seen in
// observe_windows.cpp.
//
// A file that may be replaced is written beside it under a name nobody can
// guess, given the old file's attributes and security descriptor, both read
// back, forced to the disk and put in its place by ReplaceFileW, which keeps
// what the old file carries besides: named streams, creation time and short
// name. It takes the name the old file has on disk, not the name typed.

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_io/file_io.h"
#include "os/shared/backend_steps.h"
#include "os/shared/temporary_name.h"
#include "os/windows/backend_windows.h"
#include "output/output_system.h"
#include "wide_names/wide_names.h"

namespace orvantis::output_system {

using output_rule::Move;
using output_rule::Seen;
using output_rule::seen;

namespace {

// The attributes that belong to the file and a new one can be given. The
// others come from how the file is stored, from the directory, or from the
// system.
constexpr DWORD carried_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE;
// Attributes that the new file gets from its directory, if at all, and
// must show alike.
constexpr DWORD stored_attributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;

// Removes the name that handle was opened by, once every handle on the
// file is closed.
bool remove_name(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// What stands at path now, told by the number of the file that stood
// there, itself and not through a link.
AtName standing_at(const std::wstring& path, const FileId& id) {
    Handle file = open_handle(path, FILE_READ_ATTRIBUTES, share_all,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (!file) {
        return name_not_found(GetLastError()) ? AtName::nothing : AtName::other;
    }
    FileId found;
    return id_of(file.get(), found) && found == id ? AtName::the_file : AtName::other;
}

bool leads_to(const std::wstring& path, const FileId& id) {
    return standing_at(path, id) == AtName::the_file;
}

// The number of the directory at path, where it can be read.
std::optional<FileId> directory_id(const std::wstring& path) {
    Handle directory =
        open_handle(path, FILE_READ_ATTRIBUTES, share_all, FILE_FLAG_BACKUP_SEMANTICS);
    FileId id;
    if (!directory || !id_of(directory.get(), id)) {
        return std::nullopt;
    }
    return id;
}

// Removes the file at path only if it is still the file this run made.
void remove_if_same(const std::wstring& path, const FileId& id) {
    Handle file = open_handle(path, DELETE | FILE_READ_ATTRIBUTES, share_all);
    FileId found;
    if (file && id_of(file.get(), found) && found == id) {
        remove_name(file.get());
    }
}

// The descriptor the C library writes through, owning the handle.
int descriptor_for(HANDLE handle) {
    const int descriptor =
        _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY | _O_WRONLY);
    if (descriptor < 0) {
        CloseHandle(handle);
    }
    return descriptor;
}

HANDLE handle_of(int descriptor) {
    const std::intptr_t handle = _get_osfhandle(descriptor);
    HANDLE result = nullptr;
    static_assert(sizeof result == sizeof handle);
    std::memcpy(&result, &handle, sizeof result);
    return result;
}

// Gives the new file the old one's DACL, inherited entries taken from the
// directory as they were, and says whether owner, group and DACL now read
// back as the old file's.
bool carry_security(HANDLE handle, std::vector<std::uint8_t>& old) {
    auto* descriptor = static_cast<PSECURITY_DESCRIPTOR>(old.data());
    PACL acl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) == 0 ||
        GetSecurityDescriptorControl(descriptor, &control, &revision) == 0) {
        return false;
    }
    if (present != FALSE) {
        const SECURITY_INFORMATION protection = (control & SE_DACL_PROTECTED) != 0
                                                    ? PROTECTED_DACL_SECURITY_INFORMATION
                                                    : UNPROTECTED_DACL_SECURITY_INFORMATION;
        if (SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr,
                            nullptr, acl, nullptr) != ERROR_SUCCESS) {
            return false;
        }
    }
    return security_of(handle) == old;
}

output_rule::Create create_file(const Output& output, Replacement& made) {
    const std::wstring directory = split(output.full_path).first;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_FILE_EXISTS;
    give_temporary_name([&](const std::string& name) {
        made.name = directory + wide_names::to_wide(name.c_str());
        // Exclusive, so that nobody can plant a link at the name first.
        handle =
            CreateFileW(made.name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                        0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return NameTry::given;
        }
        error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? NameTry::taken
                                                                           : NameTry::failed;
    });
    if (handle == INVALID_HANDLE_VALUE) {
        made.name.clear();
        return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL
                   ? output_rule::Create::no_room
                   : output_rule::Create::failed;
    }
    const bool known = id_of(handle, made.id);
    made.directory = directory_id(directory);
    made.descriptor = known ? descriptor_for(handle) : -1;
    if (!known) {
        CloseHandle(handle);
        DeleteFileW(made.name.c_str());
    } else if (made.descriptor < 0) {
        remove_if_same(made.name, made.id);
    }
    if (made.descriptor < 0) {
        made.name.clear();
        return output_rule::Create::failed;
    }
    return output_rule::Create::made;
}

// Whether the new file, open as handle, shows all that the old one
// carries, once given it.
bool carry_all(HANDLE handle, Output& output) {
    return carry_attributes(handle, output.attributes) && carry_security(handle, output.security);
}

} // namespace

bool carry_attributes(HANDLE handle, DWORD old_attributes) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file_information(handle, information)) {
        return false;
    }
    const DWORD wanted = (information.dwFileAttributes & ~carried_attributes) |
                         (old_attributes & carried_attributes);
    if (wanted != information.dwFileAttributes) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted;
        if (SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) == 0 ||
            !file_information(handle, information)) {
            return false;
        }
    }
    const DWORD compared = carried_attributes | stored_attributes;
    return (information.dwFileAttributes & compared) == (old_attributes & compared);
}

void create_replacement(Output& output, output_rule::OutputFacts& facts,
                        ReplacementHandle& replacement) {
    ReplacementHandle made(new Replacement{});
    facts.create = create_file(output, *made);
    if (facts.create != output_rule::Create::made) {
        return;
    }
    facts.new_file_carries_all = output.exists
                                     ? seen(carry_all(handle_of(made->descriptor), output))
                                     : Seen::yes; // nothing to carry
    replacement = std::move(made);
}

int descriptor(const Replacement& replacement) { return replacement.descriptor; }

output_rule::Open open_in_place(Output& output, int& descriptor) {
    using output_rule::Open;
    // What is not a file on disk is written through what was opened.
    if (output.stream) {
        descriptor = descriptor_for(output.stream.release());
        return descriptor >= 0 ? Open::opened : Open::refused;
    }
    // A name that was free is made exclusively first: only a file made here
    // is this run's to remove again.
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool made = false;
    if (!output.exists) {
        handle = CreateFileW(output.path.c_str(), GENERIC_WRITE, share_as_wb, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        made = handle != INVALID_HANDLE_VALUE;
        if (!made && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            return Open::refused;
        }
    }
    if (!made) {
        handle = CreateFileW(output.path.c_str(), GENERIC_WRITE, share_as_wb, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return Open::refused;
    }
    FileId id;
    const bool known = id_of(handle, id);
    descriptor = descriptor_for(handle);
    if (descriptor < 0) {
        return Open::refused;
    }
    if (made) {
        output.exists = true;
        output.created = known;
        output.id = id;
    }
    return Open::opened;
}

bool flush_tolerated(DWORD error) { return error == ERROR_INVALID_FUNCTION; }

namespace {

output_rule::Flush flush_outcome(HANDLE handle) {
    if (FlushFileBuffers(handle) != 0) {
        return output_rule::Flush::done;
    }
    return flush_tolerated(GetLastError()) ? output_rule::Flush::unsupported
                                           : output_rule::Flush::failed;
}

} // namespace

// A power cut after the move must find the old file or the new one at the
// output's name, and file systems may commit the name before the data: the
// new file's data is forced to the disk first. A device or a file system
// without the flush says so, and gives no such promise. Windows renames no
// open file, so the new file is closed here in any case; a flush asked for
// later opens it again, only while its name still leads to it.
output_rule::Flush finish(Replacement& replacement, bool flush) {
    using output_rule::Flush;
    Flush flushed = Flush::closed_only;
    if (replacement.descriptor >= 0) {
        const int descriptor = std::exchange(replacement.descriptor, -1);
        if (flush) {
            flushed = flush_outcome(handle_of(descriptor));
        }
        if (!file_io::close(descriptor)) {
            return Flush::failed;
        }
        return flushed;
    }
    if (!flush) {
        return flushed;
    }
    Handle file = open_handle(replacement.name, GENERIC_WRITE, FILE_SHARE_READ);
    FileId id;
    if (!file || !id_of(file.get(), id) || !(id == replacement.id)) {
        return Flush::failed;
    }
    return flush_outcome(file.get());
}

Seen held(Output& output) { return somebody_holds(output); }

bool name_not_found(DWORD error) { return error == ERROR_FILE_NOT_FOUND; }

namespace {

// A disk that cannot take the image now: full, or failing.
bool disk_cannot_take(DWORD error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ||
           error == ERROR_WRITE_FAULT || error == ERROR_NOT_READY || error == ERROR_IO_DEVICE ||
           error == ERROR_CRC;
}

} // namespace

Move replace_failed(DWORD error, AtName old_file, AtName new_file) {
    if (new_file != AtName::the_file) {
        return Move::failed;
    }
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT && old_file == AtName::nothing) {
        return Move::old_file_gone;
    }
    return old_file == AtName::the_file && !disk_cannot_take(error) ? Move::refused : Move::failed;
}

namespace {

// The output's name as it stands on disk, where the system showed it.
const std::wstring& name_on_disk(const Output& output) {
    return output.on_disk_path.empty() ? output.full_path : output.on_disk_path;
}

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

Move replace_existing(Replacement& replacement, Output& output) {
    const std::wstring& name = name_on_disk(output);
    // ReplaceFileW takes the new file by its name, which must lead to it.
    if (!leads_to(replacement.name, replacement.id)) {
        return Move::failed;
    }
    if (wine_has_no_room_beside(name)) {
        return Move::refused;
    }
    if (ReplaceFileW(name.c_str(), replacement.name.c_str(), nullptr, 0, nullptr, nullptr) != 0) {
        replacement.name.clear();
        return Move::done;
    }
    const DWORD error = GetLastError();
    const AtName new_file = standing_at(replacement.name, replacement.id);
    const Move move = replace_failed(error, standing_at(name, output.id), new_file);
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT && move == Move::failed &&
        new_file == AtName::the_file) {
        // The old file may be gone: the new one may be the only copy of
        // anything now, and is never removed.
        keep(replacement);
    }
    return move;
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
Move name_new(Replacement& replacement, Output& output) {
    Handle own;
    switch (open_own_name(replacement, own)) {
    case OwnName::held:
        return Move::refused;
    case OwnName::lost:
        return directory_gone(replacement) ? Move::directory_gone : Move::failed;
    case OwnName::opened:
        break;
    }
    if (CreateHardLinkW(output.full_path.c_str(), replacement.name.c_str(), nullptr) != 0) {
        if (remove_name(own.get())) {
            replacement.name.clear();
            return Move::done;
        }
        // The own name stays: the output's is taken away again.
        own.reset();
        remove_if_same(output.full_path, replacement.id);
        return standing_at(output.full_path, replacement.id) == AtName::nothing ? Move::refused
                                                                                : Move::failed;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
        if (MoveFileExW(replacement.name.c_str(), output.full_path.c_str(), 0) != 0) {
            replacement.name.clear();
            return Move::done;
        }
        error = GetLastError();
    }
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        return Move::name_taken;
    }
    return error == ERROR_PATH_NOT_FOUND || directory_gone(replacement) ? Move::directory_gone
                                                                        : Move::failed;
}

} // namespace

Move put_in_place(Replacement& replacement, Output& output) {
    return output.exists ? replace_existing(replacement, output) : name_new(replacement, output);
}

Move move_to_free_name(Replacement& replacement, Output& output) {
    if (leads_to(replacement.name, replacement.id) &&
        MoveFileExW(replacement.name.c_str(), name_on_disk(output).c_str(), 0) != 0) {
        replacement.name.clear();
        return Move::done;
    }
    return Move::failed;
}

void keep(Replacement& replacement) {
    if (replacement.descriptor >= 0) {
        file_io::close(std::exchange(replacement.descriptor, -1));
    }
    replacement.name.clear();
}

output_rule::OutputFacts look_again(Output& output, Replacement& replacement) {
    OutputHandle now = open_output(wide_names::to_utf8(output.path.c_str()).c_str());
    if (!now) {
        return {}; // "wb" gives its own answer
    }
    std::swap(*now, output);
    output_rule::OutputFacts facts = observe(output);
    facts.new_file_carries_all = Seen::yes; // the name is free again
    if (output.exists && facts.regular_file == Seen::yes) {
        Handle file = open_handle(replacement.name,
                                  GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC, 0);
        FileId id;
        facts.new_file_carries_all = seen(file && id_of(file.get(), id) && id == replacement.id &&
                                          carry_all(file.get(), output));
    }
    return facts;
}

output_rule::Copy copy_in_place(Replacement& replacement, Output& output) {
    using output_rule::Copy;
    // Had before the output is emptied.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(copy_block);
    if (replacement.descriptor >= 0) {
        file_io::close(std::exchange(replacement.descriptor, -1));
    }
    Handle source = open_handle(replacement.name, GENERIC_READ, FILE_SHARE_READ);
    FileId id;
    if (!source || !id_of(source.get(), id) || !(id == replacement.id)) {
        return Copy::failed;
    }
    int target = -1;
    if (open_in_place(output, target) != output_rule::Open::opened) {
        return Copy::cannot_open;
    }
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (ReadFile(source.get(), buffer.get(), static_cast<DWORD>(copy_block), &got, nullptr) ==
            0) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        if (!file_io::write_all(target, buffer.get(), got)) {
            ok = false;
            break;
        }
    }
    return file_io::close(target) && ok ? Copy::done : Copy::failed;
}

void abandon(Output& output) noexcept {
    if (output.created) {
        remove_if_same(output.path, output.id);
    }
}

void OutputCloser::operator()(Output* output) const noexcept { delete output; }

void ReplacementDiscarder::operator()(Replacement* replacement) const noexcept {
    if (replacement->descriptor >= 0) {
        file_io::close(replacement->descriptor);
    }
    if (!replacement->name.empty()) {
        remove_if_same(replacement->name, replacement->id);
    }
    delete replacement;
}

} // namespace orvantis::output_system
