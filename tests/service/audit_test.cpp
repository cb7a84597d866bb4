/*
 * Checks the audit trail both through AuditTrail in a temporary folder and through the running
 * service. An append seals a line into audit.jsonl and tells its sender; the system log follows
 * later, and a group's head is replaced after its senders are told, so tests poll for these with
 * wait_for. Seals are judged by recompute_mac, which works from the line's text and the key file
 * alone. The tests that capture the service's system log first isolate the process and skip
 * themselves where that fails.
 */
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "audit.h"
#include "harness.h"
#include "isolation.h"
#include "service_fixture.h"
#include "system_log.h"

namespace vorn::test {
namespace {

// An independent reading of a trail line: nlohmann's sorted map and compact ASCII dump, with
// the blanks after separators put back, keyed with OpenSSL directly.
std::string recompute_mac(const std::string& line, const std::string& key) {
    // Parsing into the sorted map makes the result independent of the member order in the file, so
    // the line can be written in one order and sealed in another.
    nlohmann::json record = nlohmann::json::parse(line);
    record.erase("mac");
    const std::string compact = record.dump(-1, ' ', true);
    std::string input;
    // Blanks go only after separators outside strings: {"a":"x,y","b":1} becomes {"a": "x,y", "b":
    // 1}, with the comma in the text left alone.
    bool in_string = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        input += c;
        if (in_string) {
            // The character after a backslash is copied unseen, so an escaped quote does not end
            // the string and an escaped backslash does not hide the quote behind it.
            if (c == '\\') input += compact[++i];
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == ':') {
            input += ' ';
        }
    }
    unsigned char digest[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    // The high half of each byte comes first, so the byte 0x4f gives "4f".
    for (unsigned int i = 0; i < length; ++i) hex += {HEX[digest[i] >> 4], HEX[digest[i] & 0xF]};
    return hex;
}

// Splits at CR LF and drops both characters. A rest without an ending is not returned but fails
// the check below; empty text gives no lines and passes it.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
    return lines;
}

class Audit : public testing::Test {
protected:
    void SetUp() override { trail_.ensure_key(); }
    std::string key() const { return slurp(dir_.path() / "key.bin"); }
    std::vector<std::string> lines() const { return lines_of(slurp(dir_.path() / "audit.jsonl")); }

