// The output's system calls on Windows, all of them the wide ones, so that
// any name can be given.
//
// The path is opened once for writing as "wb" opens it, only without
// emptying it, so that the system's own rules decide what may be written,
// and what the rule is told of the file is read from that handle: its kind,
// number, links and attributes, its security descriptor, the path the
// system reached it by and its name as it stands on disk. A pipe, a device
// or a console is written through that same handle, and its name is never
// opened again. Only a file on disk is opened by name again, to see whether
// it is a link itself or another program holds it, each such open checked
// by the file's number.
//
// A file that may be replaced is written beside it under a name nobody can
// guess, given the old file's attributes and security descriptor, both read
// back, forced to the disk and put in its place by ReplaceFileW, which keeps
// what the old file carries besides: named streams, creation time and short
// name. It takes the name the old file has on disk, not the name typed.
// Where the Windows calls run on another system's file system, which keeps
// an owner, a mode, extended attributes and ACLs that they do not show,
// nothing can be read back, and the rule writes in place.

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "output/output_system.h"
#include "output/temporary_name.h"
#include "system/file_io.h"
#include "system/wide_names.h"

namespace orvantis::output_system {

namespace {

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

using output_rule::Move;
using output_rule::Seen;
using output_rule::seen;

} // namespace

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
    Seen extended_attributes = Seen::unknown;
};

struct Replacement {
    int descriptor = -1;
    std::wstring name; // the new file's path while it has one
    FileId id;
};

namespace {

constexpr int max_name_tries = 100;
constexpr std::size_t copy_block = std::size_t{1024} * 1024;

// The attributes that belong to the file and a new one can be given. The
// others come from how the file is stored, from the directory, or from the
// system.
constexpr DWORD carried_attributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE;
// Attributes that the new file gets from its directory, if at all, and
// must show alike.
constexpr DWORD stored_attributes = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;
// "wb" writes a file with these only where the system lets it: Windows
// refuses a read-only file, and empties a hidden or system one only when
// asked to keep the attribute; wine writes all three. Only "wb" itself can
// give that answer.
constexpr DWORD wb_decides =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr SECURITY_INFORMATION security_parts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// As the C library shares a file it opens.
constexpr DWORD share_as_wb = FILE_SHARE_READ | FILE_SHARE_WRITE;

Handle open_handle(const std::wstring& path, DWORD access, DWORD share, DWORD flags = 0) {
    HANDLE handle =
        CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool file_information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
    return GetFileInformationByHandle(handle, &information) != 0;
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& information) {
    return {information.dwVolumeSerialNumber,
            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

bool id_of(HANDLE handle, FileId& id) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file_information(handle, information)) {
        return false;
    }
    id = id_of(information);
    return true;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The path with its directory, as the system resolves it, "." and ".."
// taken away as text the way Windows does.
std::wstring full_path_of(const std::wstring& path) {
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return {};
    }
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return {};
    }
    full.resize(length);
    return full;
}

// The directory of a full path, with its separator, and the last name.
std::pair<std::wstring, std::wstring> split(const std::wstring& full) {
    std::size_t end = full.size();
    while (end > 0 && !is_separator(full[end - 1])) {
        --end;
    }
    return {full.substr(0, end), full.substr(end)};
}

bool plain_name(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." && name.find(L':') == std::wstring::npos;
}

// The path the system reached the open file by, through every link, with
// each name as it stands on disk.
std::wstring final_path(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = GetFinalPathNameByHandleW(
            handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length + 1);
    }
    return {};
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Windows calls carried out by another system on its own file systems,
// whose owners, modes, extended attributes and ACLs they do not show.
bool calls_run_elsewhere() {
    HMODULE system = GetModuleHandleW(L"ntdll.dll");
    return system != nullptr && GetProcAddress(system, "wine_get_version") != nullptr;
}

// Whether the file carries extended attributes, which ReplaceFileW does not
// keep.
Seen has_extended_attributes(HANDLE handle) {
    struct EaInformation {
        ULONG size;
    };
    struct IoStatus {
        LONG_PTR status;
        ULONG_PTR information;
    };
    using Query = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
    constexpr int ea_information_class = 7;
    HMODULE system = GetModuleHandleW(L"ntdll.dll");
    FARPROC found = system != nullptr ? GetProcAddress(system, "NtQueryInformationFile") : nullptr;
    if (found == nullptr) {
        return Seen::unknown;
    }
    Query query = nullptr;
    static_assert(sizeof query == sizeof found);
    std::memcpy(&query, &found, sizeof query);
    IoStatus status{};
    EaInformation information{};
    if (query(handle, &status, &information, sizeof information, ea_information_class) < 0) {
        return Seen::unknown;
    }
    return seen(information.size != 0);
}

