/*
 * Splits trail files into lines, checks each line on its own, then folds the lines into a chain
 * and compares it with the sealed head. verify drives this: read_lines for the files from the
 * oldest on, then the links between files, then check_head and check_starts on the newest file.
 * Findings gather in one Report handed along by reference: failures for single lines, chain for
 * the sequence, notes for what cannot be shown. A line carries a record only once check_record has
 * passed it, yet check_head also counts and folds whole lines that failed. format and format_json
 * render the finished Report.
 */
#include "audit_verify.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "audit_files.h"
#include "audit_head.h"
#include "crypto.h"
#include "json_text.h"

namespace vorn::audit_verify {
namespace {

// check_record goes through this list in both directions, for missing and for unexpected names, so
// a record that passes has exactly these members.
constexpr std::array<const char*, 4> MEMBERS = {"ts", "event", "detail", "mac"};

// The first member name that an object of the text holds twice, at any depth. A reader that
// keeps the first of two members would see another record than the one that was sealed.
class DuplicateFinder : public nlohmann::json_sax<Json> {
public:
    // Holds the first repeated name; once it is set, key() returns false and the parser stops.
    std::optional<std::string> duplicate;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        objects_.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        // The name is looked up in the innermost open object alone, so {"a":{"a":1}} passes while
        // {"a":1,"a":2} reports "a".
        if (!objects_.back().insert(name).second) duplicate = name;
        return !duplicate;
    }
    bool end_object() override {
        objects_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One set of names for each object now open, the innermost last. start_object and end_object
    // keep it in step with the nesting, so key() always finds a set at the back.
    std::vector<std::set<std::string>> objects_;
};

// Works on the text because a parsed Json object holds one value for a name and no longer shows
// that there were two. check_record calls it after the line has parsed, so a parse error is not
// told apart here.
std::optional<std::string> duplicate_member(std::string_view line) {
    DuplicateFinder finder;
    Json::sax_parse(line, &finder);
    return finder.duplicate;
}

bool is_lower_hex_digest(const Json& mac) {
    if (!mac.is_string()) return false;
    const auto& text = mac.get_ref<const std::string&>();
    // SHA-256 gives 32 bytes, which makes 64 hex digits. Upper case is refused, as the computed
    // code is compared as text.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Why one whole line (without its line end) fails, or empty when it verifies.
std::string check_record(std::string_view key, std::string_view line, const std::optional<Json>& parsed) {
    // The checks build on each other: a member is read by name only after the loop below has shown
    // that it exists, because operator[] on a const Json must not be given an absent key. The
    // first reason found is the one reported.
    if (!parsed) return "bad JSON";
    if (!parsed->is_object()) return "not a JSON object";
    if (const auto name = duplicate_member(line)) return "duplicate member " + *name;
    const Json& record = *parsed;
    for (const char* member : MEMBERS) {
        if (!record.contains(member)) return std::string("missing member ") + member;
    }
    for (const auto& [name, value] : record.items()) {
        if (std::find(MEMBERS.begin(), MEMBERS.end(), name) == MEMBERS.end()) return "unexpected member " + name;
    }
    if (!record["ts"].is_string()) return "bad member ts";
    if (!record["event"].is_string()) return "bad member event";
    if (!record["detail"].is_object()) return "bad member detail";
    if (!is_lower_hex_digest(record["mac"])) return "bad member mac";
    // The code covers the members in sorted form, whatever order the line holds them in.
    const Json sealed = {{"ts", record["ts"]}, {"event", record["event"]}, {"detail", record["detail"]}};
    // The mac itself stays out of the sealed object, since it cannot cover its own value.
    if (crypto::hmac_sha256_hex(key, to_sorted_line(sealed)) != record["mac"]) return "MAC mismatch";
    return {};
}

// One line of the trail as the chain and the summary see it.
struct Line {
    // Both views point into the text given to verify, which must outlive the lines.
    std::string_view raw;   // with its line end
    std::string_view text;  // without CR LF
    bool whole = false;     // ended by a line feed
    std::optional<Json> record;  // when it verifies
    // The line as the chain takes it: without LF and one CR before it.
    std::string_view chained() const {
        // "abc\r\n" and a cut-off "abc\r" both give "abc". One CR at most is removed, so
        // "abc\r\r\n" keeps its first CR and stays distinct in the chain.
        std::string_view line = raw.substr(0, raw.size() - (whole ? 1 : 0));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    }
};

// The head's values that a start record reports as not taken up.
bool head_was_lost(const Json& record) {
    // Without the member, `found` is null, which equals none of the strings. The record must have
    // been verified, so that detail is known to be an object.
    const Json& found = record["detail"].contains("audit_head") ? record["detail"]["audit_head"] : Json();
    return found == "missing" || found == "damaged" || found == "truncated";
}

// `started_before` says whether a start is already known from before these lines. The first start
// may find no head, because none had been written yet; after an earlier start, a lost head is a
// finding.
void check_starts(const std::vector<Line>& lines, bool started_before, Report& report) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& record = lines[i].record;
        if (!record || (*record)["event"] != "SERVICE_START") continue;
        if (head_was_lost(*record)) {
            // head_was_lost has matched this value against strings, so the conversion to text
            // cannot fail.
            const std::string found = (*record)["detail"]["audit_head"];
            if (started_before) {
                report.chain.push_back({i + 1, "the service found the head " + found + " at this start"});
            } else if (i > 0) {
                report.notes.push_back("lines 1 to " + std::to_string(i) +
                                       " were written before the head existed: their completeness cannot be shown");
            }
        }
        // Set after the test, so that a start does not count as its own predecessor.
        started_before = true;
    }
}

// Where the order of the lines tells how the trail was changed: a record seen before (the same
// code) or a time earlier than the line before.
void locate_changes(const std::vector<Line>& lines, Report& report) {
    std::unordered_map<std::string, std::size_t> seen;
    const Json* previous = nullptr;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& record = lines[i].record;
        if (!record) continue;
        const auto [first, fresh] = seen.emplace((*record)["mac"].get<std::string>(), i + 1);
        if (!fresh) {
            // A replay is not also tested for its time, so one line gives one finding.
            report.chain.push_back({i + 1, "replay of line " + std::to_string(first->second)});
        } else if (previous && (*record)["ts"].get<std::string>() < (*previous)["ts"].get<std::string>()) {
            report.chain.push_back({i + 1, "earlier than the record before it"});
        }
        // Moves on even after a finding. With times 1, 5, 3, 4 the third line is reported and the
        // fourth is compared with 3, so one misplaced record does not mark all that follow. Equal
        // times pass. The comparison is by text, so it relies on times written in one form.
        previous = &*record;
    }
}

