#include <openssl/hmac.h>
#include <sys/stat.h>

#include <thread>

#include "audit.h"
#include "harness.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

// An independent reading of a trail line: nlohmann's sorted map and compact ASCII dump, with
// the blanks after separators put back, keyed with OpenSSL directly.
std::string recompute_mac(const std::string& line, const std::string& key) {
    nlohmann::json record = nlohmann::json::parse(line);
    record.erase("mac");
    const std::string compact = record.dump(-1, ' ', true);
    std::string input;
    bool in_string = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        input += c;
        if (in_string) {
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
    for (unsigned int i = 0; i < length; ++i) hex += {HEX[digest[i] >> 4], HEX[digest[i] & 0xF]};
    return hex;
}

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

    TempDir dir_;
    AuditTrail trail_{dir_.path()};
};

TEST(AuditTimestamp, HasSixFractionDigitsExceptOnAWholeSecond) {
    using namespace std::chrono;
    const sys_days day = year{2025} / March / 7;
    EXPECT_EQ(AuditTrail::timestamp(day + 14h + 5min + 9s + 4211us), "2025-03-07T14:05:09.004211+00:00");
    EXPECT_EQ(AuditTrail::timestamp(day + 14h + 5min + 9s), "2025-03-07T14:05:09+00:00");
    EXPECT_EQ(AuditTrail::timestamp(day + 23h + 59min + 59s + 999999us + 800ns), "2025-03-07T23:59:59.999999+00:00");
}

TEST_F(Audit, KeyIsCreatedOnceAndOwnerOnly) {
    const std::string first = key();
    EXPECT_EQ(first.size(), 32u);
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
    for (std::size_t i = 0; i < mac_at; ++i) {
        std::string changed = line;
        changed[i] = changed[i] == 'x' ? 'y' : 'x';
        const auto damaged = nlohmann::json::parse(changed, nullptr, false);
        if (damaged.is_discarded() || !damaged.is_object() || !damaged.contains("mac")) continue;
        EXPECT_NE(recompute_mac(changed, key()), record["mac"].get<std::string>()) << "position " << i;
    }
}

TEST_F(Audit, ConcurrentAppendsGiveOnlyWholeLines) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 16; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) trail_.append("ALLOW", Json{{"a", std::string(200 + t, 'a' + t)}});
        });
    }
    for (auto& writer : writers) writer.join();
    const auto written = lines();
    ASSERT_EQ(written.size(), 1600u);
    for (const auto& line : written) {
        EXPECT_EQ(Json::parse(line)["mac"], recompute_mac(line, key()));
    }
}

TEST_F(Audit, FailsLoudlyWhenTheKeyIsGone) {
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
    EXPECT_EQ(request(query)["error"], "BAD_REQUEST") << "a record that cannot be sealed fails the request";
    restart();
    ASSERT_EQ(request(query)["allowed"], true);
    const std::string new_key = slurp(data() / "key.bin");
    EXPECT_NE(new_key, old_key);
    const auto written = lines_of(slurp(data() / "audit.jsonl"));
    ASSERT_EQ(written.size(), 4u) << "a start record and an ALLOW under each key";
    for (std::size_t i = 0; i < written.size(); ++i) {
        EXPECT_EQ(Json::parse(written[i])["mac"], recompute_mac(written[i], i < 2 ? old_key : new_key)) << i;
    }
    EXPECT_EQ(Json::parse(written[2])["detail"]["audit_head"], "damaged")
        << "the head sealed under the old key cannot be taken up";
}

}  // namespace
}  // namespace vorn::test
