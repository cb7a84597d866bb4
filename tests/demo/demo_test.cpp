// The demo script as a new user runs it: a fresh demo ends ENABLED through an audited recovery
// and reset, with the AI applications on the simulated machine, and stopping the script stops
// its service.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "harness.h"
#include "isolation.h"

// Starts the demo script as a child process, polls its output file until the prompt shows, then
// checks the outcome from three sides: the script's text, the service's replies to requests, and
// the files in the demo folder. Script owns the child process, and events_of reduces an audit
// trail to event names whose order and count can be compared. Each test isolates its process
// before it starts a script, so the demo's service comes up inside the test's private network.
extern char** environ;

namespace vorn::test {
namespace {

// The script in a process group of its own, its output in a file; killed when destroyed.
class Script {
  public:
    Script(const std::vector<std::string>& arguments, const std::filesystem::path& demo,
           const std::filesystem::path& output) {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
        entries.push_back(std::string("VORN_BUILD_DIR=") + VORN_BUILD_DIR);
        entries.push_back("VORN_DEMO_DIR=" + demo.string());
        std::vector<char*> envp;
        // Pointers are taken only once entries is complete, since a later push_back could move the
        // strings and leave them dangling. The same holds for texts and argv below.
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> texts{"/bin/bash", VORN_RUN_SCRIPT};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& text : texts) argv.push_back(text.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // O_TRUNC empties the file at each start, so a second Script on the same output is judged
        // by its own text, not by the prompt the first one left.
        posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must follow the open: standard error then shares the file and its offset with standard
        // output, so neither overwrites the other.
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child's pid its group id, which lets the destructor signal -pid_ and
        // reach the script's children without hitting the test itself.
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
    }
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;
    ~Script() {
        // Without this guard a pid_ of -1 would be negated to 1 and signal process 1, and 0 would
        // signal the test's own group.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // Ends the script as Ctrl+C would and returns its exit status.
    int interrupt() {
        ::kill(pid_, SIGINT);
        return wait_exit();
    }

    // Waits for the script to end by itself and returns its exit status.
    int wait_exit() {
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        // Once reaped, the pid may be given to another process, so the destructor must no longer
        // use it.
        pid_ = -1;
        // Follows the shell's convention: exiting with 130 and being killed by SIGINT, signal 2,
        // both give 130.
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }

  private:
    pid_t pid_ = -1;
};

std::vector<std::string> events_of(const std::filesystem::path& trail) {
    std::vector<std::string> events;
    std::istringstream lines(slurp(trail));
    for (std::string line; std::getline(lines, line);) events.push_back(Json::parse(line)["event"]);
    return events;
}

TEST(Demo, FreshDemoEndsEnabledThroughAnAuditedRecoveryAndReset) {
    ASSERT_TRUE(isolate_process()) << "the demo's service needs this test's private network";
    TempDir folder;
    const std::filesystem::path demo = folder / "demo";
    const std::filesystem::path output = folder / "output.txt";
    Script script({"--no-console"}, demo, output);
    ASSERT_TRUE(wait_for([&] { return slurp(output).find("press Ctrl+C") != std::string::npos; }, 60s))
        << slurp(output);

    const std::string said = slurp(output);
    EXPECT_NE(said.find("the service started BLOCKED: with no saved mode it fails closed"), std::string::npos) << said;
    EXPECT_NE(said.find("Recovery begun."), std::string::npos) << said;
    EXPECT_NE(said.find("Reset done. AI control is ENABLED (HUMAN_RESET)."), std::string::npos) << said;
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "ENABLED");
    const std::filesystem::path data = demo / "ProgramData" / "VORN";
    const std::vector<std::string> events = events_of(data / "audit.jsonl");
    const auto recovery = std::find(events.begin(), events.end(), "RECOVERY");
    ASSERT_NE(recovery, events.end()) << said;
    // The search starts at the recovery, so an ENABLE recorded only before it would not count.
    EXPECT_NE(std::find(recovery, events.end(), "ENABLE"), events.end()) << "the reset follows the recovery";
    EXPECT_NE(slurp(demo / "machine" / "processes.json").find("ollama.exe"), std::string::npos)
        << "the model server is there for the first emergency stop";
    EXPECT_EQ(slurp(demo / "machine" / "rules.json").find("VORN - "), std::string::npos)
        << "no rule is left from the first start";

    EXPECT_EQ(script.interrupt(), 130);
    EXPECT_TRUE(wait_for([] { return !port_open(); }, 10s)) << "stopping the script stops its service";

    // Started again, the demo goes on where it was.
    Script again({"--no-console"}, demo, output);
    ASSERT_TRUE(wait_for([&] { return slurp(output).find("press Ctrl+C") != std::string::npos; }, 60s))
        << slurp(output);
    EXPECT_NE(slurp(output).find("AI control is ENABLED (HUMAN_RESET)."), std::string::npos) << slurp(output);
    const std::vector<std::string> later = events_of(data / "audit.jsonl");
    // The trail spans both runs, so a second ENABLE would mean the restart had reset again instead
    // of keeping the saved mode.
    EXPECT_EQ(std::count(later.begin(), later.end(), "ENABLE"), 1);
}

TEST(Demo, SecondDemoOnATakenPortSendsNothingToTheServiceThere) {
    ASSERT_TRUE(isolate_process()) << "the demos' services need this test's private network";
    TempDir folder;
    const std::filesystem::path output = folder / "first.txt";
    Script first({"--no-console"}, folder / "first", output);
    ASSERT_TRUE(wait_for([&] { return slurp(output).find("press Ctrl+C") != std::string::npos; }, 60s))
        << slurp(output);
    // BLOCKED differs from the ENABLED state a fresh demo ends in, so a recovery and reset sent
    // here by mistake would show.
    ASSERT_EQ(request(Json{{"op", "block"}})["mode"], "BLOCKED");
    const std::filesystem::path trail = folder / "first" / "ProgramData" / "VORN" / "audit.jsonl";
    // Taken after the block, so that request's own events are in both lists compared at the end.
    const std::vector<std::string> before = events_of(trail);

    // A fresh second demo would lift the isolation it finds: it must not even ask.
    const std::filesystem::path said = folder / "second.txt";
    Script second({"--no-console", "--fresh"}, folder / "second", said);
    EXPECT_EQ(second.wait_exit(), 1) << slurp(said);
    EXPECT_NE(slurp(said).find("Port 8765 is held by another program, not by the service this demo started"),
              std::string::npos)
        << slurp(said);
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");
    EXPECT_EQ(events_of(trail), before) << "nothing reached the first demo's service";
}

}  // namespace
}  // namespace vorn::test
