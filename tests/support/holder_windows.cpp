// Holds a file open as another program would, an image viewer or an engine
// that reloads what changes, while the converter runs. Under wine, beside
// the converter:
//
//   orvantis_holder <file> <share> <ready> <done>
//
// opens file for reading, sharing what share names (read, write and delete,
// as "rw" or "rwd"), or maps it, as "m" (for reading) or "mw" (for writing)
// and closes its handles, keeping only the view; makes the file ready once
// it holds it, waits until the file done exists, and ends only then, with
// status 0 where it still held the file. It fails with status 1, and makes
// ready holding "failed", where the file cannot be held so.
//
//   orvantis_holder pipe <name> <ready> <capture>
//
// makes the named pipe name with a single instance, makes ready, takes one
// connection, and writes everything sent through it to capture.

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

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

bool make_file(const wchar_t* path, const void* bytes, DWORD size) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes, size, &written, nullptr) != 0 && written == size;
    return CloseHandle(file) != 0 && ok;
}

// Whole or not at all: the test reads it as soon as the name is there.
bool make_file(const wchar_t* path, const char* text) {
    std::wstring partial = std::wstring(path) + L".partial";
    return make_file(partial.c_str(), text, static_cast<DWORD>(std::strlen(text))) &&
           MoveFileW(partial.c_str(), path) != 0;
}

void wait_for(const wchar_t* path) {
    while (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        Sleep(20);
    }
}

// A view of the file, its own handles closed: only the mapping holds it.
const volatile char* map_file(const wchar_t* path, bool for_writing) {
    HANDLE file =
        CreateFileW(path, GENERIC_READ | (for_writing ? GENERIC_WRITE : 0),
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, for_writing ? PAGE_READWRITE : PAGE_READONLY,
                                        0, 0, nullptr);
    void* view =
        mapping == nullptr
            ? nullptr
            : MapViewOfFile(mapping, for_writing ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0);
    if (mapping != nullptr) {
        CloseHandle(mapping);
    }
    CloseHandle(file);
    return static_cast<const volatile char*>(view);
}

int hold(wchar_t* argv[]) {
    const bool mapped = argv[2][0] == L'm';
    HANDLE held = INVALID_HANDLE_VALUE;
    const volatile char* view = nullptr;
    if (mapped) {
        view = map_file(argv[1], argv[2][1] == L'w');
    } else {
        held = CreateFileW(argv[1], GENERIC_READ, share_of(argv[2]), nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (mapped ? view == nullptr : held == INVALID_HANDLE_VALUE) {
        make_file(argv[3], "failed\n");
        return 1;
    }
    if (!make_file(argv[3], "holding\n")) {
        return 1;
    }
    // The converter has run once done exists; the test makes it then.
    wait_for(argv[4]);
    if (mapped) {
        // The view still shows the file's first byte.
        return view[0] != '\0' ? 0 : 3;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool still = GetFileInformationByHandle(held, &information) != 0;
    CloseHandle(held);
    return still ? 0 : 3;
}

int serve_pipe(wchar_t* argv[]) {
    HANDLE pipe = CreateNamedPipeW(argv[2], PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        make_file(argv[3], "failed\n");
        return 1;
    }
    if (!make_file(argv[3], "holding\n")) {
        return 1;
    }
    if (ConnectNamedPipe(pipe, nullptr) == 0 && GetLastError() != ERROR_PIPE_CONNECTED) {
        return 1;
    }
    static char received[1 << 20];
    DWORD size = 0;
    for (DWORD got = 0;
         size < sizeof received &&
         ReadFile(pipe, received + size, sizeof received - size, &got, nullptr) != 0;) {
        size += got;
    }
    CloseHandle(pipe);
    return make_file(argv[4], received, size) ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 5) {
        return 2;
    }
    return std::wcscmp(argv[1], L"pipe") == 0 ? serve_pipe(argv) : hold(argv);
}
