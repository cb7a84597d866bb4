/*
 * Checks which data folders and key files are accepted on POSIX, and the exact reason given when
 * one is refused. The first two tests cover creation and an existing folder that others may read.
 * The third starts each case from a folder and key that pass, spoils one property, and compares
 * the whole refusal text. Its cases change owners and expect uid 0 in the messages, so it runs
 * only as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "file_security.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using test::TempDir;

constexpr uid_t NOBODY = 65534;

// lstat looks at the entry itself, so a link is not followed. The mask drops the file type bits
// and leaves the permissions with setuid, setgid and sticky.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// An accepted target yields a text that no expected refusal equals, so a missing refusal fails the
// comparison.
std::string refusal_of(auto&& check) {
    try {
        check();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(FileSecurityPosix, CreatesTheDataDirectoryOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    const auto folder = dir / "programdata" / "deeper" / "VORN";
    // A umask of 0 strips nothing, so the modes below are those secure_data_directory sets itself.
    // The umask belongs to the whole process and is put back right after the call.
    const mode_t previous = ::umask(0);
    secure_data_directory(folder);
    ::umask(previous);
    EXPECT_EQ(mode_of(folder), 0700u);
    // Only the last folder is closed to others; parents created on the way stay readable and
    // searchable.
    EXPECT_EQ(mode_of(dir / "programdata"), 0755u);
    EXPECT_EQ(mode_of(dir / "programdata" / "deeper"), 0755u);
    EXPECT_NO_THROW(secure_data_directory(folder)) << "its own folder is accepted again";
    // An absent key is an ordinary answer, not a refusal.
    EXPECT_FALSE(private_file_present(folder / "key.bin"));
}

TEST(FileSecurityPosix, AcceptsAFolderOthersMayOnlyRead) {
    TempDir dir;
    std::filesystem::create_directory(dir / "VORN");
    ::chmod((dir / "VORN").c_str(), 0755);
    EXPECT_NO_THROW(secure_data_directory(dir / "VORN"));
    EXPECT_EQ(mode_of(dir / "VORN"), 0755u) << "an existing folder keeps its mode";
}

// What the service refuses to start with, and the line that says why.
TEST(FileSecurityPosix, RefusesLooseFoldersAndKeysWithTheReason) {
    struct Case {
        const char* name;
        // Receives a folder that has just been accepted, with its key inside, and breaks one thing
        // about it.
        std::function<void(const std::filesystem::path& folder)> spoil;
        bool key;  // the key is checked rather than the folder
        std::string reason;
    };
    const Case cases[] = {
        {"folder writable by all", [](const auto& f) { ::chmod(f.c_str(), 0777); }, false,
         "group or others may write it (mode 0777)"},
        {"folder writable by its group", [](const auto& f) { ::chmod(f.c_str(), 0770); }, false,
         "group or others may write it (mode 0770)"},
        {"folder of another account", [](const auto& f) { ASSERT_EQ(::chown(f.c_str(), NOBODY, NOBODY), 0); },
         false, "owned by uid 65534, not by this account (uid 0) or root"},
        {"folder is a link",
         [](const auto& f) {
             // The real folder keeps its owner and mode, so the link itself is the only ground for
             // refusal.
             std::filesystem::rename(f, f.parent_path() / "real");
             std::filesystem::create_directory_symlink(f.parent_path() / "real", f);
         },
         false, "a symbolic link"},
        {"key readable by others", [](const auto& f) { ::chmod((f / "key.bin").c_str(), 0644); },
         true, "group or others may read or write it (mode 0644)"},
        {"key writable by its group", [](const auto& f) { ::chmod((f / "key.bin").c_str(), 0620); },
         true, "group or others may read or write it (mode 0620)"},
        {"key of another account",
         [](const auto& f) { ASSERT_EQ(::chown((f / "key.bin").c_str(), NOBODY, NOBODY), 0); }, true,
         "owned by uid 65534, not by this account (uid 0) or root"},
        {"key is a link",
         [](const auto& f) {
             // The key moves out with mode 0600 intact; a check that followed the link would
             // accept it.
             std::filesystem::rename(f / "key.bin", f.parent_path() / "key.bin");
             std::filesystem::create_symlink(f.parent_path() / "key.bin", f / "key.bin");
         },
         true, "a symbolic link"},
        {"key is a folder",
         [](const auto& f) {
             std::filesystem::remove(f / "key.bin");
             // Under a umask of 022 this folder gets mode 0755, which is also too open for a key,
             // yet the expected reason names the type.
             std::filesystem::create_directory(f / "key.bin");
         },
         true, "not a plain file"},
    };
    if (::geteuid() != 0) GTEST_SKIP() << "handing files to another account needs root";
    for (const Case& c : cases) {
        TempDir dir;
        const auto folder = dir / "VORN";
        secure_data_directory(folder);
        // The temporary stream closes at the end of this statement, so the content is written
        // before the key is checked. The chmod after it is needed because a umask of 022 would
        // leave 0644, a mode refused for keys.
        std::ofstream(folder / "key.bin") << std::string(32, 'k');
        ::chmod((folder / "key.bin").c_str(), 0600);
        // Proves the starting state passes, so the later refusal comes from spoil alone.
        ASSERT_TRUE(private_file_present(folder / "key.bin")) << c.name;
        c.spoil(folder);
        const auto target = c.key ? folder / "key.bin" : folder;
        const std::string refusal = c.key ? refusal_of([&] { private_file_present(target); })
                                          : refusal_of([&] { secure_data_directory(target); });
        EXPECT_EQ(refusal, "refusing " + target.string() + ": " + c.reason) << c.name;
    }
}

}  // namespace
}  // namespace vorn
