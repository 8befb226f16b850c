// The calls that every part of the Windows backend makes: on handles and
// names, and the one that tells wine from Windows.

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/shared/path_names.h"
#include "os/windows/backend_windows.h"

namespace orvantis::output_system {

namespace {

constexpr SECURITY_INFORMATION security_parts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

} // namespace

Handle open_handle(const std::wstring& path, DWORD access, DWORD share, DWORD flags) {
    HANDLE handle =
        CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null. Turned into null, it
    // makes an empty Handle that callers can test, and HandleCloser is not run on it.
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

bool file_information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
    return GetFileInformationByHandle(handle, &information) != 0;
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& information) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 0x100000005.
    return {information.dwVolumeSerialNumber,
            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

bool id_of(HANDLE handle, FileId& id) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file_information(handle, information)) {
        // On failure id keeps the value it had.
        return false;
    }
    id = id_of(information);
    return true;
}

bool runs_under_wine() {
    HMODULE system = GetModuleHandleW(L"ntdll.dll");
    return system != nullptr && GetProcAddress(system, "wine_get_version") != nullptr;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::pair<std::wstring, std::wstring> split(const std::wstring& full) {
    return path_names::split_path(full, is_separator);
}

std::vector<std::uint8_t> security_of(HANDLE handle) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, security_parts, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    const DWORD size = GetSecurityDescriptorLength(descriptor);
    const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
    // The descriptor is one contiguous block, so its bytes can be copied as they are before
    // LocalFree gives the system's block back.
    std::vector<std::uint8_t> copy(bytes, bytes + size);
    LocalFree(descriptor);
    return copy;
}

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

// The output's name as it stands on disk, where the system showed it.
const std::wstring& name_on_disk(const Output& output) {
    return output.on_disk_path.empty() ? output.full_path : output.on_disk_path;
}

} // namespace orvantis::output_system