    // The order of these two matters: the trail is built from the folder's path, and being
    // declared last it is destroyed first, while the folder is still there.
    TempDir dir_;
    AuditTrail trail_{dir_.path()};
};

TEST(AuditTimestamp, HasSixFractionDigitsExceptOnAWholeSecond) {
    using namespace std::chrono;
    const sys_days day = year{2025} / March / 7;
    EXPECT_EQ(AuditTrail::timestamp(day + 14h + 5min + 9s + 4211us), "2025-03-07T14:05:09.004211+00:00");
    EXPECT_EQ(AuditTrail::timestamp(day + 14h + 5min + 9s), "2025-03-07T14:05:09+00:00");
    // The extra 800 ns are cut off, not rounded; rounding up would carry the time into the next
    // day.
    EXPECT_EQ(AuditTrail::timestamp(day + 23h + 59min + 59s + 999999us + 800ns), "2025-03-07T23:59:59.999999+00:00");
}

TEST_F(Audit, KeyIsCreatedOnceAndOwnerOnly) {
    const std::string first = key();
    EXPECT_EQ(first.size(), 32u);
    // A second call must leave the key as it is, or the lines sealed before it would no longer
    // verify.
    trail_.ensure_key();
    EXPECT_EQ(key(), first);
    struct stat info {};
    ASSERT_EQ(::stat((dir_.path() / "key.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(Audit, LinesVerifyIndependentlyAndAnyChangedCharacterBreaksThem) {
    trail_.append("BLOCK", Json{{"app_firewall_ok", true}, {"errors", Json::array({Json{{"path", "C:\\x"}, {"error", "Zugriff verweigert \xE2\x80\x94 \xC3\xBC"}}})}});
    const auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    const std::string& line = written[0];
    EXPECT_NE(line.find(R"("event": "BLOCK", "detail": {"app_firewall_ok": true, "errors")"), std::string::npos)
        << "written in member order, not sorted";
    EXPECT_NE(line.find(R"(\u2014 \u00fc)"), std::string::npos) << "non-ASCII is escaped";
    const Json record = Json::parse(line);
    EXPECT_EQ(record["mac"], recompute_mac(line, key()));
    const std::size_t mac_at = line.find("\"mac\"");
    // Every character before the mac member is replaced in turn by x, or by y where it already is
    // x, so each round really changes the line. The mac itself stays as written.
    for (std::size_t i = 0; i < mac_at; ++i) {
        std::string changed = line;
        changed[i] = changed[i] == 'x' ? 'y' : 'x';
        const auto damaged = nlohmann::json::parse(changed, nullptr, false);
        // A change that breaks the JSON or loses the mac leaves nothing to verify, so only lines
        // that still parse are sealed again and compared.
        if (damaged.is_discarded() || !damaged.is_object() || !damaged.contains("mac")) continue;
        EXPECT_NE(recompute_mac(changed, key()), record["mac"].get<std::string>()) << "position " << i;
    }
}

TEST_F(Audit, ConcurrentAppendsGiveOnlyWholeLines) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 16; ++t) {
        writers.emplace_back([&, t] {
            // Each thread writes its own letter at its own length, from 200 to 215, so pieces of
            // two lines run together would show up in the parse, the mac or the count.
            for (int i = 0; i < 100; ++i) trail_.append("ALLOW", Json{{"a", std::string(200 + t, 'a' + t)}});
        });
    }
    for (auto& writer : writers) writer.join();
    const auto written = lines();
    ASSERT_EQ(written.size(), 1600u);
    for (const auto& line : written) {
        EXPECT_EQ(Json::parse(line)["mac"], recompute_mac(line, key()));
    }
    TrailFold fold;
    // The fold works out the head from the bytes of the file, which is then compared with the one
    // the trail stored in audit.head.
    fold.feed(slurp(dir_.path() / "audit.jsonl"));
    const auto head = read_head(slurp(dir_.path() / "audit.head"), key());
    // The message is evaluated only when the check fails, which is when the variant holds the
    // error text; on success std::get of the string would throw.
    ASSERT_TRUE(std::holds_alternative<AuditHead>(head)) << std::get<std::string>(head);
    EXPECT_EQ(std::get<AuditHead>(head), fold.head()) << "the last head seals the whole trail";
}

// Records handed over while the writer is held in the callback of an earlier one are written
// as one group: each one sealed, in the order handed over, in the head, and told only once it
// is in the file.
TEST_F(Audit, AGroupIsSealedChainedAndInTheHeadBeforeItsSendersAreTold) {
    std::promise<void> writer_held;
    std::promise<void> let_go;
    // This callback keeps the writer busy until let_go is set. The test waits for writer_held
    // first, so the records that follow pile up behind it rather than being written one by one.
    trail_.append_then("ALLOW", Json{{"a", "first"}}, [&](std::exception_ptr) {
        writer_held.set_value();
        let_go.get_future().wait();
    });
    writer_held.get_future().wait();

    constexpr int GROUP = 40;
    std::mutex mutex;
    std::vector<std::exception_ptr> failures(GROUP);
    std::vector<bool> in_file_when_told(GROUP);
    int told = 0;
    std::condition_variable all_told;
    for (int i = 0; i < GROUP; ++i) {
        const std::string action = "group " + std::to_string(i);
        // The callback runs after this loop round is over, so the index and action are captured by
        // value; the shared results are captured by reference and outlive the wait below.
        trail_.append_then("ALLOW", Json{{"a", action}}, [&, i, action](std::exception_ptr failure) {
            const bool in_file = slurp(dir_.path() / "audit.jsonl").find("\"" + action + "\"") != std::string::npos;
            // The file is read before the lock is taken. The lock is needed for the flags as well
            // as the count, since vector<bool> packs neighbouring elements into the same byte.
            std::lock_guard lock(mutex);
            failures[i] = failure;
            in_file_when_told[i] = in_file;
            if (++told == GROUP) all_told.notify_one();
        });
    }
    let_go.set_value();
    {
        std::unique_lock lock(mutex);
        // Once all 40 callbacks have reported, nothing writes the results any more, so the checks
        // below read them without the lock.
        ASSERT_TRUE(all_told.wait_for(lock, 10s, [&] { return told == GROUP; }));
    }

    const auto written = lines();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(GROUP + 1));
    for (int i = 0; i < GROUP; ++i) {
        EXPECT_FALSE(failures[i]) << i;
        EXPECT_TRUE(in_file_when_told[i]) << i;
    }
    // Times are compared as text. That holds even for a whole second, which has no fraction:
    // "09+00:00" sorts before "09.004211+00:00" because the plus sign comes before the point. The
    // empty start value sorts before both.
    std::string previous_ts;
    for (std::size_t n = 0; n < written.size(); ++n) {
        const Json record = Json::parse(written[n]);
        EXPECT_EQ(record["mac"], recompute_mac(written[n], key())) << n;
        EXPECT_EQ(record["detail"]["a"], n == 0 ? "first" : "group " + std::to_string(n - 1)) << "in the order handed over";
        EXPECT_GE(record["ts"].get<std::string>(), previous_ts) << n;
        previous_ts = record["ts"];
    }
    // The head is replaced for the group right after its senders are told.
    TrailFold fold;
    fold.feed(slurp(dir_.path() / "audit.jsonl"));
    EXPECT_TRUE(wait_for([&] {
        const auto head = read_head(slurp(dir_.path() / "audit.head"), key());
        return std::holds_alternative<AuditHead>(head) && std::get<AuditHead>(head) == fold.head();
    })) << "the head seals the group";
}

// The key is read once and then checked at most once a period: a key removed while running
// fails every record from a period later on, and a sender hears of it.
TEST_F(Audit, AKeyRemovedWhileRunningFailsEveryRecordAfterItsNextCheck) {
    trail_.append("ALLOW", Json{{"a", "STOP"}});
    std::filesystem::remove(dir_.path() / "key.bin");
    // Each call that does not fail adds a record to the trail, so the polling itself lengthens the
    // file.
    const auto fails = [&] {
        try {
            trail_.append("ALLOW", Json{{"a", "STOP"}});
            return false;
        } catch (const std::exception&) {
            return true;
        }
    };
    EXPECT_TRUE(wait_for(fails, AUDIT_KEY_RECHECK_PERIOD + 2s));
    // Counted only after the first failure, since the polling before it may have written records
    // under the key still in memory.
    const std::size_t written = lines().size();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fails()) << i;
    EXPECT_EQ(lines().size(), written);
}

