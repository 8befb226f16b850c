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
// come the backend's readings of the system's errors, which no call under
// wine gives, held to what each error is documented to mean, its check of
// the attributes a new file shows, the security descriptor that it reads
// and gives a new file, and its steps where another program has a hand in
// its files at a moment no table row can reach.

#include <windows.h>

#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "file_io/file_io.h"
#include "os/windows/backend_windows.h"
#include "output/output_system.h"
#include "wide_names/wide_names.h"

namespace {

using orvantis::output_rule::Answer;
using orvantis::output_rule::Observed;
using orvantis::output_rule::Seen;
using orvantis::output_system::windows_move::Came;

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

using orvantis::output_system::Handle;
using orvantis::output_system::open_handle;
using orvantis::output_system::share_all;

// How many names the file at path has; 0 where there is none.
DWORD links_at(const std::wstring& path) {
    Handle file = open_handle(path, FILE_READ_ATTRIBUTES, share_all, FILE_FLAG_OPEN_REPARSE_POINT);
    BY_HANDLE_FILE_INFORMATION information{};
    return file && GetFileInformationByHandle(file.get(), &information) != 0
               ? information.nNumberOfLinks
               : 0;
}

struct Row {
    const char* name;
    // Makes the situation and gives the output's path; what it must keep
    // open while the output is looked at goes into kept.
    std::function<std::wstring(std::vector<Handle>& kept)> set_up;
    std::function<bool(const Observed&)> holds;
};

bool plain(const Observed& f) {
    return f.exists && f.regular_file == Seen::yes && f.one_name == Seen::yes &&
           f.special_mode_bits == Seen::no && f.file_capabilities == Seen::no &&
           f.mount_point == Seen::no && f.held == Seen::no && f.reached_by_descriptor == Seen::no &&
           f.name_found == Seen::yes;
}

std::vector<Row> rows() {
    const DWORD share_rw = FILE_SHARE_READ | FILE_SHARE_WRITE;
    return {
        {"new name", [](std::vector<Handle>&) { return at(L"new.tga"); },
         [](const Observed& f) {
             return !f.exists && f.name_found == Seen::yes && f.reached_by_descriptor == Seen::no;
         }},
        // What wine cannot show of the Linux side is the stance's, not a fact.
        {"plain file",
         [](std::vector<Handle>&) {
             make_file(at(L"plain.tga"));
             return at(L"plain.tga");
         },
         [](const Observed& f) {
             return plain(f) && f.permissions_read == Seen::yes &&
                    f.extended_attributes == Seen::no;
         }},
        {"held by another handle",
         [share_rw](std::vector<Handle>& kept) {
             make_file(at(L"held.tga"));
             kept.push_back(open_handle(at(L"held.tga"), GENERIC_READ, share_rw));
             return at(L"held.tga");
         },
         [](const Observed& f) { return f.held == Seen::yes; }},
        {"mapped for writing, its handles closed",
         [share_rw](std::vector<Handle>&) {
             make_file(at(L"mapped.tga"));
             Handle file = open_handle(at(L"mapped.tga"), GENERIC_READ | GENERIC_WRITE, share_rw);
             Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READWRITE, 0, 0, nullptr));
             MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0);
             return at(L"mapped.tga");
         },
         [](const Observed& f) { return f.held == Seen::yes; }},
        {"standard error open on it",
         [](std::vector<Handle>& kept) {
             make_file(at(L"stream.tga"));
             kept.push_back(open_handle(at(L"stream.tga"), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE));
             SetStdHandle(STD_ERROR_HANDLE, kept.back().get());
             return at(L"stream.tga");
         },
         [](const Observed& f) { return f.reached_by_descriptor == Seen::yes; }},
        // A pipe shows no file number: only its kind tells it from the output.
        {"a pipe as standard error",
         [](std::vector<Handle>& kept) {
             make_file(at(L"piped.tga"));
             const wchar_t* pipe = L"\\\\.\\pipe\\orvantis_facts";
             kept.emplace_back(CreateNamedPipeW(pipe, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 512,
                                                512, 0, nullptr));
             kept.push_back(open_handle(pipe, GENERIC_WRITE, 0));
             SetStdHandle(STD_ERROR_HANDLE, kept.back().get());
             return at(L"piped.tga");
         },
         [](const Observed& f) { return f.reached_by_descriptor == Seen::no; }},
        {"a second hard link",
         [](std::vector<Handle>&) {
             make_file(at(L"linked.tga"));
             CreateHardLinkW(at(L"other.tga").c_str(), at(L"linked.tga").c_str(), nullptr);
             return at(L"linked.tga");
         },
         [](const Observed& f) { return f.one_name == Seen::no; }},
        {"a symbolic link to a file", [](std::vector<Handle>&) { return at(L"link.tga"); },
         [](const Observed& f) { return f.exists && f.name_found == Seen::no; }},
        {"hidden",
         [](std::vector<Handle>&) {
             make_file(at(L"hidden.tga"));
             SetFileAttributesW(at(L"hidden.tga").c_str(), FILE_ATTRIBUTE_HIDDEN);
             return at(L"hidden.tga");
         },
         [](const Observed& f) { return f.special_mode_bits == Seen::yes; }},
        {"a device", [](std::vector<Handle>&) { return std::wstring(L"NUL"); },
         [](const Observed& f) { return f.exists && f.regular_file == Seen::no; }},
    };
}

