#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "other_account.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
const Json AUDITED_QUERY = Json{{"op", "authorize"}, {"source", "HUMAN"}, {"action", "STOP"}};
const char* const BAD_REQUEST = "{\"ok\": false, \"error\": \"BAD_REQUEST\"}\n";

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Whether the account may create a file in the folder (a forked child that drops to it).
bool may_create_in(const std::filesystem::path& folder, uid_t account) {
    const std::string file = (folder / "planted").string();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(account) != 0 || ::setuid(account) != 0) ::_exit(2);
        ::_exit(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class DataDir : public ServiceTest {
  protected:
    ~DataDir() override {
        for (const auto& target : mounts_) ::umount2(target.c_str(), MNT_DETACH);
    }

    // The service program run until it ends by itself: its exit status and standard error.
    std::pair<int, std::string> run_until_it_ends() {
        const std::filesystem::path errors = programdata_.path() / "stderr";
        ServiceProcess service(programdata_.path(), environment(), errors);
        if (!wait_for([&] { return service.exit_status().has_value(); }, 20s)) {
            return {-1, "still running after 20 s"};
        }
        return {*service.exit_status(), slurp(errors)};
    }

    // /dev/zero in place of the file, in this test's own mount namespace: a file that never ends.
    void make_endless(const std::filesystem::path& file) {
        if (!std::filesystem::exists(file)) write_file(file, "", 0644);
        ASSERT_EQ(::mount("/dev/zero", file.c_str(), nullptr, MS_BIND, nullptr), 0) << file;
        mounts_.push_back(file);
    }

    std::vector<std::filesystem::path> mounts_;
};

// The service never creates a mode the umask chose, and the folder it makes is closed to others.
TEST_F(DataDir, FirstStartUnderUmaskZeroCreatesOwnerOnlyFiles) {
    std::filesystem::remove_all(data());
    const mode_t previous = ::umask(0);
    start();
    ::umask(previous);
    EXPECT_EQ(mode_of(data()), 0700u);
    EXPECT_EQ(mode_of(data() / "key.bin"), 0600u);
    EXPECT_EQ(mode_of(data() / "state.json"), 0644u);
    EXPECT_EQ(mode_of(data() / "ai_catalog.json"), 0644u);
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(data() / "audit.jsonl"); }));
    EXPECT_EQ(mode_of(data() / "audit.jsonl"), 0644u);
    EXPECT_FALSE(may_create_in(data(), NOBODY));
}

struct Loose {
    const char* name;
    void (*spoil)(const std::filesystem::path& data);
    std::string (*reason)(const std::filesystem::path& data);
    friend void PrintTo(const Loose& row, std::ostream* out) { *out << row.name; }
};

class DataDirRefusal : public DataDir, public testing::WithParamInterface<Loose> {};

