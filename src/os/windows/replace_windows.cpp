// The Windows backend, the steps of a new file in the order a run takes them
// (make_new_file, finish, look_again, copy_in_place), each step's helpers
// just above it; the move is in move_windows.cpp. The output was opened and
// seen in observe_windows.cpp.
//
// A file that may be replaced is written beside it under a name nobody can
// guess, given the old file's attributes and security descriptor, both read
// back, forced to the disk and put in its place by ReplaceFileW, which keeps
// what the old file carries besides: named streams, creation time and short
// name.

#include <aclapi.h>
#include <windows.h>

#include <cstdint>
#include <memory>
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

using output_rule::Answer;
using output_rule::Seen;

namespace {

// The attributes that belong to the file and a new one can be given. The
// others come from how the file is stored, from the directory, or from the
// system.
constexpr DWORD carried_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE;
// Attributes that the new file gets from its directory, if at all, and
// must show alike.
constexpr DWORD stored_attributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;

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

Answer create_file(const Output& output, Replacement& made) {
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
        return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? Answer::no_room
                                                                           : Answer::failed;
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
        return Answer::failed;
    }
    return Answer::done;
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

bool flush_tolerated(DWORD error) { return error == ERROR_INVALID_FUNCTION; }

namespace {

void discard(Replacement* replacement) noexcept {
    if (replacement->descriptor >= 0) {
        file_io::close(replacement->descriptor);
    }
    if (!replacement->name.empty()) {
        remove_if_same(replacement->name, replacement->id);
    }
    delete replacement;
}

Made make_new_file(Output& output) {
    Made made{.replacement = ReplacementHandle(new Replacement{}, {discard})};
    Replacement& file = *made.replacement;
    made.answer = create_file(output, file);
    made.descriptor = file.descriptor;
    if (made.answer == Answer::done && output.exists &&
        !carry_all(handle_of(file.descriptor), output)) {
        made.answer = Answer::refused;
    }
    return made;
}

// A device or a file system without the flush gives no such promise.
Answer flush_outcome(HANDLE handle) {
    return FlushFileBuffers(handle) != 0 || flush_tolerated(GetLastError()) ? Answer::done
                                                                            : Answer::failed;
}

// A power cut after the move must find the old file or the new one at the
// output's name, and file systems may commit the name before the data: the
// new file's data is forced to the disk first. A device or a file system
// without the flush says so, and gives no such promise. Windows renames no
// open file, so the new file is closed here in any case; a flush asked for
// later opens it again, only while its name still leads to it.
Answer finish(Replacement& replacement, bool flush) {
    Answer flushed = Answer::done;
    if (replacement.descriptor >= 0) {
        const int descriptor = std::exchange(replacement.descriptor, -1);
        if (flush) {
            flushed = flush_outcome(handle_of(descriptor));
        }
        if (!file_io::close(descriptor)) {
            return Answer::failed;
        }
        return flushed;
    }
    if (!flush) {
        return flushed;
    }
    Handle file = open_handle(replacement.name, GENERIC_WRITE, FILE_SHARE_READ);
    FileId id;
    if (!file || !id_of(file.get(), id) || !(id == replacement.id)) {
        return Answer::failed;
    }
    return flush_outcome(file.get());
}

Looked look_again(Output& output, Replacement& replacement) {
    OutputHandle now = open_output(wide_names::to_utf8(output.path.c_str()).c_str());
    if (!now) {
        return {}; // "wb" gives its own answer
    }
    std::swap(*now, output);
    Looked looked{.observed = observe(output), .answer = Answer::done}; // a free name again
    if (output.exists && looked.observed.regular_file == Seen::yes) {
        Handle file = open_handle(replacement.name,
                                  GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC, 0);
        FileId id;
        if (!file || !id_of(file.get(), id) || !(id == replacement.id) ||
            !carry_all(file.get(), output)) {
            looked.answer = Answer::refused;
        }
    }
    return looked;
}

Answer copy_in_place(Replacement& replacement, Output& output) {
    // Had before the output is emptied.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(copy_block);
    if (replacement.descriptor >= 0) {
        file_io::close(std::exchange(replacement.descriptor, -1));
    }
    Handle source = open_handle(replacement.name, GENERIC_READ, FILE_SHARE_READ);
    FileId id;
    if (!source || !id_of(source.get(), id) || !(id == replacement.id)) {
        return Answer::failed;
    }
    const int target = open_in_place(output).descriptor;
    if (target < 0) {
        return Answer::refused;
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
    return file_io::close(target) && ok ? Answer::done : Answer::failed;
}

constexpr ReplacingSteps steps{make_new_file, finish, move, look_again, copy_in_place};

} // namespace

const ReplacingSteps* replacing_steps() { return &steps; }

} // namespace orvantis::output_system