// A name that could not be opened is free only where the system found no
// such name, and the old file is gone only then: where ReplaceFileW, called
// without a backup name, could not move the new file (it may have removed
// the old one), what stands at both names decides, and a failure with
// either file not as it was ends the run.
int names_left() {
    using orvantis::output_system::AtName;
    struct NameMeaning {
        DWORD error;
        bool free;
        const char* why;
    };
    const NameMeaning name_errors[] = {
        {ERROR_FILE_NOT_FOUND, true, "no such name"},
        {ERROR_PATH_NOT_FOUND, false, "a directory on the way is not there"},
        {ERROR_ACCESS_DENIED, false, "denied, or its file still being removed"},
        {ERROR_SHARING_VIOLATION, false, "another program has it open"},
        {ERROR_INVALID_NAME, false, "not a name the system takes"},
    };
    struct Left {
        DWORD error;
        AtName old_file;
        AtName new_file;
        Came move;
        const char* why;
    };
    const DWORD not_moved = ERROR_UNABLE_TO_MOVE_REPLACEMENT;
    const Left lefts[] = {
        {not_moved, AtName::nothing, AtName::the_file, Came::old_file_gone,
         "not moved, the old name free"},
        {not_moved, AtName::the_file, AtName::the_file, Came::refused,
         "not moved, the old file still there"},
        {not_moved, AtName::other, AtName::the_file, Came::old_file_unseen,
         "not moved, the old name not the old file"},
        {not_moved, AtName::nothing, AtName::other, Came::failed,
         "not moved, the new file not at its name"},
        {ERROR_SHARING_VIOLATION, AtName::other, AtName::the_file, Came::failed,
         "held, another file at the old name"},
        {ERROR_SHARING_VIOLATION, AtName::nothing, AtName::the_file, Came::failed,
         "held, the old name free"},
        {ERROR_PATH_NOT_FOUND, AtName::the_file, AtName::other, Came::failed,
         "failed, the new file not at its name"},
    };
    int failed = 0;
    for (const NameMeaning& meaning : name_errors) {
        const bool holds = orvantis::output_system::name_not_found(meaning.error) == meaning.free;
        std::printf("name error %-8lu %-40s %s\n", meaning.error, meaning.why,
                    holds ? "ok" : "FAILED");
        failed += holds ? 0 : 1;
    }
    for (const Left& left : lefts) {
        const bool holds = orvantis::output_system::replace_failed(left.error, left.old_file,
                                                                   left.new_file) == left.move;
        std::printf("replace error %-5lu %-40s %s\n", left.error, left.why,
                    holds ? "ok" : "FAILED");
        failed += holds ? 0 : 1;
    }
    return failed;
}

