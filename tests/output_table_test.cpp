// One table of output situations. Each row builds its situation twice, in
// twin directories: the converter writes its image into one, and
// orvantis_wb_reference, which opens the output with "wb" as the converter
// did before it replaced files, writes the same image into the other. The
// two must then agree on everything a user can see: the status, the
// messages, what was printed, and each file left in the directory with its
// type, bytes, owner, group, mode, links and attributes, what the caller's
// own descriptors and pipes received, and, where a row says it matters,
// whether each file is still the same inode. Replacing a file gives it a new
// inode, which is allowed wherever nothing else can tell.
//
// Writing in place leaves what "wb" leaves too, so each row also says which
// way its output must go. Replaced: a new inode, and in a third copy of the
// situation, under a file-size limit that stops the run part-way, the old
// file still whole. In place: the same inode.
//
// Every row runs as root and as an unprivileged user (nobody), with the
// files owned as the row needs. A few rows hold the converter to what it
// does on purpose instead: when a second copy of the image has no room, it
// fails and keeps every file as it was.
//
// Built with the portable output backend, which replaces nothing, every row
// expects "wb" and every file its own inode; only a new name that a failed
// run made is still removed.
//
// A row that has the preloaded library refuse calls or act as another
// program must see each of them act, unless it names one as unreached.
// The harness (scenes, the tree scan, settings, the row and its run) is in
// tests/support/output_scene.h; this file holds the rows.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "support/fixtures.h"
#include "support/output_scene.h"