// Compares the newest file with the head. `start_chain` is where the chain stood when this file
// began, and it must come from the same file, or the folded value cannot match.
void check_head(const std::vector<Line>& lines, std::optional<std::string_view> head_text, std::string_view key,
                const std::string& start_chain, Report& report) {
    const bool any_start = std::any_of(lines.begin(), lines.end(), [](const Line& line) {
        return line.record && (*line.record)["event"] == "SERVICE_START";
    });
    if (!head_text) {
        // A recorded start means a head should exist, and an empty trail without a head shows
        // nothing at all; both are findings. Records without any start only give a note.
        if (any_start || lines.empty()) {
            report.chain.push_back({0, "missing"});
        } else {
            report.notes.push_back(
                "no head and no start record: the trail was written before the head existed, so its completeness "
                "cannot be shown");
        }
        return;
    }
    const auto read = read_head(*head_text, key);
    if (const auto* problem = std::get_if<std::string>(&read)) {
        report.chain.push_back({0, *problem});
        return;
    }
    const AuditHead& head = std::get<AuditHead>(read);
    // The chain as the service folded it, up to the number of records the head seals.
    TrailFold fold(AuditHead{0, 0, start_chain, {}});
    // Counts the lines that end in a line feed, whether or not they verified. The loop can stop at
    // the first line without one, because such a line can only be the last.
    std::size_t whole = 0;
    std::optional<std::size_t> last_at;  // where the head's last record stands
    for (std::size_t i = 0; i < lines.size() && lines[i].whole; ++i) {
        // Folding stops at the sealed count, so that records appended later do not alter the value
        // to compare.
        if (whole < head.records) fold.feed(lines[i].raw);
        ++whole;
        // The search goes on past the sealed count, so that the head's last record is also found
        // where inserted lines pushed it down.
        if (line_fingerprint(lines[i].chained()) == head.last) last_at = i + 1;
    }
    if (whole < head.records) {
        const std::string count =
            "seals " + std::to_string(head.records) + " records, the trail holds " + std::to_string(whole);
        if (last_at) {
            report.chain.push_back({0, count + ": " + std::to_string(head.records - whole) +
                                           " deleted before line " + std::to_string(*last_at)});
        } else if (whole == 0) {
            report.chain.push_back({0, count + ": emptied"});
        } else {
            report.chain.push_back({0, count + ": cut off after line " + std::to_string(whole)});
        }
    } else if (fold.head().chain != head.chain || fold.head().last != head.last) {
        report.chain.push_back({0, "the first " + std::to_string(head.records) +
                                       " records are not the ones it seals" +
                                       (last_at && *last_at != head.records
                                            ? ": its last record is line " + std::to_string(*last_at)
                                            : std::string())});
    } else if (whole > head.records) {
        // Records the head does not seal yet must still follow on in time and be new: a replay
        // appended at the end would otherwise pass for them.
        locate_changes(lines, report);
        // Returning here also keeps the call at the end from running locate_changes again and
        // doubling its findings. A chain finding made earlier by verify suppresses the note as
        // well.
        if (!report.chain.empty()) return;
        report.notes.push_back(
            "the last " + std::to_string(whole - head.records) +
            " records follow the head's last update (the service stopped between writing a record and its head): "
            "their completeness cannot be shown");
    } else if (whole == lines.size()) {
        report.complete = true;
    }
    // A broken chain tells that something changed, not where; the order of the records may show
    // the place.
    if (!report.chain.empty()) locate_changes(lines, report);
}