// What each error means, as the system's documentation gives it, which no
// call under wine makes happen. ReplaceFileW, called without a backup name,
// failed, and both files are found as they were: refused, so that "wb" may
// write the old file in place, whatever the error, but where the disk
// cannot take the image, which "wb" would lose the old file to.
int refusals() {
    using orvantis::output_system::AtName;
    struct Meaning {
        DWORD error;
        Came move;
        const char* why;
    };
    const Meaning replace_errors[] = {
        {ERROR_SHARING_VIOLATION, Came::refused, "another program has it open"},
        {ERROR_ACCESS_DENIED, Came::refused, "its rights, or its directory's, deny it"},
        {ERROR_LOCK_VIOLATION, Came::refused, "another program has locked a part of it"},
        {ERROR_USER_MAPPED_FILE, Came::refused, "another program has it mapped"},
        {ERROR_UNABLE_TO_REMOVE_REPLACED, Came::refused, "both files keep their names"},
        {ERROR_UNABLE_TO_MOVE_REPLACEMENT, Came::refused, "the old file still at its name"},
        {ERROR_PATH_NOT_FOUND, Came::refused, "a path too long for it"},
        {ERROR_FILENAME_EXCED_RANGE, Came::refused, "a name too long for it"},
        {ERROR_NOT_SAME_DEVICE, Came::refused, "a rename across devices"},
        {ERROR_DISK_FULL, Came::failed, "no room on the disk"},
        {ERROR_HANDLE_DISK_FULL, Came::failed, "no room on the disk, as a handle saw it"},
        {ERROR_WRITE_FAULT, Came::failed, "the device cannot write"},
        {ERROR_NOT_READY, Came::failed, "the device is gone"},
    };
    // FlushFileBuffers: the run goes on without the flush only where the
    // device or the file system has none, which its driver says by refusing
    // the request (STATUS_INVALID_DEVICE_REQUEST); any other error means
    // the data may not be on the disk.
    struct FlushMeaning {
        DWORD error;
        bool goes_on;
        const char* why;
    };
    const FlushMeaning flush_errors[] = {
        {ERROR_INVALID_FUNCTION, true, "the device has no flush"},
        {ERROR_DISK_FULL, false, "no room for the data"},
        {ERROR_WRITE_FAULT, false, "the device cannot write"},
        {ERROR_ACCESS_DENIED, false, "the handle cannot write"},
        {ERROR_NOT_READY, false, "the device is gone"},
    };
    int failed = 0;
    for (const Meaning& meaning : replace_errors) {
        const bool holds = orvantis::output_system::replace_failed(
                               meaning.error, AtName::the_file, AtName::the_file) == meaning.move;
        std::printf("replace error %-5lu %-40s %s\n", meaning.error, meaning.why,
                    holds ? "ok" : "FAILED");
        failed += holds ? 0 : 1;
    }
    for (const FlushMeaning& meaning : flush_errors) {
        const bool holds =
            orvantis::output_system::flush_tolerated(meaning.error) == meaning.goes_on;
        std::printf("flush error %-7lu %-40s %s\n", meaning.error, meaning.why,
                    holds ? "ok" : "FAILED");
        failed += holds ? 0 : 1;
    }
    return failed + names_left();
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
        {"offline, which wine drops", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_OFFLINE, false},
        {"compressed, which its directory does not give",
         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED, false},
    };
    int failed = 0;
    for (const Case& c : cases) {
        const std::wstring path = at(L"attributes.tga");
        HANDLE made = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        Handle file(made == INVALID_HANDLE_VALUE ? nullptr : made);
        const bool holds =
            orvantis::output_system::carry_attributes(file.get(), c.old_attributes) == c.shown;
        std::printf("%-40s %s\n", c.name, holds ? "ok" : "FAILED");
        failed += holds ? 0 : 1;
    }
    return failed;
}

