/*
 * Builds small audit trails with the service's own writer, damages the bytes on disk, runs the
 * verifier on them and compares its exit code and printed report with exact expected text. Each
 * fixture constructor writes a fresh trail, head and key into its own temporary directory, so a
 * test starts from a state that verifies. Damage goes through lines_of, join and write, which work
 * on raw bytes and know nothing of MACs, so the key and the head on disk stay as the writer left
 * them unless a test replaces them. The expectations use exit code 0 for a trail without findings,
 * 1 for findings and 2 when no verdict can be given.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "audit.h"
#include "audit_files.h"
#include "harness.h"
#include "verifier.h"

namespace vorn::test {
namespace {

// Lines of a trail without their CR LF, and back.
std::vector<std::string> lines_of(const std::string& trail) {
    // The input has to end in CR LF, as a trail from the writer does; a partial last line is only
    // ever made after splitting.
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < trail.size();) {
        // The search gives the offset of the CR, so the line leaves out both end bytes and the
        // next one starts two further on. "ab\r\ncd\r\n" gives end 2, start 4, end 6, start 8,
        // which is the size: two lines and no empty third one.
        const std::size_t end = trail.find("\r\n", start);
        lines.push_back(trail.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Puts CR LF after each line, the last included, so that join(lines_of(trail)) gives back the same
// bytes. No lines give an empty file, which the "emptied" row relies on.
std::string join(const std::vector<std::string>& lines) {
    std::string trail;
    for (const auto& line : lines) trail += line + "\r\n";
    return trail;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
    // Binary mode keeps CR LF and lone LF as given, which the line end rows depend on. The
    // temporary stream closes at the end of this statement, so the bytes are in the file before a
    // verifier runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The report without its "first:" and "last:" lines, which carry the time of the run.
std::string without_times(const std::string& out) {
    std::istringstream lines(out);
    std::string kept;
    // Only a prefix at the start of a line counts, so a finding that has "first" further along is
    // kept. getline takes the line feed off, and it is put back for an exact comparison.
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("first: ") && !line.starts_with("last: ")) kept += line + "\n";
    }
    return kept;
}

// The intact trail's summary, by event name in alphabetical order and not in trail order. Tests
// that add, drop or damage records spell out their own line.
constexpr const char* EVENTS = "events: DENY 1, NETWORK_REFRESH_ERROR 1, RECOVERY 1, SERVICE_START 1\n";

// A trail of four records written by the service's own writer, as a start leaves it: the start
// record, then one with a non-ASCII text and one with nested members out of order, so the
// verifier has to re-sort at every depth.
class AuditVerify : public testing::Test {
  protected:
    // Runs anew for each test and each parameter row, so no damage carries over from one to the
    // next.
    AuditVerify() {
        AuditTrail trail(dir_.path());
        trail.ensure_key();
        // open() is an argument, so it runs before append() writes anything: the start record
        // carries what was found before it existed.
        trail.append("SERVICE_START", Json{{"mode", "BLOCKED"}, {"reason", "FAIL_CLOSED"},
                                           {"record", "missing"}, {"audit_head", trail.open()}});
        trail.append("RECOVERY", Json::object());
        trail.append("NETWORK_REFRESH_ERROR",
                     Json{{"errors",
                           {Json{{"stage", "ipv4"},
                                 {"error", "Zugriff verweigert \xE2\x80\x94 \xC3\xBC"}}}}});
        // "z" comes before "b" on purpose, and the array mixes a fraction, a null and a boolean.
        trail.append("DENY", Json{{"a", Json{{"z", 1}, {"b", {2.5, nullptr, true}}}}});
        // Read while the writer is still alive, so the records have to be in the file as soon as
        // append() returns.
        original_ = slurp(trail_path());
    }
    std::filesystem::path trail_path() const { return dir_.path() / "audit.jsonl"; }
    std::filesystem::path head_path() const { return dir_.path() / "audit.head"; }
    std::filesystem::path key_path() const { return dir_.path() / "key.bin"; }
    // The options go straight in front of the quoted path, so they have to end in a space, as in
    // "--json ".
    Verdict verify_dir(const std::string& options = "") const {
        return run_verifier(options + quoted(dir_.path().string()));
    }

    TempDir dir_;
    std::string original_;
};

TEST_F(AuditVerify, IntactTrailVerifiesFromTheDataDirectoryOrGivenPaths) {
    EXPECT_EQ(original_.find_first_of("\xE2\xC3"), std::string::npos) << "the trail is pure ASCII";
    const std::string intact =
        std::string("4 records, 0 failed\ncomplete: the head seals all 4 records\n") + EVENTS;
    const Verdict by_dir = verify_dir();
    EXPECT_EQ(by_dir.exit_code, 0);
    EXPECT_EQ(without_times(by_dir.out), intact);
    // With two arguments the key comes first and the trail second. No head is named, yet the
    // report has to be the same.
    const Verdict by_paths =
        run_verifier(quoted(key_path().string()) + " " + quoted(trail_path().string()));
    EXPECT_EQ(by_paths.exit_code, 0);
    EXPECT_EQ(without_times(by_paths.out), intact) << "the head is read beside the trail";
    // A copy laid out as PROGRAMDATA/VORN, with all three files, since a copy without its head
    // would not give the intact report.
    const auto programdata = dir_.path() / "pd";
    std::filesystem::create_directories(programdata / "VORN");
    for (const char* file : {"key.bin", "audit.jsonl", "audit.head"}) {
        std::filesystem::copy(dir_.path() / file, programdata / "VORN" / file);
    }
    EXPECT_EQ(without_times(run_verifier("", "PROGRAMDATA=" + quoted(programdata.string())).out), intact)
        << "without arguments the service's data directory is read";
}

TEST_F(AuditVerify, SummarySaysTheFirstAndLastTimeAndJsonSaysTheSame) {
    const auto lines = lines_of(original_);
    const std::string first = Json::parse(lines.front())["ts"];
    const std::string last = Json::parse(lines.back())["ts"];
    const Verdict text = verify_dir();
    EXPECT_NE(text.out.find("\nfirst: " + first + "\nlast: " + last + "\n"), std::string::npos) << text.out;

    write(trail_path(), join({lines[0], lines[1] + "x", lines[2], lines[3]}));
    const Verdict json = verify_dir("--json ");
    EXPECT_EQ(json.exit_code, 1);
    // The whole line is compared as text, so the order of the members matters too. The chain
    // finding has a null line because it concerns the head and not one record.
    EXPECT_EQ(json.out,
              to_line(Json{{"ok", false}, {"records", 4}, {"failed", 1},
                           {"failures", {Json{{"line", 2}, {"reason", "bad JSON"}}}},
                           {"chain", {Json{{"line", nullptr}, {"reason", "the first 4 records are not the ones it seals"}}}},
                           {"complete", false}, {"notes", Json::array()},
                           {"events", {{"DENY", 1}, {"NETWORK_REFRESH_ERROR", 1}, {"SERVICE_START", 1}}},
                           {"first", first}, {"last", last}}) + "\n");
}

struct Damage {
    const char* name;
    // Takes the original lines and returns the bytes of the whole file, not lines, so that a row
    // can also damage a line end or cut the file in mid-line.
    std::function<std::string(std::vector<std::string>)> damage;
    std::string report;  // without the summary
    // GoogleTest prints a row through this function when a test fails; without it the message
    // would show the raw bytes of the struct.
    friend void PrintTo(const Damage& row, std::ostream* out) { *out << row.name; }
};

class AuditDamage : public AuditVerify, public testing::WithParamInterface<Damage> {};

// The report up to the record count: what failed and where.
std::string verdict_of(const std::string& out) {
    // Eight is the length of " failed\n", so the count line is kept whole and the notes, events
    // and times after it are cut off. Output without a count, such as an error message, comes back
    // uncut and shows up in the failed comparison.
    const std::size_t count = out.find(" failed\n");
    return count == std::string::npos ? out : out.substr(0, count + 8);
}

TEST_P(AuditDamage, NamesTheLineAndTheReason) {
    write(trail_path(), GetParam().damage(lines_of(original_)));
    const Verdict verdict = verify_dir();
    EXPECT_EQ(verdict_of(verdict.out), GetParam().report);
    EXPECT_EQ(verdict.exit_code, GetParam().report.find(':') == std::string::npos ? 0 : 1);
}

// Replaces the first occurrence of `from` in line `index`.
std::function<std::string(std::vector<std::string>)> edit(std::size_t index, std::string from,
                                                          std::string to) {
    // Captured by value, because the row outlives the call to edit().
    return [=](std::vector<std::string> lines) {
        // If `from` is not in the line, replace() throws std::out_of_range, so a row whose text no
        // longer fits the record format fails instead of testing an undamaged trail.
        lines[index].replace(lines[index].find(from), from.size(), to);
        return join(lines);
    };
}

// The trail made of the original lines in the order given (0-based).
std::function<std::string(std::vector<std::string>)> lines(std::vector<std::size_t> order) {
    return [=](std::vector<std::string> original) {
        std::vector<std::string> chosen;
        for (std::size_t index : order) chosen.push_back(original[index]);
        return join(chosen);
    };
}

// Two kinds of result show here. Where the record's mac member can still be read, as after a
// changed time or an added member, only that line is reported and the head still fits. Where the
// mac is lost or malformed, as with bad JSON or a missing mac, the head finding comes on top,
// because the sealed chain can no longer be followed through that record.
INSTANTIATE_TEST_SUITE_P(
    Lines, AuditDamage,
    testing::Values(Damage{"ts_changed", edit(2, "+00:00", "+01:00"),
                           "line 3: MAC mismatch\n4 records, 1 failed\n"},
                    Damage{"event_changed", edit(1, "RECOVERY", "RECOVERx"),
                           "line 2: MAC mismatch\n4 records, 1 failed\n"},
                    Damage{"detail_changed", edit(3, "2.5", "2.50001"),
                           "line 4: MAC mismatch\n4 records, 1 failed\n"},
                    Damage{"escaped_text_changed", edit(2, "\\u00fc", "\\u00fd"),
                           "line 3: MAC mismatch\n4 records, 1 failed\n"},
                    Damage{"mac_changed", edit(1, "\"mac\": \"", "\"mac\": \"0"),
                           "line 2: bad member mac\nhead: the first 4 records are not the ones it seals\n"
                           "4 records, 1 failed\n"},
                    Damage{"members_reordered_still_verify",
                           [](std::vector<std::string> lines) {
                               // Writes the last record again with the same values and the same
                               // mac but another order, both at the top level and inside "a". It
                               // has to verify, so the MAC may not depend on the order of members
                               // in the file.
                               const Json record = Json::parse(lines[3]);
                               const Json& a = record["detail"]["a"];
                               lines[3] =
                                   to_line(Json{{"mac", record["mac"]},
                                                {"detail", {{"a", {{"b", a["b"]}, {"z", a["z"]}}}}},
                                                {"event", record["event"]},
                                                {"ts", record["ts"]}});
                               return join(lines);
                           },
                           "4 records, 0 failed\n"},
                    Damage{"bad_json", edit(2, "}", ""),
                           "line 3: bad JSON\nhead: the first 4 records are not the ones it seals\n4 records, 1 failed\n"},
                    Damage{"not_an_object",
                           [](std::vector<std::string> lines) {
                               // Still valid JSON, which sets this row apart from "bad_json": the
                               // parser accepts the line and the check for an object refuses it.
                               lines[1] = "[" + lines[1] + "]";
                               return join(lines);
                           },
                           "line 2: not a JSON object\nhead: the first 4 records are not the ones it seals\n"
                           "4 records, 1 failed\n"},
                    Damage{"mac_missing",
                           [](std::vector<std::string> lines) {
                               // Cuts from the comma before the mac to the end and closes the
                               // object again, so the line stays valid JSON and only the member is
                               // gone.
                               lines[2] = lines[2].substr(0, lines[2].find(", \"mac\"")) + "}";
                               return join(lines);
                           },
                           "line 3: missing member mac\nhead: the first 4 records are not the ones it seals\n"
                           "4 records, 1 failed\n"},
                    Damage{"member_added", edit(1, "{\"ts\"", "{\"who\": 1, \"ts\""),
                           "line 2: unexpected member who\n4 records, 1 failed\n"},
                    // A reader that keeps the first of two members would take this DENY for an ALLOW.
                    Damage{"event_twice", edit(3, "{\"ts\"", "{\"event\": \"ALLOW\", \"ts\""),
                           "line 4: duplicate member event\n4 records, 1 failed\n"},
                    Damage{"detail_member_twice", edit(3, "{\"a\": ", "{\"a\": \"STOP\", \"a\": "),
                           "line 4: duplicate member a\n4 records, 1 failed\n"},
                    Damage{"line_feed_only",
                           [](std::vector<std::string> lines) {
                               // Put together by hand because join() would end the first line in
                               // CR LF as well. The record itself is whole, so the head has
                               // nothing to report.
                               return lines[0] + "\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n";
                           },
                           "line 1: line end is not CR LF\n4 records, 1 failed\n"},
                    Damage{"partial_last_line",
                           [](std::vector<std::string> lines) {
                               // Half of the fourth line with no line end, after three whole ones.
                               // The count line includes the fragment as a failed fourth record,
                               // while the head finding counts only the three whole records.
                               const std::string cut = lines[3].substr(0, lines[3].size() / 2);
                               lines.pop_back();
                               return join(lines) + cut;
                           },
                           "line 4: partial last line\nhead: seals 4 records, the trail holds 3: cut off after line 3\n"
                           "4 records, 1 failed\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// Records that each verify on their own but are not the trail the head seals.
INSTANTIATE_TEST_SUITE_P(
    Chain, AuditDamage,
    testing::Values(
        Damage{"first_deleted", lines({1, 2, 3}),
               "head: seals 4 records, the trail holds 3: 1 deleted before line 3\n3 records, 0 failed\n"},
        Damage{"middle_deleted", lines({0, 1, 3}),
               "head: seals 4 records, the trail holds 3: 1 deleted before line 3\n3 records, 0 failed\n"},
        Damage{"last_deleted", lines({0, 1, 2}),
               "head: seals 4 records, the trail holds 3: cut off after line 3\n3 records, 0 failed\n"},
        Damage{"emptied", lines({}), "head: seals 4 records, the trail holds 0: emptied\n0 records, 0 failed\n"},
        Damage{"two_swapped", lines({0, 2, 1, 3}),
               "head: the first 4 records are not the ones it seals\nline 3: earlier than the record before it\n"
               "4 records, 0 failed\n"},
        Damage{"last_two_swapped", lines({0, 1, 3, 2}),
               "head: the first 4 records are not the ones it seals: its last record is line 3\n"
               "line 4: earlier than the record before it\n4 records, 0 failed\n"},
        Damage{"replayed_inside", lines({0, 1, 2, 1, 3}),
               "head: the first 4 records are not the ones it seals: its last record is line 5\n"
               "line 4: replay of line 2\n5 records, 0 failed\n"},
        Damage{"replayed_at_the_end", lines({0, 1, 2, 3, 1}),
               "line 5: replay of line 2\n5 records, 0 failed\n"},
        Damage{"replaced_by_a_replay", lines({0, 1, 2, 1}),
               "head: the first 4 records are not the ones it seals\nline 4: replay of line 2\n4 records, 0 failed\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(AuditVerify, HeadMissingOrNotSealedUnderTheKeyFails) {
    const std::string sealed = slurp(head_path());
    std::filesystem::remove(head_path());
    EXPECT_EQ(verdict_of(verify_dir().out), "head: missing\n4 records, 0 failed\n")
        << "a trail with a start record was written with a head";
    // An object without the members of a head is reported as damaged, apart from a well-formed
    // head whose MAC does not fit.
    write(head_path(), "{}");
    EXPECT_EQ(verdict_of(verify_dir().out), "head: damaged\n4 records, 0 failed\n");
    std::string recounted = sealed;
    // Twelve is the length of "\"records\": 4". Only the digit changes, so the head stays
    // well-formed and its MAC has to cover the count.
    recounted.replace(recounted.find("\"records\": 4"), 12, "\"records\": 3");
    write(head_path(), recounted);
    const Verdict verdict = verify_dir();
    EXPECT_EQ(verdict_of(verdict.out), "head: MAC mismatch\n4 records, 0 failed\n");
    EXPECT_EQ(verdict.exit_code, 1);
}

// The service writes a record and then its head: a stop between the two leaves whole, valid
// records that the head does not seal yet, which is no tampering.
TEST_F(AuditVerify, AStopBetweenRecordAndHeadIsToldApartFromTampering) {
    // Putting the old head back after the append leaves the same files as a stop between the two
    // writes: five records and a head that seals four.
    const std::string head_before = slurp(head_path());
    AuditTrail(dir_.path()).append("ALLOW", Json{{"a", "STOP"}});
    write(head_path(), head_before);
    const Verdict verdict = verify_dir();
    EXPECT_EQ(verdict.exit_code, 0) << verdict.out;
    EXPECT_EQ(without_times(verdict.out),
              "5 records, 0 failed\n"
              "note: the last 1 records follow the head's last update (the service stopped between writing a "
              "record and its head): their completeness cannot be shown\n"
              "events: ALLOW 1, DENY 1, NETWORK_REFRESH_ERROR 1, RECOVERY 1, SERVICE_START 1\n");

    // Opening reports "behind" and not a damaged head. The four original records, the unsealed one
    // and the one appended next make the six that the head then seals.
    AuditTrail restarted(dir_.path());
    EXPECT_EQ(restarted.open(), "behind") << "the next start takes the record into the chain";
    restarted.append("ALLOW", Json{{"a", "START"}});
    EXPECT_NE(verify_dir().out.find("complete: the head seals all 6 records\n"), std::string::npos);
}

TEST_F(AuditVerify, TrailFromBeforeTheHeadVerifiesWithANote) {
    const auto lines = lines_of(original_);
    // Leaves out the start record at index 0. That is what separates this trail from the one in
    // the missing head test: without a start record a missing head is a note and exit code 0, with
    // one it is a finding.
    write(trail_path(), join({lines[1], lines[2]}));
    std::filesystem::remove(head_path());
    const Verdict old = verify_dir();
    EXPECT_EQ(old.exit_code, 0);
    EXPECT_EQ(without_times(old.out),
              "2 records, 0 failed\nnote: no head and no start record: the trail was written before the head "
              "existed, so its completeness cannot be shown\nevents: NETWORK_REFRESH_ERROR 1, RECOVERY 1\n");

    // The first start of a service that keeps a head takes the old records into its chain.
    AuditTrail upgraded(dir_.path());
    // open() runs before the append here too, so the two old records are in the chain before the
    // start record becomes the third.
    upgraded.append("SERVICE_START", Json{{"audit_head", upgraded.open()}});
    const Verdict after = verify_dir();
    EXPECT_EQ(after.exit_code, 0);
    EXPECT_EQ(without_times(after.out),
              "3 records, 0 failed\ncomplete: the head seals all 3 records\nnote: lines 1 to 2 were written "
              "before the head existed: their completeness cannot be shown\n"
              "events: NETWORK_REFRESH_ERROR 1, RECOVERY 1, SERVICE_START 1\n");
}

// A head removed or damaged while the service is stopped is built anew at the next start, from
// the trail as it then is; the start record keeps what the service found.
TEST_F(AuditVerify, AHeadLostBeforeALaterStartFailsAtThatStart) {
    // Kept in memory because each pass changes the head file, and the last one needs the head that
    // seals all four records.
    const std::string sealed = slurp(head_path());
    for (const auto& [head, found] : {std::pair<const char*, const char*>{nullptr, "missing"},
                                      {"{\"records\": 1}", "damaged"},
                                      {"", "truncated"}}) {
        // The pass before appended a start record or shortened the trail, so each one begins again
        // from the four original lines.
        write(trail_path(), original_);
        if (!head) {
            std::filesystem::remove(head_path());
        } else if (*head) {
            write(head_path(), head);
        } else {
            // The genuine head beside a trail cut to its first record: the head seals four where
            // one is left, which open() calls "truncated".
            write(head_path(), sealed);
            write(trail_path(), join({lines_of(original_)[0]}));
        }
        AuditTrail trail(dir_.path());
        EXPECT_EQ(trail.open(), found);
        trail.append("SERVICE_START", Json{{"audit_head", found}});
        // The new start record is the last line, so the count is also the line number of the
        // finding: 4 + 1 = 5 after a missing or damaged head, 1 + 1 = 2 after the cut trail.
        const std::size_t records = lines_of(slurp(trail_path())).size();
        EXPECT_EQ(verdict_of(verify_dir().out),
                  "line " + std::to_string(records) + ": the service found the head " + found +
                      " at this start\n" + std::to_string(records) + " records, 0 failed\n");
    }
}

TEST_F(AuditVerify, RecordsUnderAnotherKeyAllFail) {
    write(key_path(), std::string(32, 'k'));
    // Compared in full, without removing the times: records that fail their MAC give neither
    // events nor a first and last time, so the output has no part that changes from run to run.
    EXPECT_EQ(verify_dir().out,
              "line 1: MAC mismatch\nline 2: MAC mismatch\nline 3: MAC mismatch\nline 4: MAC mismatch\n"
              "head: MAC mismatch\n4 records, 4 failed\nevents: none\n");
}

TEST_F(AuditVerify, UnreadableFilesAreNotAVerdict) {
    std::filesystem::remove(key_path());
    const Verdict verdict = verify_dir();
    // Exit code 2 keeps "could not check" apart from 1, "checked and found wrong", so a script
    // cannot take a missing key for tampering.
    EXPECT_EQ(verdict.exit_code, 2);
    EXPECT_NE(verdict.out.find("key.bin"), std::string::npos) << verdict.out;
    EXPECT_EQ(run_verifier("a b c").exit_code, 2);
    EXPECT_EQ(run_verifier("--json a b c").exit_code, 2);
}

// A trail the service's writer rotated at 2 KiB: fourteen files' worth, of which the eight
// newest are kept beside audit.jsonl.
class RotatedTrail : public testing::Test {
  protected:
    RotatedTrail() {
        ::setenv("VORN_AUDIT_ROTATE_BYTES", "2048", 1);
        // Comes after the limit is set, so that the writer made in this call rotates at 2048
        // bytes.
        open_and_append(200);
    }
    // The variable belongs to the whole process; left set, it would make the writers of later
    // tests rotate as well.
    ~RotatedTrail() override { ::unsetenv("VORN_AUDIT_ROTATE_BYTES"); }

    // Each call makes a new writer and so stands for one start of the service; the result is what
    // open() found. ensure_key() has to leave an existing key alone, or the records of earlier
    // calls would fail their MAC.
    std::string open_and_append(int records) {
        AuditTrail trail(dir_.path());
        trail.ensure_key();
        const std::string found = trail.open();
        for (int i = 0; i < records; ++i) trail.append("ALLOW", Json{{"a", "SET_VALUE " + std::to_string(i)}});
        return found;
    }
    std::filesystem::path file(int number) const { return dir_.path() / rotated_file_name(number); }
    Verdict verify() const { return run_verifier(quoted(dir_.path().string())); }

    TempDir dir_;
};

TEST_F(RotatedTrail, VerifiesAcrossItsFilesAndTellsTheFilesRotationDropped) {
    const auto files = rotated_files(dir_.path());
    ASSERT_EQ(files.size(), KEPT_TRAIL_FILES);
    // The files come in order of their numbers, oldest first. If the oldest were 6, the note would
    // have to name file 5 as the last one dropped and 6 as following on from it.
    const int oldest = static_cast<int>(files.front().number);
    EXPECT_GT(oldest, 1) << "older files were dropped";
    const Verdict verdict = verify();
    EXPECT_EQ(verdict.exit_code, 0) << verdict.out;
    EXPECT_NE(verdict.out.find("note: " + rotated_file_name(oldest - 1) +
                               " and the files before it were dropped by rotation, as recorded; " +
                               rotated_file_name(oldest) + " follows on from it\n"),
              std::string::npos)
        << verdict.out;
    EXPECT_NE(verdict.out.find("complete: "), std::string::npos) << verdict.out;

    // A later start takes the rotated trail up as it left it.
    EXPECT_EQ(open_and_append(30), "loaded");
    EXPECT_EQ(verify().exit_code, 0) << verify().out;
}

// Each file a rotation left is sealed by the first record of the next: a file taken out, or
// a record taken out of one, shows as a file the next does not follow on from; the oldest file
// taken out shows as gone without a record of its dropping.
TEST_F(RotatedTrail, AFileOrARecordTakenOutFailsByName) {
    const int oldest = static_cast<int>(rotated_files(dir_.path()).front().number);
    struct Case {
        std::function<void()> damage;
        std::string finding;
    };
    const std::string backup = (dir_.path() / "backup").string();
    // A copy without options takes the files of the directory but does not go down into
    // subdirectories, so the backup, which lies inside the directory being copied, is not copied
    // into itself.
    std::filesystem::copy(dir_.path(), backup);
    const std::vector<Case> cases = {
        {[&] { std::filesystem::remove(file(oldest)); },
         rotated_file_name(oldest + 1) + ": follows on from " + rotated_file_name(oldest) +
             ", which is gone and was not dropped by rotation\n"},
        {[&] { std::filesystem::remove(file(oldest + 3)); },
         rotated_file_name(oldest + 4) + ": does not follow on from " + rotated_file_name(oldest + 2) +
             ": a file between them was deleted, or one of them was changed\n"},
        {[&] {
             auto lines = lines_of(slurp(file(oldest + 2)));
             // A record from inside the file: the others still verify one by one, so only the seal
             // in the next file can show the loss.
             lines.erase(lines.begin() + 3);
             write(file(oldest + 2), join(lines));
         },
         rotated_file_name(oldest + 3) + ": does not follow on from " + rotated_file_name(oldest + 2) +
             ": a file between them was deleted, or one of them was changed\n"},
        {[&] { std::filesystem::remove(dir_.path() / rotated_file_name(oldest + KEPT_TRAIL_FILES - 1)); },
         "line 1: does not follow on from " + rotated_file_name(oldest + KEPT_TRAIL_FILES - 2) +
             ": a file between them was deleted, or one of them was changed\n"},
    };
    for (const auto& row : cases) {
        row.damage();
        const Verdict verdict = verify();
        EXPECT_EQ(verdict.exit_code, 1) << row.finding;
        EXPECT_NE(verdict.out.find(row.finding), std::string::npos) << verdict.out;
        // Puts back deleted and changed files before the next row. Overwriting is needed because
        // most of them are still there, and it is enough because no damage adds a file.
        for (const auto& entry : std::filesystem::directory_iterator(backup)) {
            std::filesystem::copy(entry.path(), dir_.path() / entry.path().filename(),
                                  std::filesystem::copy_options::overwrite_existing);
        }
    }
}

// A stop between renaming the full file and beginning the next one leaves no audit.jsonl: the
// next start begins it with the record of the rotation, and the chain carries on.
TEST_F(RotatedTrail, AStopInTheMiddleOfARotationIsTakenUp) {
    // The number the interrupted rotation would have used, one above the newest kept file.
    const int next = static_cast<int>(rotated_files(dir_.path()).back().number) + 1;
    std::filesystem::rename(dir_.path() / "audit.jsonl", file(next));
    // The missing audit.jsonl is no finding at this start: the chain is still whole in the renamed
    // file, so the head counts as "loaded".
    EXPECT_EQ(open_and_append(1), "loaded");
    // The rotation record has to come before the ALLOW just appended, because the first record of
    // a file is what ties it to the one before.
    EXPECT_TRUE(Json::parse(lines_of(slurp(dir_.path() / "audit.jsonl"))[0])["event"] == "AUDIT_ROTATED");
    EXPECT_EQ(verify().exit_code, 0) << verify().out;
}

}  // namespace
}  // namespace vorn::test