// The owner, group and DACL of the file, as one self-relative descriptor.
std::vector<std::uint8_t> security_of(HANDLE handle) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, security_parts, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    const DWORD size = GetSecurityDescriptorLength(descriptor);
    const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
    std::vector<std::uint8_t> copy(bytes, bytes + size);
    LocalFree(descriptor);
    return copy;
}

// Reads from the handle that open_output opened all that the rule is told
// of an existing output.
void read_file_facts(HANDLE handle, Output& output) {
    output.on_disk = GetFileType(handle) == FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!output.on_disk || !file_information(handle, information)) {
        output.on_disk = false;
        return;
    }
    output.id = id_of(information);
    output.attributes = information.dwFileAttributes;
    output.links = information.nNumberOfLinks;
    output.reached = final_path(handle);
    output.security = security_of(handle);
    output.extended_attributes = has_extended_attributes(handle);
    if (!output.reached.empty()) {
        output.on_disk_path = split(output.full_path).first + split(output.reached).second;
    }
}

} // namespace

OutputHandle open_output(const char* path) {
    OutputHandle output(new Output{});
    output->path = wide_names::to_wide(path);
    output->full_path = full_path_of(output->path);
    if (output->full_path.empty()) {
        output->full_path = output->path;
    }
    // Opened as "wb" opens it, without emptying it: a read-only file, a
    // directory or a file held without write sharing is refused here,
    // before anything is written. The descriptor needs reading too; where
    // that is refused, the open of "wb" alone tells, and what it shows.
    HANDLE handle =
        CreateFileW(output->path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                    share_as_wb, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        handle = CreateFileW(output->path.c_str(), GENERIC_WRITE, share_as_wb, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? std::move(output) : nullptr;
    }
    Handle opened(handle);
    output->exists = true;
    read_file_facts(handle, *output);
    // A file on disk is closed again, since Windows renames over no open
    // file, and opened by "wb" itself where it is written in place.
    if (!output->on_disk) {
        output->stream = std::move(opened);
    }
    return output;
}

namespace {

// Whether the name given is the directory entry of the file itself: not a
// symbolic link or a junction, and the name that the system reached it by
// in the directory that the path names. Wine shows a link to a file as the
// file; there the path it was reached by tells.
Seen name_of_file(const Output& output) {
    const auto [directory_path, name] = split(output.full_path);
    if (!plain_name(name) || output.reached.empty()) {
        return plain_name(name) ? Seen::unknown : Seen::no;
    }
    Handle entry = open_handle(output.full_path, FILE_READ_ATTRIBUTES, share_all,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!entry || !file_information(entry.get(), information)) {
        return Seen::unknown;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !(id_of(information) == output.id)) {
        return Seen::no;
    }
    Handle directory =
        open_handle(directory_path, FILE_READ_ATTRIBUTES, share_all, FILE_FLAG_BACKUP_SEMANTICS);
    if (!directory) {
        return Seen::unknown;
    }
    std::wstring expected = final_path(directory.get());
    if (expected.empty()) {
        return Seen::unknown;
    }
    if (!is_separator(expected.back())) {
        expected += L'\\';
    }
    return seen(same_name(expected + name, output.reached));
}

// Windows will not rename over a file that another program holds open, nor
// empty one that it has mapped: nobody else may have it open, whatever
// they share. A program that holds it, a viewer or an engine that reloads
// what changes, sees what "wb" writes.
Seen somebody_holds(const Output& output) {
    Handle alone = open_handle(output.full_path, DELETE | FILE_READ_ATTRIBUTES, 0,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (!alone) {
        const DWORD error = GetLastError();
        return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                       error == ERROR_USER_MAPPED_FILE
                   ? Seen::yes
                   : Seen::unknown;
    }
    FileId id;
    return id_of(alone.get(), id) && id == output.id ? Seen::no : Seen::unknown;
}

// Whether a handle is open on the output. Wine gives a standard stream
// that the shell opened no volume, and only its file number: a number
// alike is enough there, since a stream taken for the output only costs the
// replacement.
bool is_output(HANDLE handle, const Output& output) {
    FileId id;
    if (id_of(handle, id)) {
        return id == output.id;
    }
    FILE_ID_INFO information{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &information, sizeof information) == 0) {
        return true;
    }
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, information.FileId.Identifier, sizeof low);
    std::memcpy(&high, information.FileId.Identifier + sizeof low, sizeof high);
    return high == 0 && low == output.id.index &&
           (information.VolumeSerialNumber == 0 ||
            information.VolumeSerialNumber == output.id.volume);
}

// Whoever has a standard stream open on the file must see the image in it.
Seen standard_stream(const Output& output) {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE stream = GetStdHandle(which);
        if (stream != nullptr && stream != INVALID_HANDLE_VALUE &&
            GetFileType(stream) == FILE_TYPE_DISK && is_output(stream, output)) {
            return Seen::yes;
        }
    }
    return Seen::no;
}