// As ssh refuses a key with loose modes: one line that says what is wrong, and nothing done.
TEST_P(DataDirRefusal, ServiceRefusesToStartWithOneLine) {
    write_file(data() / "key.bin", std::string(32, 'k'), 0600);
    GetParam().spoil(data());
    const auto [status, errors] = run_until_it_ends();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors, "vorn-service: refusing " + GetParam().reason(data()) + "\n");
    EXPECT_FALSE(std::filesystem::exists(data() / "state.json"));
    EXPECT_FALSE(std::filesystem::exists(data() / "audit.jsonl"));
    EXPECT_EQ(slurp(data() / "key.bin"), std::string(32, 'k'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirRefusal,
    testing::Values(
        Loose{"folder_writable_by_all", [](const auto& d) { ::chmod(d.c_str(), 0777); },
              [](const auto& d) { return d.string() + ": group or others may write it (mode 0777)"; }},
        Loose{"folder_and_key_planted_by_another_account", [](const auto& d) { give_to(d, NOBODY); },
              [](const auto& d) {
                  return d.string() + ": owned by uid 65534, not by this account (uid 0) or root";
              }},
        Loose{"key_readable_by_others", [](const auto& d) { ::chmod((d / "key.bin").c_str(), 0644); },
              [](const auto& d) {
                  return (d / "key.bin").string() + ": group or others may read or write it (mode 0644)";
              }},
        Loose{"key_is_a_link",
              [](const auto& d) {
                  std::filesystem::rename(d / "key.bin", d.parent_path() / "key.bin");
                  std::filesystem::create_symlink(d.parent_path() / "key.bin", d / "key.bin");
              },
              [](const auto& d) { return (d / "key.bin").string() + ": a symbolic link"; }}),
    [](const auto& row) { return std::string(row.param.name); });

// A link in the data directory sends no write of the service (root) to another file.
TEST_F(DataDir, AuditTrailLinkedElsewhereIsNeverWritten) {
    const auto elsewhere = programdata_.path() / "system-file";
    write_file(elsewhere, "root's own\n", 0644);
    std::filesystem::create_symlink(elsewhere, data() / "audit.jsonl");
    write_state(ENABLED_STATE);
    start();
    EXPECT_EQ(exchange(to_line(AUDITED_QUERY) + "\n"), BAD_REQUEST);
    EXPECT_EQ(slurp(elsewhere), "root's own\n");
}

TEST_F(DataDir, StateLinkedElsewhereIsNotBelievedAndNotWritten) {
    const auto elsewhere = programdata_.path() / "planted-state.json";
    write_file(elsewhere, ENABLED_STATE, 0644);
    std::filesystem::create_symlink(elsewhere, data() / "state.json");
    start();
    const Json status = request(Json{{"op", "status"}});
    EXPECT_EQ(status["mode"], "BLOCKED");
    EXPECT_EQ(status["reason"], "FAIL_CLOSED");
    EXPECT_EQ(slurp(elsewhere), ENABLED_STATE);
    EXPECT_FALSE(std::filesystem::is_symlink(data() / "state.json"));
}

// A key of any other length than 32 bytes is damaged: nothing is sealed with it, and an audited
// request fails as a failed audit write does.
TEST_F(DataDir, EmptyKeySealsNothing) {
    write_file(data() / "key.bin", "", 0600);
    write_state(ENABLED_STATE);
    start();
    EXPECT_EQ(exchange(to_line(AUDITED_QUERY) + "\n"), BAD_REQUEST);
    EXPECT_EQ(slurp(data() / "audit.jsonl"), "");
    EXPECT_EQ(slurp(data() / "key.bin"), "") << "an existing key is never replaced";
}

TEST_F(DataDir, EndlessKeyFailsTheRequestAndTheServiceGoesOn) {
    if (!isolate_process()) GTEST_SKIP() << "needs a private mount namespace";
    write_state(ENABLED_STATE);
    start();
    make_endless(data() / "key.bin");
    // The key read before is used until it is checked again, at most a second later.
    EXPECT_TRUE(wait_for([&] { return exchange(to_line(AUDITED_QUERY) + "\n") == BAD_REQUEST; }, 5s));
    EXPECT_EQ(exchange(to_line(AUDITED_QUERY) + "\n"), BAD_REQUEST);
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "ENABLED");
}

// An endless data file is read only up to its bound and then handled as a damaged file: the
// catalogue's defaults, no enterprise entries, or a block that reports its unreadable endpoint
// catalogue. Either way the service answers and stays BLOCKED.
class EndlessFile : public DataDir, public testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(EndlessFile, BlockStillAnswersAndTheServiceGoesOn) {
    if (!isolate_process()) GTEST_SKIP() << "needs a private mount namespace";
    const auto [name, block_ok] = GetParam();
    write_state(ENABLED_STATE);
    make_endless(data() / name);
    start();
    const std::string reply = exchange("{\"op\": \"block\"}\n");
    if (block_ok) {
        EXPECT_EQ(parse_json(reply).value_or(Json())["ok"], true) << reply;
    } else {
        EXPECT_EQ(reply, BAD_REQUEST);
    }
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");
}

INSTANTIATE_TEST_SUITE_P(Files, EndlessFile,
                         testing::Values(std::pair{"ai_catalog.json", true},
                                         std::pair{"enterprise_ai.json", true},
                                         std::pair{"ai_endpoints.json", false}),
                         [](const auto& row) {
                             std::string name = row.param.first;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// An endless state file is damaged, so the service fails closed; the BLOCKED record cannot
// replace the mount and holds in memory.
TEST_F(DataDir, EndlessStateFailsClosed) {
    if (!isolate_process()) GTEST_SKIP() << "needs a private mount namespace";
    make_endless(data() / "state.json");
    start();
    const Json status = request(Json{{"op", "status"}});
    EXPECT_EQ(status["mode"], "BLOCKED");
    EXPECT_EQ(status["reason"], "FAIL_CLOSED");
}

}  // namespace
}  // namespace vorn::test