// The security descriptor as the backend reads it, and what a new file
// given it shows. Each case starts from a plain file and may change the
// descriptor that was read.
int descriptors() {
    struct Case {
        const char* name;
        std::function<bool(std::vector<std::uint8_t>&)> change; // false where it cannot
        std::function<bool(orvantis::output_system::Output&)> holds;
    };
    // The descriptor written out as text and read back, its owner replaced
    // where one is given, so that the case without one tells the layout
    // from the owner.
    const auto with_owner = [](const wchar_t* owner) {
        return [owner](std::vector<std::uint8_t>& security) {
            constexpr SECURITY_INFORMATION parts =
                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
            LPWSTR text = nullptr;
            if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
                    security.data(), SDDL_REVISION_1, parts, &text, nullptr) == 0) {
                return false;
            }
            std::wstring changed = text;
            LocalFree(text);
            const std::size_t group = changed.find(L"G:");
            if (changed.rfind(L"O:", 0) != 0 || group == std::wstring::npos) {
                return false;
            }
            if (owner != nullptr) {
                changed.replace(2, group - 2, owner);
            }
            PSECURITY_DESCRIPTOR made = nullptr;
            ULONG size = 0;
            if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
                    changed.c_str(), SDDL_REVISION_1, &made, &size) == 0) {
                return false;
            }
            const auto* bytes = static_cast<const std::uint8_t*>(made);
            security.assign(bytes, bytes + size);
            LocalFree(made);
            return true;
        };
    };
    const auto carries_all = [](orvantis::output_system::Output& output) {
        return orvantis::output_system::replacing_steps()->make_new_file(output).answer ==
                       Answer::done
                   ? Seen::yes
                   : Seen::no;
    };
    const Case cases[] = {
        {"the descriptor holds a DACL", [](std::vector<std::uint8_t>&) { return true; },
         [](orvantis::output_system::Output& output) {
             BOOL present = FALSE;
             BOOL defaulted = FALSE;
             PACL acl = nullptr;
             if (output.security.empty() ||
                 GetSecurityDescriptorDacl(output.security.data(), &present, &acl, &defaulted) ==
                     0) {
                 return false;
             }
             return present != FALSE && acl != nullptr;
         }},
        // Wine reads any file's descriptor: only the record can lack it.
        {"a descriptor that could not be read",
         [](std::vector<std::uint8_t>& security) {
             security.clear();
             return true;
         },
         [](orvantis::output_system::Output& output) {
             return orvantis::output_system::observe(output).permissions_read == Seen::no;
         }},
        {"a new file given the old descriptor", with_owner(nullptr),
         [carries_all](orvantis::output_system::Output& output) {
             return carries_all(output) == Seen::yes;
         }},
        {"an old owner the new file cannot have", with_owner(L"SY"),
         [carries_all](orvantis::output_system::Output& output) {
             return carries_all(output) == Seen::no;
         }},
    };
    int failed = 0;
    for (const Case& c : cases) {
        make_file(at(L"descriptor.tga"));
        orvantis::output_system::OutputHandle output = orvantis::output_system::open_output(
            orvantis::wide_names::to_utf8(at(L"descriptor.tga").c_str()).c_str());
        const bool holds = output && c.change(output->security) && c.holds(*output);
        std::printf("%-40s %s\n", c.name, holds ? "ok" : "FAILED");
        failed += holds ? 0 : 1;
    }
    return failed;
}

// The output at path and its new file, made, written and finished as the
// rule takes them to the move: flushed for an existing file, closed only
// for a new name.
struct Prepared {
    orvantis::output_system::OutputHandle output;
    orvantis::output_system::ReplacementHandle replacement;
};

Prepared prepare(const std::wstring& path) {
    namespace backend = orvantis::output_system;
    Prepared made;
    made.output = backend::open_output(orvantis::wide_names::to_utf8(path.c_str()).c_str());
    if (!made.output) {
        return made;
    }
    const backend::ReplacingSteps& steps = *backend::replacing_steps();
    backend::Made file = steps.make_new_file(*made.output);
    if (file.answer != Answer::done) {
        return made;
    }
    made.replacement = std::move(file.replacement);
    static const std::uint8_t image[] = {'a', ' ', 'n', 'e', 'w', ' ', 'i', 'm', 'a', 'g', 'e'};
    if (!orvantis::file_io::write_all(file.descriptor, image, sizeof image) ||
        steps.finish(*made.replacement, made.output->exists) == Answer::failed) {
        made.replacement.reset();
    }
    return made;
}