void observe_existing(const Output& output, output_rule::OutputFacts& facts) {
    const bool directory = (output.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.regular_file = seen(output.on_disk && !directory);
    if (facts.regular_file != Seen::yes) {
        return;
    }
    facts.one_name = seen(output.links == 1);
    facts.special_mode_bits = seen((output.attributes & wb_decides) != 0);
    facts.file_capabilities = Seen::no; // none on Windows
    facts.keeps_unseen =
        calls_run_elsewhere() || output.security.empty() ? Seen::yes : output.extended_attributes;
    facts.reached_by_descriptor = standard_stream(output);
    facts.name_found = name_of_file(output);
    // A file is never a mount point on Windows, only a directory, and the
    // name is not a reparse point.
    facts.mount_point = facts.name_found == Seen::yes ? Seen::no : Seen::unknown;
    facts.rename_allowed = facts.name_found;
    facts.held = somebody_holds(output);
}

void observe_missing(const Output& output, output_rule::OutputFacts& facts) {
    const auto [directory_path, name] = split(output.full_path);
    if (!plain_name(name)) {
        return;
    }
    // Windows shows a link that leads nowhere as an entry of its own; "wb"
    // makes the file it names.
    const DWORD attributes = GetFileAttributesW(output.full_path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        facts.name_found = Seen::no;
        return;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return;
    }
    Handle directory =
        open_handle(directory_path, FILE_READ_ATTRIBUTES, share_all, FILE_FLAG_BACKUP_SEMANTICS);
    facts.name_found = seen(directory != nullptr);
    facts.rename_allowed = facts.name_found;
    // No directory on Windows is reached through a descriptor.
    facts.reached_by_descriptor = Seen::no;
}

} // namespace

output_rule::OutputFacts observe(Output& output) {
    output_rule::OutputFacts facts;
    facts.exists = output.exists;
    if (output.exists) {
        observe_existing(output, facts);
    } else {
        observe_missing(output, facts);
    }
    return facts;
}