Json findings_json(const std::vector<Finding>& findings) {
    Json list = Json::array();
    for (const auto& finding : findings) {
        Json entry{{"line", finding.line == 0 ? Json() : Json(finding.line)}, {"reason", finding.reason}};
        if (!finding.file.empty()) entry["file"] = finding.file;
        list.push_back(std::move(entry));
    }
    return list;
}

std::string finding_text(const Finding& finding) {
    if (!finding.file.empty()) {
        return finding.file + (finding.line == 0 ? std::string() : " line " + std::to_string(finding.line)) + ": " +
               finding.reason;
    }
    return (finding.line == 0 ? std::string("head") : "line " + std::to_string(finding.line)) + ": " + finding.reason;
}

// The lines of one file, each checked on its own; failures go to the report under `file`.
std::vector<Line> read_lines(std::string_view key, std::string_view trail, const std::string& file, Report& report) {
    // Line numbers restart in each file, whereas report.records runs on over all of them. One Line
    // is kept even for a bad line, so index i is always line i + 1.
    std::vector<Line> lines;
    std::size_t number = 0;
    while (!trail.empty()) {
        ++report.records;
        ++number;
        const std::size_t end = trail.find('\n');
        const bool whole = end != std::string_view::npos;
        const std::string_view raw = trail.substr(0, whole ? end + 1 : trail.size());
        // For "abc\r\n", raw has 5 characters and text 4, with the CR still on it; the CR is
        // removed below once it has been seen.
        Line line{raw, raw.substr(0, whole ? end : raw.size()), whole, std::nullopt};
        trail.remove_prefix(raw.size());
        if (!line.whole) {
            // The service writes each record with its line end in one write: a line without one
            // was cut off.
            report.failures.push_back({number, "partial last line", file});
        } else if (line.text.empty() || line.text.back() != '\r') {
            report.failures.push_back({number, "line end is not CR LF", file});
        } else {
            line.text.remove_suffix(1);
            auto parsed = parse_json(line.text);
            if (std::string reason = check_record(key, line.text, parsed); !reason.empty()) {
                report.failures.push_back({number, std::move(reason), file});
            } else {
                // Only here does a line get its record, after check_record gave no reason against
                // it.
                line.record = std::move(parsed);
            }
        }
        lines.push_back(std::move(line));
    }
    for (const auto& line : lines) {
        if (!line.record) continue;
        ++report.events[(*line.record)["event"].get<std::string>()];
        // The files are read oldest first, so `first` keeps the earliest value set while `last` is
        // overwritten up to the newest file.
        if (report.first.empty()) report.first = (*line.record)["ts"];
        report.last = (*line.record)["ts"];
    }
    return lines;
}

// The first record of a file that rotation began: where the chain stood at the end of the file
// before it.
const Json* rotation_start(const std::vector<Line>& lines) {
    // Null also means a rotation record whose detail is incomplete or of the wrong types, so
    // callers can read the four members without checking. The pointer leads into `lines` and is
    // valid as long as they stay unchanged.
    if (lines.empty() || !lines[0].record || (*lines[0].record)["event"] != AUDIT_ROTATED_EVENT) return nullptr;
    const Json& detail = (*lines[0].record)["detail"];
    for (const char* member : {"previous", "chain"}) {
        if (!detail.contains(member) || !detail[member].is_string()) return nullptr;
    }
    for (const char* member : {"records", "bytes"}) {
        if (!detail.contains(member) || !detail[member].is_number_unsigned()) return nullptr;
    }
    return &detail;
}