// A new file that another program holds open as it is to take a name that
// was free, so that its own name could not go: no second name of the output
// may stay. It is given none, the move is refused, and the image is copied
// in as "wb" writes it; the new file stays, a file of its own, while held.
int second_names() {
    namespace backend = orvantis::output_system;
    struct Case {
        const char* name;
        bool held;
        DWORD share;
        Answer move;
    };
    const Case cases[] = {
        {"a new name given", false, 0, Answer::done},
        {"a new file held, sharing read and write", true, FILE_SHARE_READ | FILE_SHARE_WRITE,
         Answer::refused},
        {"a new file held, sharing delete too", true, share_all, Answer::refused},
    };
    int failed = 0;
    for (const Case& c : cases) {
        const std::wstring path = at(L"named.tga");
        Prepared made = prepare(path);
        bool holds = false;
        if (made.replacement) {
            const std::wstring own = made.replacement->name;
            Handle holder = c.held ? open_handle(own, GENERIC_READ, c.share) : Handle();
            const Answer move = backend::move(*made.replacement, *made.output);
            holds = move == c.move && (c.held == (holder != nullptr));
            if (move == Answer::done) {
                holds = holds && links_at(path) == 1 && links_at(own) == 0;
            } else if (move == Answer::refused) {
                holds = holds && links_at(path) == 0 && links_at(own) == 1 &&
                        backend::replacing_steps()->copy_in_place(*made.replacement,
                                                                  *made.output) == Answer::done &&
                        links_at(path) == 1 && links_at(own) == 1;
            }
        }
        made.replacement.reset();
        DeleteFileW(path.c_str());
        std::printf("%-40s %s\n", c.name, holds ? "ok" : "FAILED");
        failed += holds ? 0 : 1;
    }
    return failed;
}

// Another program renames a file of its own over the new file's temporary
// name once the new file is closed: each step that opens the new file again
// by that name must find that it is not the new file, and leave the other
// file as it is. The flush asked for after a name was taken during the run
// fails; the second look gives the other file nothing and counts the new
// file as not carrying what the old one does; the move to the name that
// the old file left, after it went during the move, moves nothing there.
int renamed_over() {
    namespace backend = orvantis::output_system;
    const auto put_over = [](const std::wstring& name) {
        const std::wstring other = name + L".other";
        return make_file(other) &&
               MoveFileExW(other.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    };
    const auto security_at = [](const std::wstring& name) {
        Handle file = open_handle(name, READ_CONTROL, share_all);
        return file ? orvantis::output_system::security_of(file.get())
                    : std::vector<std::uint8_t>{};
    };
    struct Case {
        const char* name;
        bool existing; // the output, where the new file replaces one
        std::function<bool(Prepared&, const std::wstring& own)> holds;
    };
    const std::wstring path = at(L"renamed.tga");
    const Case cases[] = {
        {"a flush of a new file renamed over", false,
         [](Prepared& made, const std::wstring&) {
             return backend::replacing_steps()->finish(*made.replacement, true) == Answer::failed;
         }},
        {"a second look at a new file renamed over", false,
         [&](Prepared& made, const std::wstring& own) {
             const std::vector<std::uint8_t> before = security_at(own);
             const bool taken = make_file(path);
             const backend::Looked looked =
                 backend::replacing_steps()->look_again(*made.output, *made.replacement);
             return taken && looked.observed.exists && looked.answer == Answer::refused &&
                    !before.empty() && security_at(own) == before;
         }},
        {"a move to a free name, the new file renamed over", true,
         [&](Prepared& made, const std::wstring& own) {
             return DeleteFileW(path.c_str()) != 0 &&
                    backend::move_to_free_name(*made.replacement, *made.output) == Came::failed &&
                    links_at(path) == 0 && links_at(own) == 1;
         }},
    };
    int failed = 0;
    for (const Case& c : cases) {
        if (c.existing) {
            make_file(path);
        }
        Prepared made = prepare(path);
        bool holds = false;
        std::wstring own;
        if (made.replacement) {
            own = made.replacement->name;
            holds = put_over(own) && c.holds(made, own);
        }
        made.replacement.reset();
        DeleteFileW(own.c_str());
        DeleteFileW(path.c_str());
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
        orvantis::output_system::OutputHandle output = orvantis::output_system::open_output(
            orvantis::wide_names::to_utf8(path.c_str()).c_str());
        const bool holds = output && row.holds(orvantis::output_system::observe(*output));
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
    const bool stance_holds =
        orvantis::output_system::stance().calls_show_what_files_keep == windows_stance &&
        orvantis::output_system::stance().holders_stop_the_move &&
        !orvantis::output_system::stance().rename_rights_show_before;
    std::printf("%-40s %s\n", "stance under wine", stance_holds ? "ok" : "FAILED");
    failed += stance_holds ? 0 : 1;
    failed += refusals() + attributes() + descriptors() + second_names() + renamed_over();
    return failed == 0 ? 0 : 1;
}
