#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "file_ops.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using test::TempDir;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string content_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Modes are exact whatever the umask: none lets others write, none takes the owner's rights.
TEST(FileOpsPosix, CreatedFilesHaveExactModesWhateverTheUmask) {
    for (const mode_t umask : {0000, 0077, 0777}) {
        TempDir dir;
        const mode_t previous = ::umask(umask);
        create_private_file(dir / "key.bin", "k");
        replace_file_atomically(dir / "state.json", "s");
        append_to_file(dir / "audit.jsonl", "a\r\n");
        ::umask(previous);
        EXPECT_EQ(mode_of(dir / "key.bin"), 0600u) << "umask " << umask;
        EXPECT_EQ(mode_of(dir / "state.json"), 0644u) << "umask " << umask;
        EXPECT_EQ(mode_of(dir / "audit.jsonl"), 0644u) << "umask " << umask;
    }
}

// A link planted at a data file's name never redirects a read or a write: reading and
// appending fail, a replacement replaces the link itself, and a private file is not created.
TEST(FileOpsPosix, NeverFollowsALinkAtTheName) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> operation;
        bool succeeds;
    };
    const Case cases[] = {
        {"read", [](const auto& path) { read_file(path); }, false},
        {"append", [](const auto& path) { append_to_file(path, "planted\r\n"); }, false},
        {"create private", [](const auto& path) { create_private_file(path, "key"); }, false},
        {"replace", [](const auto& path) { replace_file_atomically(path, "new"); }, true},
        {"replace unflushed", [](const auto& path) { replace_file_atomically(path, "new", Flush::to_system); }, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto outside = dir / "outside";
        std::ofstream(outside) << "kept";
        std::filesystem::create_directory(dir / "VORN");
        const auto link = dir / "VORN" / "file";
        std::filesystem::create_symlink(outside, link);
        if (c.succeeds) {
            EXPECT_NO_THROW(c.operation(link)) << c.name;
            EXPECT_FALSE(std::filesystem::is_symlink(link)) << c.name;
            EXPECT_EQ(content_of(link), "new") << c.name;
        } else {
            EXPECT_THROW(c.operation(link), std::runtime_error) << c.name;
        }
        EXPECT_EQ(content_of(outside), "kept") << c.name;
    }
}

TEST(FileOpsPosix, AnEndlessFileIsReadOnlyUpToItsLimit) {
    EXPECT_THROW(read_file("/dev/zero"), std::runtime_error);
    EXPECT_THROW(read_file("/dev/zero", 32), std::runtime_error);
}

// A write that fails part-way (here: the file-size limit) leaves the old content in place and
// no temporary file behind; likewise a private file is not left half-written.
TEST(FileOpsPosix, FailingWriteKeepsTheOldContent) {
    TempDir dir;
    const auto file = dir / "state.json";
    replace_file_atomically(file, "old");
    const auto trail = dir / "audit.jsonl";
    append_to_file(trail, "whole line\r\n");

    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(1000, 'n');
    EXPECT_THROW(replace_file_atomically(file, big), std::runtime_error);
    EXPECT_THROW(create_private_file(dir / "key.bin", big), std::runtime_error);
    // Only part of the line fits: none of it may stay, or the next line would continue it.
    EXPECT_THROW(append_to_file(trail, "a line that does not fit\r\n"), std::runtime_error);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(read_file(trail), "whole line\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "key.bin"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2);
}

// A process killed in the middle of writing a key (here by SIGXFSZ, half-way through the 32
// bytes) leaves no key at all, never a short one that would then be used.
TEST(FileOpsPosix, KilledWhileWritingAKeyLeavesNoKey) {
    TempDir dir;
    const auto key = dir / "key.bin";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        struct rlimit small {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        try {
            create_private_file(key, std::string(32, 'k'));
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the write was not cut off";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(key)));
}

}  // namespace
}  // namespace vorn
