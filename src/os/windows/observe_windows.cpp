// The Windows backend, first half: the output opened and seen, in the order
// of the interface (open_output, observe), each step's helpers just above
// it. All the calls are the wide ones, so that any name can be given.
//
// The path is opened once for writing as "wb" opens it, only without
// emptying it, so that the system's own rules decide what may be written,
// and what the rule is told of the file is read from that handle: its kind,
// number, links and attributes, its security descriptor, the path the
// system reached it by and its name as it stands on disk. A pipe, a device
// or a console is written through that same handle, and its name is never
// opened again. Only a file on disk is opened by name again, to see whether
// it is a link itself or another program holds it, each such open checked
// by the file's number. Under wine the Windows calls run on a Linux file
// system, which keeps an owner, a mode, extended attributes and ACLs that
// they do not show; the stance says so, and the rule writes in place.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "os/shared/path_names.h"
#include "os/windows/backend_windows.h"
#include "output/output_system.h"
#include "wide_names/wide_names.h"

namespace orvantis::output_system {

using output_rule::Answer;
using output_rule::Seen;
using output_rule::seen;

namespace {

// "wb" writes a file with these only where the system lets it: Windows
// refuses a read-only file, and empties a hidden or system one only when
// asked to keep the attribute; wine writes all three. Only "wb" itself can
// give that answer.
constexpr DWORD wb_decides =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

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

// Not a directory, nor a stream of a file, which a colon names.
bool names_a_file(const std::wstring& name) {
    return path_names::plain_name(name) && name.find(L':') == std::wstring::npos;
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

namespace {

// Whether another entry of the directory has the same name but for case, as
// a directory that tells case apart can hold: a replacement by either name
// could then take or remove the other. The search, with a wildcard for the
// last letter, lists every entry of that name whatever its case; wine
// looks a name without one up alone.
bool has_twin(const std::wstring& full_path, const std::wstring& name) {
    std::wstring pattern = full_path;
    pattern.back() = L'?';
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    int alike = 0;
    do {
        alike += same_name(found.cFileName, name) ? 1 : 0;
    } while (alike < 2 && FindNextFileW(search, &found) != 0);
    FindClose(search);
    return alike > 1;
}

// Whether the name given is the directory entry of the file itself: not a
// symbolic link or a junction, and the name that the system reached it by
// in the directory that the path names. Wine shows a link to a file as the
// file; there the path it was reached by tells.
Seen name_of_file(const Output& output) {
    const auto [directory_path, name] = split(output.full_path);
    if (!names_a_file(name) || output.reached.empty()) {
        return names_a_file(name) ? Seen::unknown : Seen::no;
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
    return seen(same_name(expected + name, output.reached) && !has_twin(output.full_path, name));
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

output_rule::Observed observe_existing(const Output& output) {
    output_rule::Observed facts;
    facts.exists = true;
    const bool directory = (output.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.regular_file = seen(output.on_disk && !directory);
    if (facts.regular_file != Seen::yes) {
        return facts;
    }
    facts.one_name = seen(output.links == 1);
    facts.special_mode_bits = seen((output.attributes & wb_decides) != 0);
    facts.file_capabilities = Seen::no; // none on Windows
    facts.permissions_read = seen(!output.security.empty());
    facts.extended_attributes = output.extended_attributes;
    facts.reached_by_descriptor = standard_stream(output);
    facts.name_found = name_of_file(output);
    // A file is never a mount point on Windows, only a directory, and the
    // name is not a reparse point.
    facts.mount_point = facts.name_found == Seen::yes ? Seen::no : Seen::unknown;
    facts.held = somebody_holds(output);
    return facts;
}

output_rule::Observed observe_missing(const Output& output) {
    output_rule::Observed facts;
    const auto [directory_path, name] = split(output.full_path);
    if (!names_a_file(name)) {
        return facts;
    }
    // Windows shows a link that leads nowhere as an entry of its own; "wb"
    // makes the file it names.
    const DWORD attributes = GetFileAttributesW(output.full_path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        facts.name_found = Seen::no;
        return facts;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return facts;
    }
    Handle directory =
        open_handle(directory_path, FILE_READ_ATTRIBUTES, share_all, FILE_FLAG_BACKUP_SEMANTICS);
    facts.name_found = seen(directory != nullptr);
    // No directory on Windows is reached through a descriptor.
    facts.reached_by_descriptor = Seen::no;
    return facts;
}

} // namespace

// A test build takes the stance of Windows itself under wine too, so that
// the replacement runs where the tests can reach it; it is never shipped.
#ifdef ORVANTIS_WINDOWS_STANCE_UNDER_WINE
constexpr bool windows_stance_under_wine = true;
#else
constexpr bool windows_stance_under_wine = false;
#endif

output_rule::Stance stance() {
    return !windows_stance_under_wine && runs_under_wine() ? output_rule::wine_stance
                                                           : output_rule::windows_stance;
}

output_rule::Observed observe(Output& output) {
    return output.exists ? observe_existing(output) : observe_missing(output);
}

Opened open_in_place(Output& output) {
    // What is not a file on disk is written through what was opened.
    if (output.stream) {
        const int descriptor = descriptor_for(output.stream.release());
        return descriptor >= 0 ? Opened{Answer::done, descriptor} : Opened{};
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
            return {};
        }
    }
    if (!made) {
        handle = CreateFileW(output.path.c_str(), GENERIC_WRITE, share_as_wb, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    FileId id;
    const bool known = id_of(handle, id);
    const int descriptor = descriptor_for(handle);
    if (descriptor < 0) {
        return {};
    }
    if (made) {
        output.exists = true;
        output.created = known;
        output.id = id;
    }
    return {Answer::done, descriptor};
}

void abandon(Output& output) noexcept {
    if (output.created) {
        remove_if_same(output.path, output.id);
    }
}

void OutputCloser::operator()(Output* output) const noexcept { delete output; }

} // namespace orvantis::output_system
