/*
 * Exercises whole-file replacement, exclusive creation, appending and size-limited reading on real
 * files in temporary folders. Content written by one function is read back through read_file, so a
 * change there affects nearly every check. Expected failures are turned into text by message_of
 * and compared by prefix or in full, and names_in shows whether a replacement left anything extra
 * in the folder. The last test appends from several threads and then parses the joined result.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_ops.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using test::TempDir;

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Catches only std::runtime_error and what derives from it, filesystem errors included; another
// exception type escapes and fails the test. The fallback text matches none of the expected
// messages, so an operation that wrongly succeeds fails the comparison too.
std::string message_of(auto&& operation) {
    try {
        operation();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no failure)";
}

// The explicit length keeps the bytes after the embedded zero; built from the bare literal, the
// string would end after 15 bytes. The \r\n pairs and \xff show any newline translation or text
// decoding.
const std::string BINARY("line one\r\nzero \0 byte\xff\r\n", 25);

// Both ways of flushing: a file left to the system's cache is put in place differently.
constexpr Flush FLUSHES[] = {Flush::to_disk, Flush::to_system};

TEST(FileOps, ReplaceWritesExactBytesAndLeavesNoTemporaryFile) {
    for (const Flush flush : FLUSHES) {
        TempDir dir;
        const auto file = dir / "state.json";
        replace_file_atomically(file, "old", flush);
        replace_file_atomically(file, BINARY, flush);
        EXPECT_EQ(read_file(file), BINARY);
        replace_file_atomically(file, "", flush);
        EXPECT_EQ(read_file(file), "");
        // Comparing the whole listing works without sorting because exactly one entry may remain.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    }
}

TEST(FileOps, WorksInAFolderWithNonAsciiName) {
    TempDir dir;
    // A path built from a u8 literal is read as UTF-8, so the name does not depend on the system's
    // narrow encoding.
    const auto folder = dir / std::filesystem::path(u8"Donn\u00e9es \u2713 \u6570\u636e");
    std::filesystem::create_directory(folder);
    replace_file_atomically(folder / "a.json", "a");
    create_private_file(folder / "key.bin", "k");
    append_to_file(folder / "audit.jsonl", "x\r\n");
    EXPECT_EQ(read_file(folder / "a.json"), "a");
    EXPECT_EQ(read_file(folder / "key.bin"), "k");
    EXPECT_EQ(read_file(folder / "audit.jsonl"), "x\r\n");
}

TEST(FileOps, ReplaceOntoAFolderFailsAndLeavesItAlone) {
    for (const Flush flush : FLUSHES) {
        TempDir dir;
        const auto target = dir / "state.json";
        std::filesystem::create_directory(target);
        // The file inside shows whether the failed replacement emptied or swapped the folder.
        append_to_file(target / "inside", "kept");
        const std::string message = message_of([&] { replace_file_atomically(target, "new", flush); });
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test that leaves the system's own wording open.
        EXPECT_EQ(message.rfind("replace " + target.string() + ": ", 0), 0u) << message;
        EXPECT_EQ(read_file(target / "inside"), "kept");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
    }
}

TEST(FileOps, ErrorsNameOperationPathAndSystemText) {
    TempDir dir;
    const auto missing = dir / "no" / "such.json";
    for (const std::string& message :
         {message_of([&] { read_file(missing); }),
          message_of([&] { append_to_file(missing, "x"); }),
          message_of([&] { create_private_file(missing, "x"); })}) {
        EXPECT_EQ(message.rfind("open " + missing.string() + ": ", 0), 0u) << message;
        // The message must be longer than its prefix, so some system text has to follow the colon.
        EXPECT_GT(message.size(), ("open " + missing.string() + ": ").size()) << message;
    }
}

TEST(FileOps, CreatePrivateFileRefusesAnExistingFile) {
    TempDir dir;
    const auto key = dir / "key.bin";
    create_private_file(key, BINARY);
    EXPECT_EQ(read_file(key), BINARY);
    const std::string message = message_of([&] { create_private_file(key, "other"); });
    EXPECT_EQ(message.rfind("open " + key.string() + ": ", 0), 0u) << message;
    EXPECT_EQ(read_file(key), BINARY);
}

TEST(FileOps, ReadFailsPastItsLimitAndNamesIt) {
    TempDir dir;
    const auto file = dir / "ai_catalog.json";
    replace_file_atomically(file, std::string(100, 'x'));
    // The limit is inclusive: 100 bytes pass a limit of 100, while a limit of 99 fails.
    EXPECT_EQ(read_file(file, 100).size(), 100u);
    EXPECT_EQ(message_of([&] { read_file(file, 99); }),
              "read " + file.string() + ": more than 99 bytes");
    // One byte over is the smallest size that must fail when the caller gives no limit.
    replace_file_atomically(file, std::string(MAX_DATA_FILE_BYTES + 1, 'x'));
    EXPECT_EQ(message_of([&] { read_file(file); }),
              "read " + file.string() + ": more than " + std::to_string(MAX_DATA_FILE_BYTES) + " bytes");
}

TEST(FileOps, AppendCreatesTheFileAndAddsAtTheEnd) {
    TempDir dir;
    const auto trail = dir / "audit.jsonl";
    append_to_file(trail, "one\r\n");
    append_to_file(trail, "two\r\n");
    EXPECT_EQ(read_file(trail), "one\r\ntwo\r\n");
}

TEST(FileOps, AppendsFromManyThreadsGiveWholeLines) {
    TempDir dir;
    const auto trail = dir / "audit.jsonl";
    constexpr int THREADS = 8;
    constexpr int LINES = 300;
    // Lines of different lengths, up to a few kilobytes, so that a split write would show.
    const auto line_of = [](int thread, int n) {
        return std::to_string(thread) + " " + std::to_string(n) + " " +
               std::string(static_cast<std::size_t>((thread * 977 + n * 131) % 4000), 'a' + thread) +
               "\r\n";
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        writers.emplace_back([&, t] {
            for (int n = 0; n < LINES; ++n) append_to_file(trail, line_of(t, n));
        });
    }
    for (auto& writer : writers) writer.join();

    std::map<int, int> next;  // thread -> the line number expected next from it
    // 2400 lines of up to about 4 KB come to megabytes, so the read limit is lifted to keep it out
    // of this test.
    std::istringstream text(read_file(trail, std::numeric_limits<std::size_t>::max()));
    std::string line;
    int count = 0;
    while (std::getline(text, line)) {
        int thread = -1, n = -1;
        std::istringstream fields(line);
        fields >> thread >> n;
        ASSERT_TRUE(thread >= 0 && thread < THREADS) << "line " << count;
        // getline removes the \n but keeps the \r, so adding \n restores the full line.
        ASSERT_EQ(line + "\n", line_of(thread, n)) << "line " << count << " is not whole";
        // A missing map entry starts at 0, the first line number of each thread. Lines of
        // different threads may interleave freely.
        EXPECT_EQ(n, next[thread]++) << "lines of one thread out of order";
        ++count;
    }
    // The total catches lines lost at the end of a thread's sequence, which the order check cannot
    // notice.
    EXPECT_EQ(count, THREADS * LINES);
}

}  // namespace
}  // namespace vorn
