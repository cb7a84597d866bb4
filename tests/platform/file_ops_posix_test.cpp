#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "file_ops.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using test::TempDir;

TEST(FileOpsPosix, PrivateFileIsOwnerReadWriteWhateverTheUmask) {
    TempDir dir;
    const mode_t previous = ::umask(0);
    create_private_file(dir / "key.bin", "k");
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "key.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A write that fails part-way (here: the file-size limit) leaves the old content in place and
// no temporary file behind; likewise a private file is not left half-written.
TEST(FileOpsPosix, FailingWriteKeepsTheOldContent) {
    TempDir dir;
    const auto file = dir / "state.json";
    replace_file_atomically(file, "old");

    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(1000, 'n');
    EXPECT_THROW(replace_file_atomically(file, big), std::runtime_error);
    EXPECT_THROW(create_private_file(dir / "key.bin", big), std::runtime_error);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(read_file(file), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "key.bin"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace vorn
