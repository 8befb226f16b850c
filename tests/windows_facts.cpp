// What the Windows backend reports of an output, read under wine without
// the rule: each row makes a situation in a folder of its own with the
// Windows calls, opens the output as the converter does, and checks the
// facts the backend gives for it. Run by tests/windows_output_test.sh:
//
//   orvantis_windows_facts <folder>
//
// The folder holds only target.tga and link.tga, a symbolic link to it,
// which wine's calls cannot make.
//
// prints a line a row, and ends with status 1 where any row failed. Then
// come the backend's readings of the system's refusals, which no call under
// wine gives, as a table of errors, and its check of the attributes a new
// file shows.

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "os/windows/backend_windows.h"
#include "output/output_system.h"
#include "wide_names/wide_names.h"

namespace {

using orvantis::output_rule::Move;
using orvantis::output_rule::OutputFacts;
using orvantis::output_rule::Seen;
namespace system = orvantis::output_system;

std::wstring folder;

std::wstring at(const wchar_t* name) { return folder + L"\\" + name; }

bool make_file(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool ok = file != INVALID_HANDLE_VALUE &&
                    WriteFile(file, "an earlier image\n", 17, &written, nullptr) != 0;
    return file != INVALID_HANDLE_VALUE && CloseHandle(file) != 0 && ok;
}

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle open_for(const std::wstring& path, DWORD access, DWORD share) {
    return Handle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr));
}

struct Row {
    const char* name;
    // Makes the situation and gives the output's path; what it must keep
    // open while the output is looked at goes into kept.
    std::function<std::wstring(std::vector<Handle>& kept)> set_up;
    std::function<bool(const OutputFacts&)> holds;
};

bool plain(const OutputFacts& f) {
    return f.exists && f.regular_file == Seen::yes && f.one_name == Seen::yes &&
           f.special_mode_bits == Seen::no && f.file_capabilities == Seen::no &&
           f.mount_point == Seen::no && f.held == Seen::no && f.reached_by_descriptor == Seen::no &&
           f.name_found == Seen::yes;
}

std::vector<Row> rows() {
    const DWORD share_rw = FILE_SHARE_READ | FILE_SHARE_WRITE;
    return {
        {"new name", [](std::vector<Handle>&) { return at(L"new.tga"); },
         [](const OutputFacts& f) {
             return !f.exists && f.name_found == Seen::yes && f.reached_by_descriptor == Seen::no;
         }},
        // What wine cannot show of the Linux side is the stance's, not a fact.
        {"plain file",
         [](std::vector<Handle>&) {
             make_file(at(L"plain.tga"));
             return at(L"plain.tga");
         },
         [](const OutputFacts& f) {
             return plain(f) && f.permissions_read == Seen::yes &&
                    f.extended_attributes == Seen::no;
         }},
        {"held by another handle",
         [share_rw](std::vector<Handle>& kept) {
             make_file(at(L"held.tga"));
             kept.push_back(open_for(at(L"held.tga"), GENERIC_READ, share_rw));
             return at(L"held.tga");
         },
         [](const OutputFacts& f) { return f.held == Seen::yes; }},
        {"mapped for writing, its handles closed",
         [share_rw](std::vector<Handle>&) {
             make_file(at(L"mapped.tga"));
             Handle file = open_for(at(L"mapped.tga"), GENERIC_READ | GENERIC_WRITE, share_rw);
             Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READWRITE, 0, 0, nullptr));
             MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0);
             return at(L"mapped.tga");
         },
         [](const OutputFacts& f) { return f.held == Seen::yes; }},
        {"standard error open on it",
         [](std::vector<Handle>& kept) {
             make_file(at(L"stream.tga"));
             kept.push_back(
                 open_for(at(L"stream.tga"), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE));
             SetStdHandle(STD_ERROR_HANDLE, kept.back().get());
             return at(L"stream.tga");
         },
         [](const OutputFacts& f) { return f.reached_by_descriptor == Seen::yes; }},
        {"a second hard link",
         [](std::vector<Handle>&) {
             make_file(at(L"linked.tga"));
             CreateHardLinkW(at(L"other.tga").c_str(), at(L"linked.tga").c_str(), nullptr);
             return at(L"linked.tga");
         },
         [](const OutputFacts& f) { return f.one_name == Seen::no; }},
        {"a symbolic link to a file", [](std::vector<Handle>&) { return at(L"link.tga"); },
         [](const OutputFacts& f) { return f.exists && f.name_found == Seen::no; }},
        {"hidden",
         [](std::vector<Handle>&) {
             make_file(at(L"hidden.tga"));
             SetFileAttributesW(at(L"hidden.tga").c_str(), FILE_ATTRIBUTE_HIDDEN);
             return at(L"hidden.tga");
         },
         [](const OutputFacts& f) { return f.special_mode_bits == Seen::yes; }},
        {"a device", [](std::vector<Handle>&) { return std::wstring(L"NUL"); },
         [](const OutputFacts& f) { return f.exists && f.regular_file == Seen::no; }},
    };
}