using LogCall = std::tuple<SystemLogLevel, std::uint32_t, std::string>;

// Records what is handed to the system log while it lives.
class SystemLogCalls {
public:
    // The observer points into this object, so the destructor takes it out again before the
    // members go away.
    SystemLogCalls() {
        set_system_log_observer([this](SystemLogLevel level, std::uint32_t id, const std::string& message) {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(level, id, message);
        });
    }
    ~SystemLogCalls() { set_system_log_observer({}); }
    // Returns a copy made under the lock, so a test can compare it while further messages arrive.
    std::vector<LogCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<LogCall> calls_;
};

TEST_F(Audit, EachRecordGoesToTheSystemLogWithTheIdOfItsEvent) {
    SystemLogCalls log;
    trail_.append("ALLOW", Json{{"a", "STOP"}});
    trail_.append("BLOCK", Json::object());
    trail_.append("NETWORK_ENFORCEMENT_ERROR", Json{{"error", "x"}});
    trail_.append("SOMETHING_NEW", Json::object());
    const auto written = lines();
    ASSERT_EQ(written.size(), 4u);
    // The log is written after the senders are told: a reply never waits for it.
    EXPECT_TRUE(wait_for([&] { return log.calls().size() == 4; }));
    // The message is the line as it stands in the trail, without its CR LF. An event without an id
    // of its own, here SOMETHING_NEW, goes out as information with id 99.
    EXPECT_EQ(log.calls(), (std::vector<LogCall>{{SystemLogLevel::information, 9, written[0]},
                                                 {SystemLogLevel::warning, 3, written[1]},
                                                 {SystemLogLevel::error, 12, written[2]},
                                                 {SystemLogLevel::information, 99, written[3]}}));
}