namespace {

// Removes the file at path only if it is still the file this run made.
void remove_if_same(const std::wstring& path, const FileId& id) {
    Handle file = open_handle(path, DELETE | FILE_READ_ATTRIBUTES, share_all);
    FileId found;
    if (file && id_of(file.get(), found) && found == id) {
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                   sizeof disposition);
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

// Gives the new file the old one's attributes, and says whether it shows
// them, and the compression and encryption that its directory gave it.
// ReplaceFileW carries attributes over on Windows itself, but not under
// wine: they are set here for both.
bool take_attributes(HANDLE handle, DWORD old_attributes) {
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

// Gives the new file the old one's DACL, inherited entries taken from the
// directory as they were, and says whether owner, group and DACL now read
// back as the old file's.
bool take_security(HANDLE handle, std::vector<std::uint8_t>& old) {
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

output_rule::CreateFailure create_file(const Output& output, Replacement& made) {
    const std::wstring directory = split(output.full_path).first;
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        made.name = directory + wide_names::to_wide(temporary_name().c_str());
        // Exclusive, so that nobody can plant a link at the name first.
        HANDLE handle =
            CreateFileW(made.name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                        0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            const bool known = id_of(handle, made.id);
            made.descriptor = known ? descriptor_for(handle) : -1;
            if (!known) {
                CloseHandle(handle);
                DeleteFileW(made.name.c_str());
            } else if (made.descriptor < 0) {
                remove_if_same(made.name, made.id);
            }
            if (made.descriptor < 0) {
                made.name.clear();
                return output_rule::CreateFailure::other;
            }
            return output_rule::CreateFailure::none;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            made.name.clear();
            return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL
                       ? output_rule::CreateFailure::no_room
                       : output_rule::CreateFailure::other;
        }
    }
    made.name.clear();
    return output_rule::CreateFailure::other;
}

// Whether the new file shows all that the old one carries, once given it.
Seen give_what_it_carries(Output& output, Replacement& made) {
    HANDLE handle = handle_of(made.descriptor);
    return seen(take_attributes(handle, output.attributes) &&
                take_security(handle, output.security));
}

} // namespace

void create_replacement(Output& output, output_rule::OutputFacts& facts,
                        ReplacementHandle& replacement) {
    ReplacementHandle made(new Replacement{});
    facts.create_failure = create_file(output, *made);
    if (facts.create_failure != output_rule::CreateFailure::none) {
        return;
    }
    facts.new_file_made = true;
    facts.new_file_carries_all =
        output.exists ? give_what_it_carries(output, *made) : Seen::yes; // nothing to carry
    replacement = std::move(made);
}

int descriptor(const Replacement& replacement) { return replacement.descriptor; }

int open_in_place(Output& output) {
    // What is not a file on disk is written through what was opened.
    if (output.stream) {
        return descriptor_for(output.stream.release());
    }
    HANDLE handle = CreateFileW(output.path.c_str(), GENERIC_WRITE, share_as_wb, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    FileId id;
    const bool known = id_of(handle, id);
    const int descriptor = descriptor_for(handle);
    if (descriptor >= 0 && !output.exists) {
        output.exists = true;
        output.created = known;
        output.id = id;
    }
    return descriptor;
}

Seen held(Output& output) { return somebody_holds(output); }

namespace {

// A power cut after the move must find the old file or the new one at the
// output's name, and file systems may commit the name before the data: the
// new file's data is forced to the disk first. A device or a file system
// without the flush (ERROR_INVALID_FUNCTION) gives no such promise, and the
// run goes on without it.
bool make_durable(int descriptor) {
    return FlushFileBuffers(handle_of(descriptor)) != 0 || GetLastError() == ERROR_INVALID_FUNCTION;
}

// The move was refused because the file is held, or could not be given
// what the old one carries: the old file is there as it was.
bool is_refusal(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_LOCK_VIOLATION || error == ERROR_USER_MAPPED_FILE ||
           error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

Move replace_existing(Replacement& replacement, Output& output) {
    const std::wstring& name = output.on_disk_path.empty() ? output.full_path : output.on_disk_path;
    if (ReplaceFileW(name.c_str(), replacement.name.c_str(), nullptr, 0, nullptr, nullptr) != 0) {
        replacement.name.clear();
        return Move::done;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
        GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // The old file went, and the new one kept its own name: the whole
        // image takes the name now.
        if (MoveFileExW(replacement.name.c_str(), name.c_str(), 0) != 0) {
            replacement.name.clear();
            return Move::done;
        }
        return Move::failed;
    }
    return is_refusal(error) ? Move::refused : Move::failed;
}

// A new name gets the complete file as a second link, which fails where
// anything stands at the name, even a link to nowhere that wine does not
// show; where the file system has no hard links, it is moved there.
Move name_new(Replacement& replacement, Output& output) {
    if (CreateHardLinkW(output.full_path.c_str(), replacement.name.c_str(), nullptr) != 0) {
        remove_if_same(replacement.name, replacement.id);
        replacement.name.clear();
        return Move::done;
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
    return error == ERROR_PATH_NOT_FOUND ? Move::directory_gone : Move::failed;
}

} // namespace

Move put_in_place(Replacement& replacement, Output& output) {
    if (replacement.descriptor >= 0) {
        const int descriptor = std::exchange(replacement.descriptor, -1);
        // Only an existing file has anything to lose; a new name is not
        // flushed.
        if (output.exists && !make_durable(descriptor)) {
            file_io::close(descriptor);
            return Move::failed;
        }
        if (!file_io::close(descriptor)) {
            return Move::failed;
        }
    }
    return output.exists ? replace_existing(replacement, output) : name_new(replacement, output);
}

output_rule::OutputFacts look_again(Output& output, Replacement& replacement) {
    OutputHandle now = open_output(wide_names::to_utf8(output.path.c_str()).c_str());
    if (!now) {
        return {}; // "wb" gives its own answer
    }
    std::swap(*now, output);
    output_rule::OutputFacts facts = observe(output);
    facts.new_file_made = true;
    facts.new_file_carries_all = Seen::yes; // the name is free again
    if (output.exists && facts.regular_file == Seen::yes) {
        Handle file = open_handle(replacement.name,
                                  GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC, 0);
        FileId id;
        facts.new_file_carries_all = seen(file && id_of(file.get(), id) && id == replacement.id &&
                                          take_attributes(file.get(), output.attributes) &&
                                          take_security(file.get(), output.security));
    }
    return facts;
}

Copied copy_in_place(Replacement& replacement, Output& output) {
    if (replacement.descriptor >= 0) {
        file_io::close(std::exchange(replacement.descriptor, -1));
    }
    Handle source = open_handle(replacement.name, GENERIC_READ, FILE_SHARE_READ);
    FileId id;
    if (!source || !id_of(source.get(), id) || !(id == replacement.id)) {
        return Copied::failed;
    }
    const int target = open_in_place(output);
    if (target < 0) {
        return Copied::cannot_open;
    }
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(copy_block);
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
    return file_io::close(target) && ok ? Copied::done : Copied::failed;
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
