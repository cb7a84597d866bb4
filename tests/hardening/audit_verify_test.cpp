#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <vector>

#include "audit.h"
#include "harness.h"
#include "verifier.h"

namespace vorn::test {
namespace {

// Lines of a trail without their CR LF, and back.
std::vector<std::string> lines_of(const std::string& trail) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < trail.size();) {
        const std::size_t end = trail.find("\r\n", start);
        lines.push_back(trail.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string join(const std::vector<std::string>& lines) {
    std::string trail;
    for (const auto& line : lines) trail += line + "\r\n";
    return trail;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A trail of three records written by the service's own writer, one with a non-ASCII text and
// nested members out of order, so the verifier has to re-sort at every depth.
class AuditVerify : public testing::Test {
  protected:
    AuditVerify() {
        AuditTrail trail(dir_.path());
        trail.ensure_key();
        trail.append("RECOVERY", Json::object());
        trail.append("NETWORK_REFRESH_ERROR",
                     Json{{"errors",
                           {Json{{"stage", "ipv4"},
                                 {"error", "Zugriff verweigert \xE2\x80\x94 \xC3\xBC"}}}}});
        trail.append("DENY", Json{{"a", Json{{"z", 1}, {"b", {2.5, nullptr, true}}}}});
        original_ = slurp(trail_path());
    }
    std::filesystem::path trail_path() const { return dir_.path() / "audit.jsonl"; }
    std::filesystem::path key_path() const { return dir_.path() / "key.bin"; }
    Verdict verify_dir() const { return run_verifier(quoted(dir_.path().string())); }

    TempDir dir_;
    std::string original_;
};

TEST_F(AuditVerify, IntactTrailVerifiesFromTheDataDirectoryOrGivenPaths) {
    EXPECT_EQ(original_.find_first_of("\xE2\xC3"), std::string::npos) << "the trail is pure ASCII";
    const Verdict by_dir = verify_dir();
    EXPECT_EQ(by_dir.exit_code, 0);
    EXPECT_EQ(by_dir.out, "3 records, 0 failed\n");
    const Verdict by_paths =
        run_verifier(quoted(key_path().string()) + " " + quoted(trail_path().string()));
    EXPECT_EQ(by_paths.exit_code, 0);
    EXPECT_EQ(by_paths.out, "3 records, 0 failed\n");
    const auto programdata = dir_.path() / "pd";
    std::filesystem::create_directories(programdata / "VORN");
    std::filesystem::copy(key_path(), programdata / "VORN" / "key.bin");
    std::filesystem::copy(trail_path(), programdata / "VORN" / "audit.jsonl");
    EXPECT_EQ(run_verifier("", "PROGRAMDATA=" + quoted(programdata.string())).out,
              "3 records, 0 failed\n")
        << "without arguments the service's data directory is read";
}

struct Damage {
    const char* name;
    std::function<std::string(std::vector<std::string>)> damage;
    std::string report;
    friend void PrintTo(const Damage& row, std::ostream* out) { *out << row.name; }
};

class AuditDamage : public AuditVerify, public testing::WithParamInterface<Damage> {};

TEST_P(AuditDamage, NamesTheLineAndTheReason) {
    write(trail_path(), GetParam().damage(lines_of(original_)));
    const Verdict verdict = verify_dir();
    EXPECT_EQ(verdict.out, GetParam().report);
    EXPECT_EQ(verdict.exit_code, GetParam().report.ends_with(" 0 failed\n") ? 0 : 1);
}

// Replaces the first occurrence of `from` in line `index`.
std::function<std::string(std::vector<std::string>)> edit(std::size_t index, std::string from,
                                                          std::string to) {
    return [=](std::vector<std::string> lines) {
        lines[index].replace(lines[index].find(from), from.size(), to);
        return join(lines);
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditDamage,
    testing::Values(Damage{"ts_changed", edit(1, "+00:00", "+01:00"),
                           "line 2: MAC mismatch\n3 records, 1 failed\n"},
                    Damage{"event_changed", edit(0, "RECOVERY", "RECOVERx"),
                           "line 1: MAC mismatch\n3 records, 1 failed\n"},
                    Damage{"detail_changed", edit(2, "2.5", "2.50001"),
                           "line 3: MAC mismatch\n3 records, 1 failed\n"},
                    Damage{"escaped_text_changed", edit(1, "\\u00fc", "\\u00fd"),
                           "line 2: MAC mismatch\n3 records, 1 failed\n"},
                    Damage{"mac_changed", edit(0, "\"mac\": \"", "\"mac\": \"0"),
                           "line 1: bad member mac\n3 records, 1 failed\n"},
                    Damage{"members_reordered_still_verify",
                           [](std::vector<std::string> lines) {
                               const Json record = Json::parse(lines[2]);
                               const Json& a = record["detail"]["a"];
                               lines[2] =
                                   to_line(Json{{"mac", record["mac"]},
                                                {"detail", {{"a", {{"b", a["b"]}, {"z", a["z"]}}}}},
                                                {"event", record["event"]},
                                                {"ts", record["ts"]}});
                               return join(lines);
                           },
                           "3 records, 0 failed\n"},
                    Damage{"bad_json", edit(1, "}", ""), "line 2: bad JSON\n3 records, 1 failed\n"},
                    Damage{"not_an_object",
                           [](std::vector<std::string> lines) {
                               lines[0] = "[" + lines[0] + "]";
                               return join(lines);
                           },
                           "line 1: not a JSON object\n3 records, 1 failed\n"},
                    Damage{"mac_missing",
                           [](std::vector<std::string> lines) {
                               lines[1] = lines[1].substr(0, lines[1].find(", \"mac\"")) + "}";
                               return join(lines);
                           },
                           "line 2: missing member mac\n3 records, 1 failed\n"},
                    Damage{"member_added", edit(0, "{\"ts\"", "{\"who\": 1, \"ts\""),
                           "line 1: unexpected member who\n3 records, 1 failed\n"},
                    Damage{"line_feed_only",
                           [](std::vector<std::string> lines) {
                               return lines[0] + "\n" + lines[1] + "\r\n" + lines[2] + "\r\n";
                           },
                           "line 1: line end is not CR LF\n3 records, 1 failed\n"},
                    Damage{"partial_last_line",
                           [](std::vector<std::string> lines) {
                               const std::string cut = lines[2].substr(0, lines[2].size() / 2);
                               lines.pop_back();
                               return join(lines) + cut;
                           },
                           "line 3: partial last line\n3 records, 1 failed\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(AuditVerify, RecordsUnderAnotherKeyAllFail) {
    write(key_path(), std::string(32, 'k'));
    EXPECT_EQ(
        verify_dir().out,
        "line 1: MAC mismatch\nline 2: MAC mismatch\nline 3: MAC mismatch\n3 records, 3 failed\n");
}

TEST_F(AuditVerify, UnreadableFilesAreNotAVerdict) {
    std::filesystem::remove(key_path());
    const Verdict verdict = verify_dir();
    EXPECT_EQ(verdict.exit_code, 2);
    EXPECT_NE(verdict.out.find("key.bin"), std::string::npos) << verdict.out;
    EXPECT_EQ(run_verifier("a b c").exit_code, 2);
}

}  // namespace
}  // namespace vorn::test