TEST_F(Audit, AHeadThatCannotBeReplacedFailsNoRecord) {
    // A directory under the head's name makes replacing it fail while the trail beside it can
    // still be written.
    std::filesystem::create_directory(dir_.path() / "audit.head");
    SystemLogCalls log;
    EXPECT_NO_THROW(trail_.append("ALLOW", Json{{"a", "STOP"}}));
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_TRUE(wait_for([&] { return log.calls().size() == 2; }));
    const auto calls = log.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The failed head is reported ahead of the record whose append ran into it, so two messages
    // come from one append.
    EXPECT_EQ(std::get<1>(calls[0]), AUDIT_HEAD_FAILED_EVENT_ID);
    EXPECT_TRUE(std::get<2>(calls[0]).starts_with("the audit head could not be updated: ")) << std::get<2>(calls[0]);
    EXPECT_EQ(std::get<2>(calls[1]), lines()[0]) << "the record itself still goes to the system log";
}

TEST_F(Audit, FailsLoudlyWhenTheKeyIsGone) {
    // Nothing has been appended yet, so no key is held in memory and the very first append fails,
    // without waiting for a later check of the key.
    std::filesystem::remove(dir_.path() / "key.bin");
    EXPECT_THROW(trail_.append("ALLOW", Json{{"a", "STOP"}}), std::exception);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "audit.jsonl"));
}

class AuditAcrossRestarts : public ServiceTest {};

TEST_F(AuditAcrossRestarts, DeletedKeyIsRecreatedAtStartAndSealsLaterRecords) {
    write_state("{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}");
    start();
    const Json query{{"op", "authorize"}, {"source", "HUMAN"}, {"action", "STOP"}};
    ASSERT_EQ(request(query)["allowed"], true);
    const std::string old_key = slurp(data() / "key.bin");
    std::filesystem::remove(data() / "key.bin");
    // The key read before seals until it is checked again, at most a second later; from then
    // on a record that cannot be sealed fails the request.
    EXPECT_TRUE(wait_for([&] { return request(query)["error"] == "BAD_REQUEST"; }, 5s));
    EXPECT_EQ(request(query)["error"], "BAD_REQUEST") << "and every one after it";
    restart();
    ASSERT_EQ(request(query)["allowed"], true);
    const std::string new_key = slurp(data() / "key.bin");
    EXPECT_NE(new_key, old_key);
    const auto written = lines_of(slurp(data() / "audit.jsonl"));
    ASSERT_GE(written.size(), 4u) << "a start record and an ALLOW under each key";
    // The restart adds exactly two records at the end, its SERVICE_START and one ALLOW. Counting
    // from the end finds them however many the polling wrote: with 7 lines, 0 to 4 carry the old
    // key and 5 and 6 the new one.
    const std::size_t restart_at = written.size() - 2;
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(Json::parse(written[i])["mac"], recompute_mac(written[i], i < restart_at ? old_key : new_key)) << i;
    }
    EXPECT_EQ(Json::parse(written[restart_at])["event"], "SERVICE_START");
    EXPECT_EQ(Json::parse(written[restart_at])["detail"]["audit_head"], "damaged")
        << "the head sealed under the old key cannot be taken up";
}

// One row of the table of starts. PrintTo lets a failing test show the row's name instead of its
// raw bytes.
struct StartCase {
    const char* name;
    std::optional<std::string> state;  // nothing: no state.json
    std::string first_record;          // detail of the first SERVICE_START
    friend void PrintTo(const StartCase& row, std::ostream* out) { *out << row.name; }
};

class StartRecord : public ServiceTest, public testing::WithParamInterface<StartCase> {};