// The refusals that leave the old file as it was, to be written in place,
// and the failures that end the run; the flush that a device lacks.
int refusals() {
    struct Reading {
        DWORD error;
        Move move;
        bool flush_goes_on;
    };
    const Reading readings[] = {
        {ERROR_SHARING_VIOLATION, Move::refused, false},
        {ERROR_ACCESS_DENIED, Move::refused, false},
        {ERROR_LOCK_VIOLATION, Move::refused, false},
        {ERROR_USER_MAPPED_FILE, Move::refused, false},
        {ERROR_UNABLE_TO_REMOVE_REPLACED, Move::refused, false},
        {ERROR_UNABLE_TO_MOVE_REPLACEMENT, Move::refused, false},
        {ERROR_INVALID_FUNCTION, Move::failed, true},
        {ERROR_DISK_FULL, Move::failed, false},
        {ERROR_WRITE_FAULT, Move::failed, false},
    };
    int failed = 0;
    for (const Reading& reading : readings) {
        const bool holds = system::replace_refused(reading.error) == reading.move &&
                           system::flush_tolerated(reading.error) == reading.flush_goes_on;
        std::printf("error %-35lu %s\n", reading.error, holds ? "ok" : "FAILED");
        failed += holds ? 0 : 1;
    }
    return failed;
}

// A new file given attributes that wine does not keep must not pass for
// one that shows them.
int attributes() {
    struct Case {
        const char* name;
        DWORD old_attributes;
        bool shown;
    };
    const Case cases[] = {
        {"archive, which every file shows here", FILE_ATTRIBUTE_ARCHIVE, true},
        {"not content indexed, which wine drops",
         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, false},
        {"compressed, which its directory does not give",
         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED, false},
    };
    int failed = 0;
    for (const Case& c : cases) {
        const std::wstring path = at(L"attributes.tga");
        Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        const bool holds = system::carry_attributes(file.get(), c.old_attributes) == c.shown;
        std::printf("%-40s %s\n", c.name, holds ? "ok" : "FAILED");
        failed += holds ? 0 : 1;
    }
    return failed;
}

} // namespace

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 2) {
        return 2;
    }
    folder = argv[1];
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    int failed = 0;
    for (const Row& row : rows()) {
        std::vector<Handle> kept;
        const std::wstring path = row.set_up(kept);
        system::OutputHandle output =
            system::open_output(orvantis::wide_names::to_utf8(path.c_str()).c_str());
        const bool holds = output && row.holds(system::observe(*output));
        SetStdHandle(STD_ERROR_HANDLE, error);
        std::printf("%-40s %s\n", row.name, holds ? "ok" : "FAILED");
        failed += holds ? 0 : 1;
    }
    std::printf("%d rows of facts, %d failed\n", static_cast<int>(rows().size()), failed);
    // Under wine the shipped build takes wine's stance, the test build that
    // of Windows itself.
#ifdef ORVANTIS_WINDOWS_STANCE_UNDER_WINE
    const bool windows_stance = true;
#else
    const bool windows_stance = false;
#endif
    const bool stance_holds = system::stance().calls_show_what_files_keep == windows_stance &&
                              system::stance().holders_stop_the_move &&
                              !system::stance().rename_rights_show_before;
    std::printf("%-40s %s\n", "stance under wine", stance_holds ? "ok" : "FAILED");
    failed += stance_holds ? 0 : 1;
    failed += refusals() + attributes();
    return failed == 0 ? 0 : 1;
}