// Whether a verified record says rotation dropped the file `name`.
bool dropped_by_rotation(const std::vector<std::vector<Line>>& files, const std::string& name) {
    // All files are searched, since the record of a drop may stand in a later file than the one
    // that follows the gap.
    for (const auto& lines : files) {
        for (const auto& line : lines) {
            if (line.record && (*line.record)["event"] == AUDIT_FILE_DROPPED_EVENT &&
                (*line.record)["detail"].value("file", "") == name) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

Report verify(std::string_view key, std::string_view trail, std::optional<std::string_view> head) {
    return verify(key, {}, trail, head);
}

Report verify(std::string_view key, const std::vector<TrailFile>& rotated, std::string_view trail,
              std::optional<std::string_view> head) {
    Report report;
    std::vector<std::vector<Line>> files;
    for (const auto& file : rotated) files.push_back(read_lines(key, file.content, file.name, report));
    // The newest file gets an empty name, which the findings use to tell it from the rotated ones.
    files.push_back(read_lines(key, trail, {}, report));

    // Each file from where its first record says the chain stood; each must begin where the one
    // before ended.
    std::string start_chain;
    // Where the file before this one ended; empty while the oldest file is looked at.
    std::optional<AuditHead> before;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string name = f < rotated.size() ? rotated[f].name : std::string();
        const std::string shown = name.empty() ? std::string("audit.jsonl") : name;
        const Json* start = rotation_start(files[f]);
        // Taken from the file's own record even if the link before it is broken, so one break does
        // not make all later files fail too.
        start_chain = start ? (*start)["chain"].get<std::string>() : std::string();
        if (before) {
            // Name, record count, byte count and chain must all agree. The counts are those of the
            // one file before, since each fold starts them at 0, while the chain carries on from
            // file to file.
            const bool follows = start && (*start)["previous"] == rotated[f - 1].name &&
                                 (*start)["records"] == before->records && (*start)["bytes"] == before->bytes &&
                                 (*start)["chain"] == before->chain;
            if (!follows) {
                report.chain.push_back({name.empty() ? 1u : 0u,
                                        "does not follow on from " + rotated[f - 1].name +
                                            ": a file between them was deleted, or one of them was changed",
                                        name});
            }
        } else if (start) {
            // The oldest file present names one before it. That is in order when a verified record
            // tells of the drop, and otherwise a finding.
            const std::string previous = (*start)["previous"];
            if (dropped_by_rotation(files, previous)) {
                report.notes.push_back(previous + " and the files before it were dropped by rotation, as recorded; " +
                                       shown + " follows on from it");
            } else {
                report.chain.push_back({name.empty() ? 1u : 0u,
                                        "follows on from " + previous + ", which is gone and was not dropped by rotation",
                                        name});
            }
        }
        // The newest file is not folded here: check_head does that, up to the sealed count.
        if (f + 1 < files.size()) {
            TrailFold fold(AuditHead{0, 0, start_chain, {}});
            for (const auto& line : files[f]) fold.feed(line.raw);
            before = fold.head();
        }
    }
    const auto& lines = files.back();
    // Must run before check_starts: check_head asks whether report.chain is empty, and a lost-head
    // finding would suppress its note. start_chain now holds the value for the newest file.
    check_head(lines, head, key, start_chain, report);
    // Rotation implies that the service ran before, so even the first start in this file should
    // have found a head.
    bool started_before = !rotated.empty() || rotation_start(lines) != nullptr;
    check_starts(lines, started_before, report);
    // check_head judges the newest file alone; a finding about an older file or a start takes
    // completeness back.
    if (!report.chain.empty()) report.complete = false;
    return report;
}

std::string format(const Report& report) {
    std::string text;
    for (const auto& failure : report.failures) text += finding_text(failure) + "\n";
    for (const auto& finding : report.chain) text += finding_text(finding) + "\n";
    text += std::to_string(report.records) + " records, " + std::to_string(report.failures.size()) + " failed\n";
    if (report.complete) text += "complete: the head seals all " + std::to_string(report.records) + " records\n";
    for (const auto& note : report.notes) text += "note: " + note + "\n";
    std::string events;
    for (const auto& [event, count] : report.events) {
        events += (events.empty() ? "" : ", ") + event + " " + std::to_string(count);
    }
    text += "events: " + (events.empty() ? std::string("none") : events) + "\n";
    // `first` is empty when no record verified, and `last` is then empty as well.
    if (!report.first.empty()) text += "first: " + report.first + "\nlast: " + report.last + "\n";
    return text;
}

std::string format_json(const Report& report) {
    // Starts as an object, so that a trail without verified records gives {} and not null.
    Json events = Json::object();
    for (const auto& [event, count] : report.events) events[event] = count;
    const auto time = [](const std::string& ts) { return ts.empty() ? Json() : Json(ts); };
    return to_line(Json{{"ok", report.ok()},
                        {"records", report.records},
                        {"failed", report.failures.size()},
                        {"failures", findings_json(report.failures)},
                        {"chain", findings_json(report.chain)},
                        {"complete", report.complete},
                        {"notes", report.notes},
                        {"events", events},
                        {"first", time(report.first)},
                        {"last", time(report.last)}}) +
           "\n";
}

}  // namespace vorn::audit_verify