// Every start is recorded first, before the port is open, and also reaches the system log; the
// next start finds the head the first one left.
TEST_P(StartRecord, SaysTheModeAndHowTheRecordAndTheHeadWereFound) {
    if (!isolate_process()) GTEST_SKIP() << "needs a private /dev/log";
    // The capture must be in place before the service starts, or the message of its first record
    // would be missed.
    const int log = capture_system_log();
    if (GetParam().state) write_state(*GetParam().state);
    start();
    const auto first = audit_records();
    ASSERT_FALSE(first.empty()) << "recorded before the port was listened on";
    EXPECT_EQ(first[0]["event"], "SERVICE_START");
    // Compared as text, so the order of the members counts as well as their values.
    EXPECT_EQ(to_line(first[0]["detail"]), GetParam().first_record);
    restart();
    // The port can answer for a moment before the new service is up (the killed one's socket may
    // outlive it briefly): wait for the second start's record rather than trust the port alone.
    ASSERT_TRUE(wait_for([&] { return audit_records("SERVICE_START").size() == 2; }));
    const auto starts = audit_records("SERVICE_START");
    // This holds for every row, also those that began with no state or a damaged one: the first
    // start must leave a state file that the next one can load.
    EXPECT_EQ(starts[1]["detail"]["record"], "loaded");
    EXPECT_EQ(starts[1]["detail"]["audit_head"], "loaded");

    // The system log is written after the file, outside its lock, and the background thread may
    // add records meanwhile: wait until both hold the same records, in any order.
    std::vector<std::string> lines;
    std::vector<std::string> logged;
    const bool same = wait_for([&] {
        // Messages read from the log are kept from round to round, while the trail is read again
        // from its beginning each time.
        for (auto& message : system_log_messages(log)) logged.push_back(std::move(message));
        std::istringstream trail(slurp(data() / "audit.jsonl"));
        lines.clear();
        // getline stops at the LF and leaves the CR, which is cut off here, as the logged message
        // has none.
        for (std::string line; std::getline(trail, line);) lines.push_back(line.substr(0, line.size() - 1));
        std::sort(lines.begin(), lines.end());
        std::sort(logged.begin(), logged.end());
        return logged == lines;
    });
    ::close(log);
    EXPECT_TRUE(same) << "every record and nothing else goes to the system log";
    EXPECT_EQ(logged, lines);
}

// Only a readable state with a mode is taken over. A missing file, broken JSON, an array or an
// object without mode each end in BLOCKED with FAIL_CLOSED, and only the record member tells
// missing from damaged. The head is missing in each row, as no earlier start has left one. The
// names become part of the test names, hence underscores instead of blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartRecord,
    testing::Values(
        StartCase{"missing", std::nullopt,
                  R"({"mode": "BLOCKED", "reason": "FAIL_CLOSED", "record": "missing", "audit_head": "missing"})"},
        StartCase{"damaged_not_json", "{\"mode\": ",
                  R"({"mode": "BLOCKED", "reason": "FAIL_CLOSED", "record": "damaged", "audit_head": "missing"})"},
        StartCase{"damaged_not_an_object", "[]",
                  R"({"mode": "BLOCKED", "reason": "FAIL_CLOSED", "record": "damaged", "audit_head": "missing"})"},
        StartCase{"loaded", "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}",
                  R"({"mode": "ENABLED", "reason": "HUMAN_RESET", "record": "loaded", "audit_head": "missing"})"},
        StartCase{"damaged_without_mode", "{\"other\": 1}",
                  R"({"mode": "BLOCKED", "reason": "FAIL_CLOSED", "record": "damaged", "audit_head": "missing"})"}),
    [](const auto& row) { return std::string(row.param.name); });

class StartRecordLost : public ServiceTest {};

TEST_F(StartRecordLost, TheServiceStillStartsAndEnforcesAndTellsStderrAndTheSystemLog) {
    if (!isolate_process()) GTEST_SKIP() << "needs a private /dev/log";
    const int log = capture_system_log();
    std::filesystem::create_directory(data() / "audit.jsonl");  // no record can be appended
    machine_.add_process("claude.exe", "C:\\Apps\\claude.exe");
    const auto errors = programdata_.path() / "stderr.txt";
    // The service is launched directly rather than through start(), so that its stderr goes to a
    // file the test can read.
    ServiceProcess service(programdata_.path(), environment(), errors);
    ASSERT_TRUE(service.wait_listening());
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");
    const auto rules = machine_.machine().rules;
    // The one process added above yields one rule with a program; rules without one are left out
    // of the count.
    EXPECT_EQ(std::count_if(rules.begin(), rules.end(), [](const auto& rule) { return rule.program.has_value(); }), 1)
        << "the program rule is made all the same";
    // Both places carry this text; stderr puts the program's name in front of it. What follows the
    // colon is the cause and is not compared.
    const std::string said = "audit record SERVICE_START could not be written, enforcement goes on: ";
    // The log's own thread writes the message a moment later.
    std::vector<std::string> logged;
    EXPECT_TRUE(wait_for([&] {
        for (auto& message : system_log_messages(log)) logged.push_back(std::move(message));
        return std::any_of(logged.begin(), logged.end(), [&](const auto& m) { return m.starts_with(said); });
    }));
    ::close(log);
    EXPECT_NE(slurp(errors).find("vorn-service: " + said), std::string::npos) << slurp(errors);
}

}  // namespace
}  // namespace vorn::test