namespace orvantis::testing {
namespace {

namespace fs = std::filesystem;

// A texture that holds only `present` of its width x height pixels: the rest
// of the image is zero bytes.
Picture short_picture(std::uint16_t width, std::uint16_t height, std::size_t present) {
    const Bytes indices = random_indices(present, width + 7u * height);
    Bytes image = expected_tga(width, height, indices);
    image.resize(18 + std::size_t{3} * width * height, 0);
    return {make_texture({width, height, 100, indices, {}}), image};
}

Picture random_picture(std::uint16_t width, std::uint16_t height, unsigned seed) {
    const Bytes indices = random_indices(std::size_t{width} * height, seed);
    return {make_texture({width, height, 100, indices, {}}), expected_tga(width, height, indices)};
}

// A path of 4,092 bytes that "wb" opens: seventeen nested directories, and
// out.tga in the last one, whose own path is within 11 bytes of PATH_MAX.
std::string deep_path(Scene& scene, bool existing) {
    std::string path;
    int directory = open(scene.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto step = [&](const std::string& name) {
        EXPECT_EQ(mkdirat(directory, name.c_str(), 0755), 0);
        EXPECT_EQ(fchownat(directory, name.c_str(), scene.me.uid, scene.me.gid, 0), 0);
        const int next = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(directory);
        directory = next;
        path += name + "/";
    };
    for (int level = 0; level < 16; ++level) {
        step(std::string(250, 'd'));
    }
    step(std::string(68, 'e'));
    if (existing) {
        const int file =
            openat(directory, "out.tga", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_EQ(write(file, old_bytes.data(), old_bytes.size()),
                  static_cast<ssize_t>(old_bytes.size()));
        EXPECT_EQ(fchown(file, scene.me.uid, scene.me.gid), 0);
        close(file);
    }
    close(directory);
    path += "out.tga";
    EXPECT_EQ(path.size(), 4092U);
    return path;
}

// A POSIX ACL as the kernel keeps it in an extended attribute: version 2,
// then entries of tag, permissions and id, sorted by tag and id.
Bytes acl_value(std::initializer_list<std::array<unsigned, 3>> entries) {
    Bytes value;
    auto put = [&value](unsigned number, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            value.push_back(static_cast<std::uint8_t>(number >> (8 * i)));
        }
    };
    put(2, 4);
    for (const auto& [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return value;
}
constexpr unsigned acl_user_obj = 1, acl_user = 2, acl_group_obj = 4, acl_mask = 0x10,
                   acl_other = 0x20, no_id = 0xFFFFFFFF;

// An ACL that a row sets, by the permissions of its entries: the owner, the
// other user, the owning group, the mask and everyone else.
struct Acl {
    unsigned owner, other_user, group, mask, others;
    Bytes operator()(const Scene& s) const {
        return acl_value({{acl_user_obj, owner, no_id},
                          {acl_user, other_user, s.other.uid},
                          {acl_group_obj, group, no_id},
                          {acl_mask, mask, no_id},
                          {acl_other, others, no_id}});
    }
};
// A file's that lets the other user write it, one that lets that user only
// read it, a directory's default that hands writing down, and one whose
// mask narrows what it hands down to the owner's bits alone.
constexpr Acl access_acl{6, 6, 4, 6, 4};
constexpr Acl reading_acl{6, 4, 4, 4, 4};
constexpr Acl default_acl{7, 6, 5, 7, 5};
constexpr Acl narrowing_default_acl{7, 6, 5, 0, 0};

// link0 -> link1 -> ... -> target.tga: count links, then the file.
std::string link_chain(Scene& s, int count) {
    s.file("target.tga");
    for (int i = 0; i < count; ++i) {
        s.symlink("link" + std::to_string(i),
                  i == count - 1 ? "target.tga" : "link" + std::to_string(i + 1));
    }
    return "link0";
}

// An older output of the given length, a different byte at each place.
Bytes older_bytes(std::size_t size) {
    Bytes older(size);
    for (std::size_t i = 0; i < older.size(); ++i) {
        older[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return older;
}

// Longer than the small picture's image: written in place, it must be cut.
Bytes longer_than_the_image() { return older_bytes(small_picture().image.size() + 37); }

// The output in log/, an append-only directory.
std::string append_only_directory(Scene& s, bool existing) {
    s.directory("log");
    if (existing) {
        s.file("log/out.tga", longer_than_the_image());
    }
    s.set_flags("log", FS_APPEND_FL);
    return "log/out.tga";
}

std::vector<Row> make_rows() {
    std::vector<Row> rows;
    auto existing = [](unsigned mode) {
        return [mode](Scene& s) {
            s.file("out.tga", old_bytes, mode);
            return std::string("out.tga");
        };
    };
    auto new_name = [](Scene&) { return std::string("out.tga"); };

    // Plain files. A new name is written once on each file system that
    // tests/filesystems_test.sh mounts, FAT and exFAT through FUSE among them.
    rows.push_back({.name = "NewName", .set_up = new_name, .way = no_file, .written_once = true});
    rows.push_back({.name = "Existing0640", .set_up = existing(0640), .way = replaced});
    rows.push_back({.name = "Existing0600", .set_up = existing(0600), .way = replaced});
    rows.push_back({.name = "Existing0666", .set_up = existing(0666), .way = replaced});
    rows.push_back({.name = "ExistingLongerThanTheImage",
                    .set_up =
                        [](Scene& s) {
                            s.file("out.tga", longer_than_the_image(), 0640);
                            return std::string("out.tga");
                        },
                    .way = replaced});
    rows.push_back({.name = "ReadOnly0444",
                    .set_up = existing(0444),
                    .way = {.as_root = Way::replaced, .as_nobody = Way::none},
                    .wb_as_nobody = 255});
    rows.push_back({.name = "InPlaceOverTheTexture",
                    .set_up = [](Scene&) { return std::string("in.wal"); },
                    .way = replaced});
    rows.push_back({.name = "MissingDirectory",
                    .set_up = [](Scene&) { return std::string("missing/out.tga"); },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255});
    rows.push_back({.name = "ADirectory",
                    .set_up =
                        [](Scene& s) {
                            s.directory("out.tga");
                            return std::string("out.tga");
                        },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255});
    rows.push_back({.name = "EmptyPath",
                    .set_up = [](Scene&) { return std::string(); },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255});
    rows.push_back({.name = "NameOf256Bytes",
                    .set_up = [](Scene&) { return std::string(256, 'n'); },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255});
    rows.push_back({.name = "PathNearPathMaxExisting",
                    .set_up = [](Scene& s) { return deep_path(s, true); },
                    .way = replaced});
    rows.push_back({.name = "PathNearPathMaxNewName",
                    .set_up = [](Scene& s) { return deep_path(s, false); },
                    .way = no_file});

    // Symbolic links. A file of the same name in the working directory
    // shows a link resolved from there instead of from its own directory.
    rows.push_back({.name = "RelativeLinkInSubdirectory",
                    .set_up =
                        [](Scene& s) {
                            s.directory("sub");
                            s.file("sub/target.tga");
                            s.file("target.tga", bytes_of("decoy"));
                            s.symlink("sub/link", "target.tga");
                            return std::string("sub/link");
                        },
                    .way = replaced,
                    .way_of = "sub/target.tga"});
    rows.push_back({.name = "TwoLinkChain",
                    .set_up =
                        [](Scene& s) {
                            s.directory("links");
                            s.directory("images");
                            s.file("images/target.tga");
                            s.file("target.tga", bytes_of("decoy"));
                            s.symlink("links/second", "../images/target.tga");
                            s.symlink("first", "links/second");
                            return std::string("first");
                        },
                    .way = replaced,
                    .way_of = "images/target.tga"});
    // As many links as the system follows. A lookup that starts lock-free
    // and is redone with locks, as any mount or unmount on the machine
    // meanwhile makes it, keeps counting the links it had followed, and a
    // chain of more than 20 then ends in ELOOP. An entry of /proc/sys is
    // never looked up lock-free, so the path's first steps lead through one,
    // and every lookup is made with locks from before the first link.
    rows.push_back({.name = "ChainOf40Links",
                    .set_up =
                        [](Scene& s) {
                            const std::string head = link_chain(s, 40);
                            if (!fs::is_directory("/proc/sys")) {
                                s.skip("no /proc/sys");
                            }
                            return "/proc/sys/../.." + s.at(head).string();
                        },
                    .way = replaced,
                    .way_of = "target.tga"});
    rows.push_back({.name = "LinkTargetOf300Bytes",
                    .set_up =
                        [](Scene& s) {
                            const std::string target =
                                std::string(200, 'l') + "/" + std::string(95, 't') + ".tga";
                            s.directory(std::string(200, 'l'));
                            s.file(target);
                            s.symlink("link.tga", target);
                            return std::string("link.tga");
                        },
                    .way = replaced,
                    .way_of = std::string(200, 'l') + "/" + std::string(95, 't') + ".tga"});
    rows.push_back({.name = "DanglingLink",
                    .set_up =
                        [](Scene& s) {
                            s.directory("images");
                            s.symlink("link.tga", "images/made.tga");
                            return std::string("link.tga");
                        },
                    .way = no_file});
    rows.push_back({.name = "LinkLoop",
                    .set_up =
                        [](Scene& s) {
                            s.symlink("a.tga", "b.tga");
                            s.symlink("b.tga", "a.tga");
                            return std::string("a.tga");
                        },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255});
    rows.push_back({.name = "ChainOf45Links",
                    .set_up = [](Scene& s) { return link_chain(s, 45); },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255});

    // Files that others hold: other names, descriptors, streams.
    rows.push_back({.name = "HardLink",
                    .set_up =
                        [](Scene& s) {
                            s.file("out.tga");
                            fs::create_hard_link(s.at("out.tga"), s.at("alias.tga"));
                            return std::string("out.tga");
                        },
                    .way = in_place,
                    .inodes_matter = true});
    rows.push_back({.name = "HardLinkedTextureOntoItself",
                    .set_up =
                        [](Scene& s) {
                            fs::create_hard_link(s.at("in.wal"), s.at("alias.wal"));
                            return std::string("in.wal");
                        },
                    .way = in_place,
                    .inodes_matter = true});
    auto device = [](const std::string& name, const char* system_node) {
        return [name, system_node](Scene& s) {
            s.device(name, system_node);
            return name;
        };
    };
    rows.push_back({.name = "DevNull",
                    .set_up = device("null", "/dev/null"),
                    .way = no_file,
                    .needs_root = true});
    rows.push_back({.name = "DevFull",
                    .set_up = device("full", "/dev/full"),
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255,
                    .needs_root = true});
    rows.push_back({.name = "FifoWithReader",
                    .set_up =
                        [](Scene& s) {
                            s.read_fifo("pipe.tga");
                            return s.at("pipe.tga").string();
                        },
                    .way = no_file});
    rows.push_back({.name = "DevStdoutToFile",
                    .set_up =
                        [](Scene& s) {
                            s.file("shell.out");
                            s.options.output_file = s.at("shell.out");
                            return std::string("/dev/stdout");
                        },
                    .way = in_place,
                    .inodes_matter = true,
                    .way_of = "shell.out"});
    rows.push_back({.name = "DevStdoutToPipe",
                    .set_up = [](Scene&) { return std::string("/dev/stdout"); },
                    .way = no_file});
    rows.push_back({.name = "DevStderrToFile",
                    .set_up =
                        [](Scene& s) {
                            s.file("errors.txt");
                            s.options.error_file = s.at("errors.txt");
                            return std::string("/dev/stderr");
                        },
                    .way = in_place,
                    .inodes_matter = true,
                    .way_of = "errors.txt"});
    // The output named by its own path while a standard stream is open on
    // it, as "orvantis a.wal a.tga > a.tga" leaves it.
    for (const int stream : {0, 1, 2}) {
        const std::string name = stream == 0 ? "Input" : stream == 1 ? "Output" : "Error";
        rows.push_back({.name = "OwnPathWhileStandard" + name + "IsOnIt",
                        .set_up =
                            [stream](Scene& s) {
                                s.file("out.tga");
                                if (stream == 0) {
                                    s.give_descriptor(
                                        0, open(s.at("out.tga").c_str(), O_RDONLY | O_CLOEXEC));
                                } else if (stream == 1) {
                                    s.options.output_file = s.at("out.tga");
                                } else {
                                    s.options.error_file = s.at("out.tga");
                                }
                                return std::string("out.tga");
                            },
                        .way = in_place});
    }
    for (const std::string directory : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::string kind = directory == "/dev/fd/" ? "DevFd" : "ProcSelfFd";
        rows.push_back({.name = kind + "OnAFile",
                        .set_up =
                            [directory](Scene& s) {
                                // The link in /proc reports a size of 64, whatever
                                // the length of the path it holds.
                                const std::string held = std::string(100, 'h') + "/held.tga";
                                s.directory(std::string(100, 'h'));
                                s.file(held);
                                s.give_file(5, open(s.at(held).c_str(), O_RDWR | O_CLOEXEC));
                                return directory + "5";
                            },
                        .way = in_place,
                        .inodes_matter = true,
                        .way_of = std::string(100, 'h') + "/held.tga"});
        rows.push_back({.name = kind + "OnAPipe",
                        .set_up =
                            [directory](Scene& s) {
                                s.give_pipe(5);
                                return directory + "5";
                            },
                        .way = no_file});
    }
    // On tmpfs an unnamed file can be made in a removed directory, but no
    // name can be given to it.
    rows.push_back({.name = "NewNameInARemovedTmpfsDirectoryBehindADescriptor",
                    .set_up =
                        [](Scene& s) {
                            s.directory("tmpfs", 0777);
                            const std::string mounted = s.at("tmpfs").string();
                            if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, "mode=0777") != 0) {
                                s.skip("cannot mount a tmpfs here");
                                return std::string("tmpfs/out.tga");
                            }
                            s.on_cleanup([mounted] { umount2(mounted.c_str(), MNT_DETACH); });
                            s.directory("tmpfs/gone");
                            s.give_file(5, open(s.at("tmpfs/gone").c_str(),
                                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                            fs::remove(s.at("tmpfs/gone"));
                            return std::string("/dev/fd/5/out.tga");
                        },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255,
                    .needs_root = true});
    // Written in place, but without a name the way cannot be looked at.
    rows.push_back({.name = "UnlinkedFileBehindADescriptor",
                    .set_up =
                        [](Scene& s) {
                            s.file("gone.tga");
                            s.give_file(5, open(s.at("gone.tga").c_str(), O_RDWR | O_CLOEXEC));
                            fs::remove(s.at("gone.tga"));
                            return std::string("/proc/self/fd/5");
                        },
                    .way = no_file});

    // Directories that refuse new files, and their owners.
    rows.push_back({.name = "LockedDirectoryWritableFile",
                    .set_up =
                        [](Scene& s) {
                            s.directory("locked");
                            s.file("locked/out.tga");
                            s.set_mode("locked", 0555);
                            return std::string("locked/out.tga");
                        },
                    .way = {.as_root = Way::replaced, .as_nobody = Way::in_place}});
    rows.push_back({.name = "LockedDirectoryReadOnlyFile",
                    .set_up =
                        [](Scene& s) {
                            s.directory("locked");
                            s.file("locked/out.tga", old_bytes, 0444);
                            s.set_mode("locked", 0555);
                            return std::string("locked/out.tga");
                        },
                    .way = {.as_root = Way::replaced, .as_nobody = Way::none},
                    .wb_as_nobody = 255});
    rows.push_back({.name = "OthersFileInStickyDirectory",
                    .set_up =
                        [](Scene& s) {
                            s.directory_of(s.other, "shared", 01777);
                            s.file_of(s.other, "shared/out.tga", old_bytes, 0666);
                            return std::string("shared/out.tga");
                        },
                    .way = {.as_root = Way::replaced, .as_nobody = Way::in_place},
                    .needs_root = true});
    rows.push_back({.name = "OwnFileInOthersStickyDirectory",
                    .set_up =
                        [](Scene& s) {
                            s.directory_of(s.other, "shared", 01777);
                            s.file("shared/out.tga");
                            return std::string("shared/out.tga");
                        },
                    .way = replaced,
                    .needs_root = true});
    rows.push_back({.name = "ProtectedSymlinks",
                    .set_up =
                        [](Scene& s) {
                            s.directory("public", 01777);
                            s.file("victim.tga", bytes_of("the victim"));
                            s.symlink_of(s.other, "public/link.tga", "../victim.tga");
                            return std::string("public/link.tga");
                        },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255,
                    .needs_root = true,
                    .settings = {{"fs/protected_symlinks", "1"}}});
    rows.push_back({.name = "ProtectedRegular",
                    .set_up =
                        [](Scene& s) {
                            s.directory("public", 01777);
                            s.file_of(s.other, "public/out.tga", old_bytes, 0666);
                            return std::string("public/out.tga");
                        },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255,
                    .needs_root = true,
                    .settings = {{"fs/protected_regular", "1"}}});
    rows.push_back({.name = "ImmutableFile",
                    .set_up =
                        [](Scene& s) {
                            s.file("out.tga");
                            s.set_flags("out.tga", FS_IMMUTABLE_FL);
                            return std::string("out.tga");
                        },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255,
                    .needs_root = true});
    rows.push_back({.name = "AppendOnlyFile",
                    .set_up =
                        [](Scene& s) {
                            s.file("out.tga");
                            s.set_flags("out.tga", FS_APPEND_FL);
                            return std::string("out.tga");
                        },
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255,
                    .needs_root = true});
    rows.push_back({.name = "ImmutableDirectoryWritableFile",
                    .set_up =
                        [](Scene& s) {
                            s.directory("frozen");
                            s.file("frozen/out.tga");
                            s.set_flags("frozen", FS_IMMUTABLE_FL);
                            return std::string("frozen/out.tga");
                        },
                    .way = in_place,
                    .needs_root = true,
                    .inodes_matter = true});
    rows.push_back({.name = "AppendOnlyDirectoryExisting",
                    .set_up = [](Scene& s) { return append_only_directory(s, true); },
                    .way = in_place,
                    .needs_root = true});
    rows.push_back({.name = "AppendOnlyDirectoryNewName",
                    .set_up = [](Scene& s) { return append_only_directory(s, false); },
                    .way = no_file,
                    .needs_root = true});

    // Owners, groups, modes and attributes.
    rows.push_back({.name = "RootOverOthersFile",
                    .set_up =
                        [](Scene& s) {
                            s.file_of(s.other, "out.tga");
                            return std::string("out.tga");
                        },
                    .way = {.as_root = Way::replaced, .as_nobody = Way::none},
                    .wb_as_nobody = 255,
                    .needs_root = true});
    rows.push_back({.name = "OthersFileInSharedGroupDirectory",
                    .set_up =
                        [](Scene& s) {
                            const Identity shared{s.other.uid, s.me.gid};
                            s.directory_of(shared, "group", 02775);
                            s.file_of(shared, "group/out.tga", old_bytes, 0664);
                            return std::string("group/out.tga");
                        },
                    .way = {.as_root = Way::replaced, .as_nobody = Way::in_place},
                    .needs_root = true});
    rows.push_back({.name = "OwnFileInAGroupNotOurs",
                    .set_up =
                        [](Scene& s) {
                            s.file_of({s.me.uid, s.other.gid}, "out.tga", old_bytes, 0664);
                            return std::string("out.tga");
                        },
                    .way = {.as_root = Way::replaced, .as_nobody = Way::in_place},
                    .needs_root = true});
    // A write clears these bits and file capabilities by rules of its own.
    rows.push_back({.name = "Setuid4755", .set_up = existing(04755), .way = in_place});
    rows.push_back({.name = "Setgid2775", .set_up = existing(02775), .way = in_place});
    rows.push_back({.name = "FileCapabilities",
                    .set_up =
                        [](Scene& s) {
                            s.file("out.tga", old_bytes, 0755);
                            // cap_net_bind_service=ep, as setcap writes it
                            s.set_attribute("out.tga", "security.capability",
                                            {0x01, 0, 0, 0x02, 0x00, 0x04, 0, 0, 0, 0,
                                             0,    0, 0, 0,    0,    0,    0, 0, 0, 0});
                            return std::string("out.tga");
                        },
                    .way = in_place,
                    .needs_root = true});
    rows.push_back({.name = "UserAttributesAndAccessAcl",
                    .set_up =
                        [](Scene& s) {
                            s.file("out.tga", old_bytes, 0664);
                            s.set_attribute("out.tga", "user.origin", bytes_of("drawn by hand"));
                            s.set_attribute("out.tga", "system.posix_acl_access", access_acl(s));
                            return std::string("out.tga");
                        },
                    .way = replaced});
    rows.push_back({.name = "NewNameUnderDefaultAcl",
                    .set_up =
                        [](Scene& s) {
                            s.directory("shared", 0775);
                            s.set_attribute("shared", "system.posix_acl_default", default_acl(s));
                            return std::string("shared/out.tga");
                        },
                    .way = no_file});
    // What a directory hands down after the file was made: the new file
    // must end with the old file's attributes and flags alone.
    rows.push_back({.name = "ExistingUnderALaterDefaultAcl",
                    .set_up =
                        [](Scene& s) {
                            s.directory("shared", 0775);
                            s.file("shared/out.tga", old_bytes, 0664);
                            s.set_attribute("shared", "system.posix_acl_default", default_acl(s));
                            return std::string("shared/out.tga");
                        },
                    .way = replaced});
    // The directory hands the new file an access ACL of its own, which
    // gives the other user more than the old file's own ACL does: the old
    // ACL must take its place.
    rows.push_back({.name = "OwnAccessAclUnderALaterDefaultAcl",
                    .set_up =
                        [](Scene& s) {
                            s.directory("shared", 0775);
                            s.file("shared/out.tga", old_bytes, 0644);
                            s.set_attribute("shared/out.tga", "system.posix_acl_access",
                                            reading_acl(s));
                            s.set_attribute("shared", "system.posix_acl_default", default_acl(s));
                            return std::string("shared/out.tga");
                        },
                    .way = replaced});
    rows.push_back({.name = "ExistingUnderALaterNodumpDirectory",
                    .set_up =
                        [](Scene& s) {
                            s.directory("flagged");
                            s.file("flagged/out.tga");
                            s.set_flags("flagged/out.tga", FS_NOATIME_FL);
                            s.set_flags("flagged", FS_NODUMP_FL);
                            return std::string("flagged/out.tga");
                        },
                    .way = replaced});
    // The mask narrows the new file to 0600: only a chmod gives it 0640.
    auto under_narrowing_acl = [](Scene& s) {
        s.directory("shared", 0775);
        s.file("shared/out.tga", old_bytes, 0640);
        s.set_attribute("shared", "system.posix_acl_default", narrowing_default_acl(s));
        return std::string("shared/out.tga");
    };
    rows.push_back({.name = "ExistingUnderANarrowingDefaultAcl",
                    .set_up = under_narrowing_acl,
                    .way = replaced});

    // Images whose size or shape has tripped the writing up.
    rows.push_back({.name = "ShortTextureIntoFifo",
                    .set_up =
                        [](Scene& s) {
                            s.read_fifo("pipe.tga");
                            return std::string("pipe.tga");
                        },
                    .way = no_file,
                    .picture = [] { return short_picture(5, 7, 11); }});
    rows.push_back({.name = "ShortTextureIntoDevNull",
                    .set_up = device("null", "/dev/null"),
                    .way = no_file,
                    .picture = [] { return short_picture(5, 7, 11); }});
    // 116 bytes claiming 8192 x 8192: the missing pixels are a hole.
    rows.push_back({.name = "HoleForMissingPixels",
                    .set_up = new_name,
                    .way = no_file,
                    .picture = [] { return short_picture(8192, 8192, 16); },
                    .check =
                        [](Scene& s, const RunResult&) {
                            struct stat status {};
                            ASSERT_EQ(stat(s.at("out.tga").c_str(), &status), 0);
                            EXPECT_EQ(status.st_size, 18 + 3 * 8192 * 8192);
                            EXPECT_LT(status.st_blocks * 512, 1 << 20) << "the zeros were written";
                        }});
    // 85 x 257 x 3 = 65,535 pixel bytes, all in the first write.
    rows.push_back(
        {.name = "FirstPixelWriteOf65535Bytes", .set_up = new_name, .way = no_file, .picture = [] {
             return random_picture(85, 257, 6);
         }});
    rows.push_back({.name = "StoppedAndContinuedIntoASlowFifo",
                    .set_up =
                        [](Scene& s) {
                            s.read_fifo("pipe.tga", std::chrono::microseconds(300));
                            s.options.while_running = [](int process) {
                                while (!has_ended(process)) {
                                    kill(process, SIGSTOP);
                                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                    kill(process, SIGCONT);
                                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                                }
                            };
                            return std::string("pipe.tga");
                        },
                    .way = no_file,
                    .picture = [] { return random_picture(512, 384, 7); }});

    // Without /proc: in a root directory that holds the programs alone.
    rows.push_back({.name = "WithoutProcNewName",
                    .set_up = new_name,
                    .way = no_file,
                    .needs_root = true,
                    .without_proc = true});
    rows.push_back({.name = "WithoutProcExisting0640",
                    .set_up = existing(0640),
                    .way = replaced,
                    .needs_root = true,
                    .without_proc = true});

    // A single file mounted over another, as containers mount files.
    rows.push_back({.name = "BindMountedFile",
                    .set_up =
                        [](Scene& s) {
                            s.file("source.tga", longer_than_the_image());
                            s.file("out.tga", bytes_of("covered"));
                            const std::string target = s.at("out.tga").string();
                            if (mount(s.at("source.tga").c_str(), target.c_str(), nullptr, MS_BIND,
                                      nullptr) != 0) {
                                s.skip("cannot bind-mount here");
                            } else {
                                s.on_cleanup([target] { umount2(target.c_str(), MNT_DETACH); });
                            }
                            return std::string("out.tga");
                        },
                    .way = in_place,
                    .needs_root = true,
                    .inodes_matter = true});

    // Calls refused as file systems that cannot be mounted here refuse them.
    // A file made with its final mode needs no chmod where the file system
    // refuses one; one that a default ACL narrows is written in place.
    rows.push_back({.name = "ChmodRefusedExisting0666",
                    .set_up = existing(0666),
                    .way = replaced,
                    .refuse = "fchmod=EPERM",
                    .unreached = "refused fchmod"});
    for (const std::string error : {"EPERM", "ENOSYS", "EOPNOTSUPP"}) {
        rows.push_back({.name = "ChmodRefused" + error + "UnderANarrowingDefaultAcl",
                        .set_up = under_narrowing_acl,
                        .way = in_place,
                        .refuse = "fchmod=" + error});
    }
    rows.push_back({.name = "ChownRefusedOverOthersFile",
                    .set_up =
                        [](Scene& s) {
                            s.file_of(s.other, "out.tga", old_bytes, 0666);
                            return std::string("out.tga");
                        },
                    .way = in_place,
                    .needs_root = true,
                    .inodes_matter = true,
                    .refuse = "fchown=EPERM"});
    rows.push_back({.name = "UnnamedFileRefusedExisting0640",
                    .set_up = existing(0640),
                    .way = replaced,
                    .refuse = "tmpfile=EOPNOTSUPP"});
    for (const std::string error : {"EBUSY", "EPERM", "EXDEV"}) {
        rows.push_back({.name = "RenameRefused" + error,
                        .set_up = existing(0640),
                        .way = in_place,
                        .refuse = "rename=" + error});
    }
    rows.push_back({.name = "LinkRefused",
                    .set_up = existing(0640),
                    .way = in_place,
                    .refuse = "linkat=EPERM"});
    // As FAT and exFAT through FUSE refuse them: a free name could get the
    // complete file only by a copy into it, so the image goes into the name
    // once, as "wb" writes it. An existing file is renamed over all the
    // same, and neither call is tried.
    const std::string no_link_nor_noreplace = "tmpfile=EOPNOTSUPP,noreplace=EINVAL,linkat=EPERM";
    rows.push_back({.name = "LinkAndNoReplaceRefusedNewName",
                    .set_up = new_name,
                    .way = no_file,
                    .refuse = no_link_nor_noreplace,
                    .written_once = true});
    rows.push_back({.name = "LinkAndNoReplaceRefusedExisting0640",
                    .set_up = existing(0640),
                    .way = replaced,
                    .refuse = no_link_nor_noreplace,
                    .unreached = "refused noreplace,refused linkat",
                    .written_once = true});

    // The new data is forced to the disk before it takes an existing name:
    // a sync that fails keeps the old file, one that the file system does
    // not have changes nothing, and a new name is not synced at all.
    auto texture_itself = [](Scene&) { return std::string("in.wal"); };
    rows.push_back({.name = "SyncFailsExisting0640",
                    .set_up = existing(0640),
                    .expect = Expect::write_fails_keeps_all,
                    .refuse = "sync=EIO"});
    rows.push_back({.name = "SyncFailsOverTheTexture",
                    .set_up = texture_itself,
                    .expect = Expect::write_fails_keeps_all,
                    .refuse = "sync=EIO"});
    rows.push_back({.name = "SyncFailsUnnamedFileRefusedExisting0640",
                    .set_up = existing(0640),
                    .expect = Expect::write_fails_keeps_all,
                    .refuse = "tmpfile=EOPNOTSUPP,sync=EIO"});
    rows.push_back({.name = "SyncUnsupportedExisting0640",
                    .set_up = existing(0640),
                    .way = replaced,
                    .refuse = "sync=EINVAL"});
    rows.push_back({.name = "SyncFailsNewName",
                    .set_up = new_name,
                    .way = no_file,
                    .refuse = "sync=EIO",
                    .unreached = "refused sync"});
    // The new file has a temporary name first, and is still not synced.
    rows.push_back({.name = "SyncFailsUnnamedFileRefusedNewName",
                    .set_up = new_name,
                    .way = no_file,
                    .refuse = "tmpfile=EOPNOTSUPP,sync=EIO",
                    .unreached = "refused sync"});

    // On purpose unlike "wb", which fails too but leaves a part of the
    // image: no room for a second copy fails the run and keeps every file
    // as it was.
    auto size_limited = [](bool over_existing) {
        return [over_existing](Scene& s) {
            if (over_existing) {
                s.file("out.tga");
            }
            s.options.file_size_limit = 40000;
            return std::string("out.tga");
        };
    };
    rows.push_back({.name = "UnnamedFileRefusedSizeLimitExisting",
                    .set_up = size_limited(true),
                    .wb_as_root = 255,
                    .wb_as_nobody = 255,
                    .expect = Expect::write_fails_keeps_all,
                    .refuse = "tmpfile=EOPNOTSUPP",
                    .picture = [] { return random_picture(256, 128, 8); }});
    rows.push_back({.name = "UnnamedFileRefusedSizeLimitNewName",
                    .set_up = size_limited(false),
                    .wb_as_root = 255,
                    .wb_as_nobody = 255,
                    .expect = Expect::write_fails_keeps_all,
                    .refuse = "tmpfile=EOPNOTSUPP",
                    .picture = [] { return random_picture(256, 128, 8); }});
    rows.push_back({.name = "NoFreeInodeExisting",
                    .set_up = existing(0640),
                    .expect = Expect::write_fails_keeps_all,
                    .refuse = "create=ENOSPC"});
    rows.push_back({.name = "NoFreeInodeNewName",
                    .set_up = new_name,
                    .expect = Expect::open_fails_keeps_all,
                    .refuse = "create=ENOSPC"});

    // Paths that only a refused call, a change made meanwhile by another
    // program, or a file system that refuses attributes reaches.
    // Another program's file, put at the output's name during the run, is
    // all that the name shows afterwards, and nothing is left beside it.
    auto other_programs_file_stays = [](Scene& s, const RunResult&) {
        EXPECT_EQ(names_in(s.dir()), (std::vector<std::string>{"in.wal", "out.tga", "q2.pal"}));
        EXPECT_EQ(read_file(s.at("out.tga")), bytes_of("put here by another program\n"));
    };
    auto dangling_link = [](Scene& s) {
        s.directory("images");
        s.symlink("link.tga", "images/made.tga");
        return std::string("link.tga");
    };
    rows.push_back({.name = "CreateRefusedEPERMExisting0640",
                    .set_up = existing(0640),
                    .way = in_place,
                    .inodes_matter = true,
                    .refuse = "create=EPERM"});
    rows.push_back({.name = "QuotaFullExisting0640",
                    .set_up = existing(0640),
                    .expect = Expect::write_fails_keeps_all,
                    .refuse = "create=EDQUOT"});
    rows.push_back({.name = "RenameRefusedEACCES",
                    .set_up = existing(0640),
                    .way = in_place,
                    .inodes_matter = true,
                    .refuse = "rename=EACCES"});
    // bindfs lists the attribute but refuses to set it on the new file.
    rows.push_back(
        {.name = "AttributesReadOnlyOnBindfs",
         .set_up =
             [](Scene& s) {
                 s.directory("real");
                 s.directory("view");
                 s.file("real/out.tga", old_bytes, 0640);
                 s.set_attribute("real/out.tga", "user.origin", bytes_of("drawn by hand"));
                 const std::string view = s.at("view").string();
                 const std::string command = "bindfs --xattr-ro '" + s.at("real").string() + "' '" +
                                             view + "' >/dev/null 2>&1";
                 if (std::system(command.c_str()) != 0) {
                     s.skip("cannot mount bindfs here");
                 } else {
                     s.on_cleanup([view] { umount2(view.c_str(), MNT_DETACH); });
                 }
                 return std::string("view/out.tga");
             },
         .way = in_place,
         .needs_root = true,
         .inodes_matter = true});
    rows.push_back({.name = "SetxattrRefusedAccessAcl",
                    .set_up =
                        [](Scene& s) {
                            s.file("out.tga", old_bytes, 0664);
                            s.set_attribute("out.tga", "system.posix_acl_access", access_acl(s));
                            return std::string("out.tga");
                        },
                    .way = in_place,
                    .inodes_matter = true,
                    .refuse = "setxattr=EPERM"});
    // The ACL that the directory gives the new file cannot be taken off it.
    rows.push_back({.name = "RemovexattrRefusedUnderALaterDefaultAcl",
                    .set_up =
                        [](Scene& s) {
                            s.directory("shared", 0775);
                            s.file("shared/out.tga", old_bytes, 0640);
                            s.set_attribute("shared", "system.posix_acl_default", default_acl(s));
                            return std::string("shared/out.tga");
                        },
                    .way = in_place,
                    .inodes_matter = true,
                    .refuse = "removexattr=EPERM"});
    rows.push_back({.name = "SetflagsRefusedNoDumpFile",
                    .set_up =
                        [](Scene& s) {
                            s.file("out.tga");
                            s.set_flags("out.tga", FS_NODUMP_FL);
                            return std::string("out.tga");
                        },
                    .way = in_place,
                    .inodes_matter = true,
                    .refuse = "setflags=EPERM",
                    .check =
                        [](Scene& s, const RunResult&) {
                            const int file = open(s.at("out.tga").c_str(), O_RDONLY | O_CLOEXEC);
                            int flags = 0;
                            EXPECT_EQ(ioctl(file, FS_IOC_GETFLAGS, &flags), 0);
                            EXPECT_NE(flags & FS_NODUMP_FL, 0) << "the nodump flag was lost";
                            close(file);
                        }});
    // The directory put at the name meanwhile stays where it is.
    rows.push_back({.name = "DirectoryPutAtTheNameBeforeTheRename",
                    .set_up = existing(0640),
                    .expect = Expect::write_fails,
                    .check =
                        [](Scene& s, const RunResult&) {
                            EXPECT_EQ(names_in(s.dir()),
                                      (std::vector<std::string>{"in.wal", "out.tga", "q2.pal"}));
                            EXPECT_TRUE(fs::is_directory(fs::symlink_status(s.at("out.tga"))));
                            EXPECT_EQ(names_in(s.at("out.tga")), std::vector<std::string>{});
                        },
                    .hook = "rename:directory:out.tga"});
    // The file made through the link goes again.
    rows.push_back({.name = "SizeLimitThroughADanglingLink",
                    .set_up =
                        [dangling_link](Scene& s) {
                            s.options.file_size_limit = 40000;
                            return dangling_link(s);
                        },
                    .wb_as_root = 255,
                    .wb_as_nobody = 255,
                    .expect = Expect::write_fails_keeps_all,
                    .picture = [] { return random_picture(256, 128, 8); }});
    // The file another program put at the link's target meanwhile stays.
    rows.push_back(
        {.name = "FileReplacedThroughADanglingLinkDuringAFailedRun",
         .set_up = dangling_link,
         .expect = Expect::write_fails,
         .refuse = "sync=EIO",
         .check =
             [](Scene& s, const RunResult&) {
                 EXPECT_EQ(names_in(s.dir()),
                           (std::vector<std::string>{"images", "in.wal", "link.tga", "q2.pal"}));
                 EXPECT_EQ(fs::read_symlink(s.at("link.tga")), "images/made.tga");
                 EXPECT_EQ(names_in(s.at("images")), std::vector<std::string>{"made.tga"});
                 EXPECT_EQ(read_file(s.at("images/made.tga")),
                           bytes_of("put here by another program\n"));
             },
         .hook = "sync:file:images/made.tga"});
    // Another program's file, renamed over the new name while the image is
    // written, stays when the run fails.
    rows.push_back({.name = "FileRenamedOverANewNameDuringAFailedRun",
                    .set_up = size_limited(false),
                    .expect = Expect::write_fails,
                    .picture = [] { return random_picture(256, 128, 8); },
                    .check = other_programs_file_stays,
                    .hook = "write:file:out.tga"});
    // Another program's file, renamed over the output's name after the
    // output was opened and before its name is looked for, stays at the
    // name: the name leads to another file than the one opened, which is
    // written where it is, as "wb" writes it.
    rows.push_back({.name = "FileRenamedOverTheNameBeforeItIsLookedFor",
                    .set_up = existing(0640),
                    .expect = Expect::succeeds,
                    .check = other_programs_file_stays,
                    .hook = "path:file:out.tga"});
    // Something that another program puts at a new name during the run, at
    // the first write of the image or just before the move, with unnamed
    // files and without them, and where the file system refuses a rename
    // that keeps what stands at the name: the name is looked at again and
    // written as it stands then, as "wb" would have written it, had it
    // opened the name then. A file is replaced and keeps its own mode, a
    // link is written through, a FIFO's reader gets the image, a directory
    // cannot be opened, and nothing is left beside it.
    struct Taken {
        std::string kind;
        std::string hook_kind;
        std::function<std::string(Scene&)> set_up; // before the run
        std::function<std::string(Scene&)> found;  // as the other program leaves it
        int wb_status;
        Ways put_way; // a file is replaced; a link, a FIFO, a directory stay
    };
    const auto plain_new_name = [](Scene&) { return std::string("out.tga"); };
    const Taken taken[] = {
        {"File", "file", plain_new_name,
         [](Scene& s) {
             s.file("out.tga", bytes_of("put here by another program\n"), 0640);
             return std::string("out.tga");
         },
         0, replaced},
        {"Link", "link", plain_new_name,
         [](Scene& s) {
             s.symlink("out.tga", "linked.tga");
             return std::string("out.tga");
         },
         0, in_place},
        {"Fifo", "fifo",
         [](Scene& s) {
             s.held_fifo("out.tga.fifo");
             return std::string("out.tga");
         },
         [](Scene& s) {
             s.held_fifo("out.tga");
             return std::string("out.tga");
         },
         0, in_place},
        {"Directory", "directory", plain_new_name,
         [](Scene& s) {
             s.directory("out.tga");
             return std::string("out.tga");
         },
         255, in_place},
    };
    struct Calls {
        std::string name;
        std::string refuse;
    };
    const Calls calls[] = {{"", ""},
                           {"UnnamedFileRefused", "tmpfile=EOPNOTSUPP"},
                           {"NoReplaceRefused", "tmpfile=EOPNOTSUPP,noreplace=EINVAL"}};
    for (const Taken& put : taken) {
        for (const std::string when : {"write", "rename"}) {
            for (const Calls& refused : calls) {
                // An unnamed file is given a new name directly, without a
                // rename, and a backend that writes in place makes no move.
                if (when == "rename" && (refused.refuse.empty() || output_in_place)) {
                    continue;
                }
                rows.push_back({.name = put.kind + "PutAtANewName" +
                                        (when == "write" ? "AtTheFirstWrite" : "BeforeTheMove") +
                                        refused.name,
                                .set_up = put.set_up,
                                .way = no_file,
                                .wb_as_root = put.wb_status,
                                .wb_as_nobody = put.wb_status,
                                .refuse = refused.refuse,
                                .hook = when + ":" + put.hook_kind + ":out.tga",
                                .wb_finds = put.found,
                                .put_way = put.put_way});
            }
        }
    }
    // A FIFO that comes to the name, where whole blocks of the image are
    // zeros: its reader gets every byte, holes being for regular files.
    if (!output_in_place) {
        rows.push_back({.name = "FifoPutAtANewNameBeforeTheMoveBlackBlocks",
                        .set_up = taken[2].set_up,
                        .way = no_file,
                        .refuse = "tmpfile=EOPNOTSUPP,noreplace=EINVAL",
                        .picture = [] { return short_picture(1024, 1024, 16); },
                        .hook = "rename:fifo:out.tga",
                        .wb_finds = taken[2].found,
                        .put_way = in_place});
    }
    // A name that was free has nothing to lose: whatever keeps the new file
    // from taking it whole, the name is made exclusively and the image
    // copied in, as "wb" writes it.
    for (const std::string error : {"EOPNOTSUPP", "ENOSYS"}) {
        const std::pair<std::string, std::string> refusals[] = {
            {"LinkRefused", "linkat=" + error},
            {"NoReplaceRefused", "tmpfile=EOPNOTSUPP,noreplace=" + error},
            {"LinkAfterNoReplaceRefused", "tmpfile=EOPNOTSUPP,noreplace=EINVAL,linkat=" + error}};
        for (const auto& [name, refuse] : refusals) {
            rows.push_back({.name = "NewName" + name + error,
                            .set_up = new_name,
                            .way = no_file,
                            .refuse = refuse});
        }
    }
    // The new file's own name, which stays where the link gave it the
    // output's: the link goes again and the name is made as a refused one
    // is. Where neither name goes, the run fails and leaves both. The first
    // unlink is that of the second name the empty new file was tried with.
    rows.push_back({.name = "NewNameOwnNameKeptOnceAfterTheLink",
                    .set_up = new_name,
                    .way = no_file,
                    .refuse = "tmpfile=EOPNOTSUPP,noreplace=EINVAL,unlink#2=EBUSY"});
    // That second name kept: the file keeps it instead of its first.
    rows.push_back({.name = "NewNameTriedNameKeptOnce",
                    .set_up = new_name,
                    .way = no_file,
                    .refuse = "tmpfile=EOPNOTSUPP,noreplace=EINVAL,unlink#1=EBUSY",
                    .written_once = true});
    if (!output_in_place) {
        rows.push_back({.name = "NewNameNeitherNameRemovedAfterTheLink",
                        .set_up = new_name,
                        .expect = Expect::write_fails,
                        .refuse = "tmpfile=EOPNOTSUPP,noreplace=EINVAL,unlink#2+=EIO",
                        .check = [](Scene& s, const RunResult&) {
                            const std::vector<std::string> names = names_in(s.dir());
                            ASSERT_EQ(names.size(), 4U);
                            EXPECT_TRUE(names[0].starts_with(".orvantis-")) << names[0];
                            struct stat output {};
                            struct stat own {};
                            ASSERT_EQ(lstat(s.at("out.tga").c_str(), &output), 0);
                            ASSERT_EQ(lstat(s.at(names[0]).c_str(), &own), 0);
                            EXPECT_EQ(output.st_ino, own.st_ino);
                            EXPECT_EQ(output.st_nlink, 2U);
                            EXPECT_EQ(read_file(s.at("out.tga")), small_picture().image);
                        }});
    }
    // Another program renames its own file over the new file's name, once
    // the run has closed it: opened again by that name, it is another file,
    // and it is neither given the name nor copied in. The link is refused
    // at the move only, after the empty new file took a second name by one.
    auto others_file_at_the_own_name = [](Scene& s, bool name_taken) {
        const std::vector<std::string> names = names_in(s.dir());
        ASSERT_EQ(names.size(), name_taken ? 4U : 3U);
        EXPECT_TRUE(names[0].starts_with(".orvantis-")) << names[0];
        EXPECT_EQ(read_file(s.at(names[0])), bytes_of("put here by another program\n"));
        if (name_taken) {
            EXPECT_EQ(read_file(s.at("out.tga")), bytes_of("put here by another program\n"));
        }
    };
    if (!output_in_place) {
        rows.push_back(
            {.name = "FileRenamedOverTheNewFileWhenTheNameIsTaken",
             .set_up = new_name,
             .expect = Expect::write_fails,
             .refuse = "tmpfile=EOPNOTSUPP",
             .check = [others_file_at_the_own_name](
                          Scene& s, const RunResult&) { others_file_at_the_own_name(s, true); },
             .hook = "write:file:out.tga,rename:file:.orvantis-*.tmp"});
        rows.push_back(
            {.name = "FileRenamedOverTheNewFileBeforeItIsCopiedIn",
             .set_up = new_name,
             .expect = Expect::write_fails,
             .refuse = "tmpfile=EOPNOTSUPP,noreplace=EINVAL,linkat#2=EPERM",
             .check = [others_file_at_the_own_name](
                          Scene& s, const RunResult&) { others_file_at_the_own_name(s, false); },
             .hook = "rename:file:.orvantis-*.tmp"});
    }
    // The directory of a new name, removed and made again during the run:
    // "wb" could not have opened the name in the directory the run looked
    // at, and nothing is written into the new one.
    for (const std::string& refuse : {std::string(), std::string("linkat=EPERM")}) {
        if (output_in_place) {
            break; // the name is made before the directory goes
        }
        rows.push_back({.name = std::string("DirectoryOfANewNameMadeAgainAtTheFirstWrite") +
                                (refuse.empty() ? "" : "LinkRefused"),
                        .set_up =
                            [](Scene& s) {
                                s.directory("sub");
                                return std::string("sub/out.tga");
                            },
                        .expect = Expect::open_fails,
                        .refuse = refuse,
                        .check =
                            [](Scene& s, const RunResult&) {
                                EXPECT_EQ(names_in(s.at("sub")), std::vector<std::string>{});
                            },
                        .hook = "write:directory:sub"});
    }
    // A late write error, which some file systems report only when the new
    // file closes, is a failed write: the old file is kept, a new name not
    // made.
    if (!output_in_place) {
        for (const std::string& unnamed : {std::string(), std::string("tmpfile=EOPNOTSUPP,")}) {
            const std::string which = unnamed.empty() ? "" : "UnnamedFileRefused";
            rows.push_back({.name = "CloseFails" + which + "Existing0640",
                            .set_up = existing(0640),
                            .expect = Expect::write_fails_keeps_all,
                            .refuse = unnamed + "close=EIO"});
            rows.push_back({.name = "CloseFails" + which + "NewName",
                            .set_up = new_name,
                            .expect = Expect::write_fails_keeps_all,
                            .refuse = unnamed + "close=EIO"});
        }
    }
    // Memory that cannot be had costs no output emptied in place: every
    // buffer is had first. The image of 640 by 480 goes out in pieces of
    // 921,600 bytes, and a copy goes in blocks of 1,048,576.
    const auto vga_picture = [] { return random_picture(640, 480, 13); };
    rows.push_back({.name = "PieceBufferRefusedHardLink",
                    .set_up =
                        [](Scene& s) {
                            s.file("out.tga");
                            fs::create_hard_link(s.at("out.tga"), s.at("alias.tga"));
                            return std::string("out.tga");
                        },
                    .expect = Expect::allocation_fails_keeps_all,
                    .refuse_allocation = 921600,
                    .picture = vga_picture});
    if (!output_in_place) {
        rows.push_back({.name = "CopyBufferRefusedRenameRefusedEBUSY",
                        .set_up = existing(0640),
                        .expect = Expect::allocation_fails_keeps_all,
                        .refuse = "rename=EBUSY",
                        .refuse_allocation = 1048576,
                        .picture = vga_picture});
    }
    // Another program's file, made at a name that was free after the run
    // looked at it and just before the run opens it as "wb" would, stays
    // when the write fails: only a file that the run made is removed. Its
    // mode, which a file of the run's making would not have, shows that it
    // is still that file.
    rows.push_back({.name = "FileMadeAtAFreeNameBeforeTheInPlaceOpenThenTheWriteFails",
                    .set_up = size_limited(false),
                    .expect = Expect::write_fails,
                    .refuse = "tmpfile=EPERM",
                    .picture = [] { return random_picture(256, 128, 8); },
                    .check =
                        [](Scene& s, const RunResult&) {
                            EXPECT_EQ(names_in(s.dir()),
                                      (std::vector<std::string>{"in.wal", "out.tga", "q2.pal"}));
                            struct stat status {};
                            ASSERT_EQ(lstat(s.at("out.tga").c_str(), &status), 0);
                            EXPECT_TRUE(S_ISREG(status.st_mode));
                            EXPECT_EQ(status.st_mode & 07777, 0640U) << "not the other file";
                        },
                    .hook = "create:file:out.tga"});
    // A copy that keeps the hole and gives the full size.
    rows.push_back({.name = "RenameRefusedEBUSYHoleForMissingPixels",
                    .set_up = existing(0640),
                    .way = in_place,
                    .inodes_matter = true,
                    .refuse = "rename=EBUSY",
                    .picture = [] { return short_picture(8192, 8192, 16); },
                    .check =
                        [](Scene& s, const RunResult&) {
                            struct stat status {};
                            ASSERT_EQ(stat(s.at("out.tga").c_str(), &status), 0);
                            EXPECT_EQ(status.st_size, 18 + 3 * 8192 * 8192);
                            // The first megabyte holds pixels and is copied whole.
                            EXPECT_LT(status.st_blocks * 512, 4 << 20) << "the zeros were written";
                        }});
    // Black rows cover a whole block of the copy, and pixels follow.
    rows.push_back({.name = "RenameRefusedEBUSYBlackBandInsideThePicture",
                    .set_up = existing(0640),
                    .way = in_place,
                    .inodes_matter = true,
                    .refuse = "rename=EBUSY",
                    .picture = [] {
                        Bytes indices = random_indices(1024 * 1024, 12);
                        std::replace(indices.begin(), indices.end(), std::uint8_t{255},
                                     std::uint8_t{254});
                        // Rows 300 to 723 hold bytes 921,618 to 2,224,146 of the image.
                        std::fill(indices.begin() + 300 * 1024, indices.begin() + 724 * 1024,
                                  std::uint8_t{255});
                        return Picture{make_texture({1024, 1024, 100, indices, {}}),
                                       expected_tga(1024, 1024, indices)};
                    }});
    // A temporary name could never be removed from this directory: the
    // output is made as "wb" makes it.
    rows.push_back({.name = "AppendOnlyDirectoryNewNameUnnamedFileRefused",
                    .set_up = [](Scene& s) { return append_only_directory(s, false); },
                    .way = no_file,
                    .needs_root = true,
                    .refuse = "tmpfile=EOPNOTSUPP"});
    // Every write cut to seven bytes: the first stops inside the header
    // held before the pixels.
    rows.push_back({.name = "WritesCutToSevenBytesNewName",
                    .set_up = new_name,
                    .way = no_file,
                    .picture = [] { return random_picture(256, 128, 9); },
                    .hook = "write:short:7"});

    // The file system itself full, that of the scenes (tests/filesystems_test.sh
    // runs these rows on each file system it mounts) or a small tmpfs of the
    // row's own: no room for a second copy keeps the older output, on
    // purpose unlike "wb", which reuses its blocks. Its image needs more
    // than one block, so that no file system can keep it inside the
    // directory's records; the older output is as long.
    const Picture full_disk_picture = random_picture(67, 29, 10);
    const std::size_t full_disk_size = full_disk_picture.image.size();
    auto older_output = [full_disk_size](Scene& s, const std::string& name) {
        s.file(name, older_bytes(full_disk_size), 0640);
    };
    rows.push_back({.name = "DiskFullOverAnOlderOutput",
                    .set_up =
                        [older_output](Scene& s) {
                            older_output(s, "out.tga");
                            return std::string("out.tga");
                        },
                    .expect = Expect::write_fails_keeps_all,
                    .needs_root = true,
                    .picture = [full_disk_picture] { return full_disk_picture; },
                    .fills = Fill::space});
    // Where the name cannot be replaced, the converter writes in place on a
    // full disk as "wb" does.
    rows.push_back({.name = "AppendOnlyDirectoryDiskFull",
                    .set_up =
                        [older_output](Scene& s) {
                            s.directory("log");
                            older_output(s, "log/out.tga");
                            s.set_flags("log", FS_APPEND_FL);
                            return std::string("log/out.tga");
                        },
                    .way = in_place,
                    .needs_root = true,
                    .picture = [full_disk_picture] { return full_disk_picture; },
                    .fills = Fill::space});
    rows.push_back({.name = "AppendOnlyDirectoryOverTheTexture",
                    .set_up =
                        [](Scene& s) {
                            s.set_flags(".", FS_APPEND_FL);
                            return std::string("in.wal");
                        },
                    .way = in_place,
                    .needs_root = true});
    auto bind_mount = [](Scene& s, const std::string& source, const std::string& target) {
        const std::string at = s.at(target).string();
        if (mount(s.at(source).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            s.skip("cannot bind-mount here");
        } else {
            s.on_cleanup([at] { umount2(at.c_str(), MNT_DETACH); });
        }
    };
    rows.push_back({.name = "BindMountedFileDiskFull",
                    .set_up =
                        [older_output, bind_mount](Scene& s) {
                            older_output(s, "source.tga");
                            s.file("out.tga", bytes_of("covered"));
                            bind_mount(s, "source.tga", "out.tga");
                            return std::string("out.tga");
                        },
                    .way = in_place,
                    .needs_root = true,
                    .inodes_matter = true,
                    .picture = [full_disk_picture] { return full_disk_picture; },
                    .fills = Fill::space});
    rows.push_back({.name = "BindMountedTexture",
                    .set_up =
                        [bind_mount](Scene& s) {
                            s.file("source.wal", read_file(s.at("in.wal")));
                            bind_mount(s, "source.wal", "in.wal");
                            return std::string("in.wal");
                        },
                    .way = in_place,
                    .needs_root = true,
                    .inodes_matter = true});
    // No inode left: a new name cannot be made, as "wb" finds, and an
    // existing output, which needs a second inode, is kept.
    rows.push_back({.name = "InodesUsedUpNewName",
                    .set_up = new_name,
                    .way = no_file,
                    .wb_as_root = 255,
                    .wb_as_nobody = 255,
                    .needs_root = true,
                    .fills = Fill::inodes});
    rows.push_back({.name = "InodesUsedUpExisting0640",
                    .set_up = existing(0640),
                    .expect = Expect::write_fails_keeps_all,
                    .needs_root = true,
                    .fills = Fill::inodes});
    rows.push_back({.name = "InodesUsedUpOverTheTexture",
                    .set_up = texture_itself,
                    .expect = Expect::write_fails_keeps_all,
                    .needs_root = true,
                    .fills = Fill::inodes});
    // A file counted in a quota project stays in it: a new file would be
    // in its directory's, so the output is written in place. The scan
    // compares projects.
    rows.push_back({.name = "ExistingInQuotaProject42",
                    .set_up =
                        [](Scene& s) {
                            s.file("out.tga", longer_than_the_image(), 0640);
                            s.set_project("out.tga", 42);
                            return std::string("out.tga");
                        },
                    .way = in_place,
                    .needs_root = true,
                    .on_a_given_file_system = true});
    return rows;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = make_rows();
    return table;
}

struct Case {
    std::size_t row;
    Actor actor;
};

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (std::size_t row = 0; row < rows().size(); ++row) {
        if (rows()[row].on_a_given_file_system && !scene_root_given()) {
            continue;
        }
        cases.push_back({row, Actor::root});
        cases.push_back({row, Actor::nobody});
    }
    return cases;
}

void PrintTo(const Case& test, std::ostream* out) {
    *out << rows()[test.row].name << (test.actor == Actor::root ? " as root" : " as nobody");
}

class OutputTable : public ::testing::TestWithParam<Case> {};

TEST_P(OutputTable, GivesWhatWbGives) { run_row(rows()[GetParam().row], GetParam().actor); }

INSTANTIATE_TEST_SUITE_P(Output, OutputTable, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& test) {
                             return rows()[test.param.row].name +
                                    (test.param.actor == Actor::root ? "_AsRoot" : "_AsNobody");
                         });

} // namespace
} // namespace orvantis::testing
