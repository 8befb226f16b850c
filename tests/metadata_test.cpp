// Giving a new file what an old one carries, on two real files.

#include "os/linux/metadata_linux.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"

namespace orvantis::output_system {
namespace {

using testing::TempDir;

// An access ACL granting user 65534 read and write, in the kernel's
// binary form: a header, then the user, named user, group, mask and other
// entries.
std::string acl_for_nobody() {
    std::string acl;
    const auto put = [&acl](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            acl += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    put(2, 4); // version
    const std::uint32_t undefined_id = 0xFFFFFFFF;
    const struct {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    } entries[] = {{0x01, 6, undefined_id},
                   {0x02, 6, 65534},
                   {0x04, 4, undefined_id},
                   {0x10, 6, undefined_id},
                   {0x20, 0, undefined_id}};
    for (const auto& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return acl;
}

std::string attribute(int descriptor, const char* name) {
    char value[256];
    const ssize_t size = fgetxattr(descriptor, name, value, sizeof value);
    return size < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(size));
}

struct Pair {
    TempDir dir;
    int old_file = -1;
    int new_file = -1;
    struct stat old {};
    struct stat made {};

    Pair() {
        old_file = open((dir.path() / "old").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        new_file = open((dir.path() / "new").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    }
    ~Pair() {
        close(old_file);
        close(new_file);
    }
    bool copy() {
        EXPECT_EQ(fstat(old_file, &old), 0);
        EXPECT_EQ(fstat(new_file, &made), 0);
        return copy_metadata(old, old_file, new_file, made);
    }
};

TEST(CopyMetadata, GivesOwnerModeAttributesAclAndFlags) {
    Pair files;
    ASSERT_GE(files.old_file, 0);
    ASSERT_GE(files.new_file, 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(fchown(files.old_file, 65534, 65534), 0);
    }
    ASSERT_EQ(fchmod(files.old_file, 0751), 0);
    ASSERT_EQ(fsetxattr(files.old_file, "user.origin", "kept", 4, 0), 0) << "user attributes";
    const std::string acl = acl_for_nobody();
    ASSERT_EQ(fsetxattr(files.old_file, "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    // One the directory might have given the new file, which the old lacks.
    ASSERT_EQ(fsetxattr(files.new_file, "user.stray", "x", 1, 0), 0);
    int flags = 0;
    const bool has_flags = ioctl(files.old_file, FS_IOC_GETFLAGS, &flags) == 0;
    if (has_flags) {
        flags |= FS_NODUMP_FL;
        ASSERT_EQ(ioctl(files.old_file, FS_IOC_SETFLAGS, &flags), 0);
    }

    ASSERT_TRUE(files.copy());

    struct stat made {};
    ASSERT_EQ(fstat(files.new_file, &made), 0);
    EXPECT_EQ(made.st_uid, root ? 65534U : geteuid());
    EXPECT_EQ(made.st_gid, files.old.st_gid);
    // The ACL's mask sets the group bits, as it does on the old file.
    EXPECT_EQ(made.st_mode & 07777, files.old.st_mode & 07777);
    EXPECT_EQ(files.made.st_mode, made.st_mode) << "the status handed back is the new one";
    EXPECT_EQ(attribute(files.new_file, "user.origin"), "kept");
    EXPECT_EQ(attribute(files.new_file, "system.posix_acl_access"), acl);
    EXPECT_EQ(attribute(files.new_file, "user.stray"), "(none)");
    if (has_flags) {
        int new_flags = 0;
        ASSERT_EQ(ioctl(files.new_file, FS_IOC_GETFLAGS, &new_flags), 0);
        EXPECT_NE(new_flags & FS_NODUMP_FL, 0);
    }
}

// Only root gives a file away: a user who is not root, given another
// user's file to copy, is refused. Root runs it as nobody.
TEST(CopyMetadata, FailsWhereTheOwnerCannotBeGiven) {
    Pair files;
    struct stat old {};
    ASSERT_EQ(fstat(files.old_file, &old), 0);
    struct stat made {};
    ASSERT_EQ(fstat(files.new_file, &made), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        old.st_uid = geteuid() + 1;
        _exit(copy_metadata(old, files.old_file, files.new_file, made) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: given anyway; 2: could not become nobody";
}

} // namespace
} // namespace orvantis::output_system
