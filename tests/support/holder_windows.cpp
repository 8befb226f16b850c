// Holds a file open as another program would, an image viewer or an engine
// that reloads what changes, while the converter runs. Under wine, beside
// the converter:
//
//   orvantis_holder <file> <share> <ready> <done>
//
// opens file for reading, sharing what share names (read, write and delete,
// as "rw" or "rwd"), makes the file ready once it holds it, waits until the
// file done exists, and closes it only then. It fails with status 1, and
// makes ready holding "failed", where the file cannot be opened so.

#include <windows.h>

#include <cstring>

namespace {

DWORD share_of(const wchar_t* letters) {
    DWORD share = 0;
    for (const wchar_t* at = letters; *at != L'\0'; ++at) {
        share |= *at == L'r'   ? FILE_SHARE_READ
                 : *at == L'w' ? FILE_SHARE_WRITE
                 : *at == L'd' ? FILE_SHARE_DELETE
                               : 0;
    }
    return share;
}

bool make_file(const wchar_t* path, const char* text) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::strlen(text));
    const bool ok = WriteFile(file, text, size, &written, nullptr) != 0 && written == size;
    return CloseHandle(file) != 0 && ok;
}

} // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 5) {
        return 2;
    }
    HANDLE held = CreateFileW(argv[1], GENERIC_READ, share_of(argv[2]), nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        make_file(argv[3], "failed\n");
        return 1;
    }
    if (!make_file(argv[3], "holding\n")) {
        return 1;
    }
    // The converter has run once done exists; the test makes it then.
    while (GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES) {
        Sleep(20);
    }
    CloseHandle(held);
    return 0;
}
