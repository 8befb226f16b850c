// The calls that both halves of the Windows backend make: on handles, and
// the one that tells wine from Windows.

#include <aclapi.h>
#include <windows.h>

#include <cstdint>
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
    std::vector<std::uint8_t> copy(bytes, bytes + size);
    LocalFree(descriptor);
    return copy;
}

} // namespace orvantis::output_system
