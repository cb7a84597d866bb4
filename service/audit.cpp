#include "audit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include "audit_files.h"
#include "crypto.h"
#include "data_dir.h"
#include "file_ops.h"
#include "file_security.h"
#include "system_log.h"
#include "thread_name.h"

namespace vorn {

namespace {
constexpr std::size_t KEY_SIZE = 32;
// A head is about 300 bytes; anything much longer is not one.
constexpr std::size_t MAX_HEAD_BYTES = 4096;

struct EventLogEntry {
    std::string_view event;
    std::uint32_t id;
    SystemLogLevel level;
};

// The table in docs/files.md; ids never change once shipped.
constexpr std::array<EventLogEntry, 16> EVENT_LOG_ENTRIES = {{
    {"SERVICE_START", 1, SystemLogLevel::information},
    {"AI_FIREWALL_BLOCK_SET", 2, SystemLogLevel::information},
    {"BLOCK", 3, SystemLogLevel::warning},
    {"ENTERPRISE_ENDPOINT_ERROR", 4, SystemLogLevel::error},
    {"RECOVERY", 5, SystemLogLevel::information},
    {"RESET_DENIED", 6, SystemLogLevel::error},
    {"ENABLE", 7, SystemLogLevel::information},
    {"DENY", 8, SystemLogLevel::information},
    {"ALLOW", 9, SystemLogLevel::information},
    {"NETWORK_REFRESH_ENTERPRISE_ERROR", 10, SystemLogLevel::error},
    {"NETWORK_REFRESH_ERROR", 11, SystemLogLevel::error},
    {"NETWORK_ENFORCEMENT_ERROR", 12, SystemLogLevel::error},
    {"RECORDS_COALESCED", 13, SystemLogLevel::information},
    {"FIREWALL_NOT_ENFORCED", 14, SystemLogLevel::error},
    {"FIREWALL_ENFORCED", 15, SystemLogLevel::information},
    {"FIREWALL_NOT_VERIFIED", 16, SystemLogLevel::error},
}};
constexpr std::uint32_t OTHER_EVENT_ID = 99;

const EventLogEntry* entry_of(std::string_view event) {
    for (const auto& entry : EVENT_LOG_ENTRIES) {
        if (entry.event == event) return &entry;
    }
    return nullptr;
}

std::uintmax_t size_of(const std::filesystem::path& path) {
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(path, missing);
    return missing ? 0 : size;
}

// Hands the bytes of the file from `offset` to its end to `fold`, a piece at a time: a trail
// taken up whole at start may be large.
void fold_from(const std::filesystem::path& path, std::uintmax_t offset, TrailFold& fold) {
    // Never through a link or from a device: the appends that follow refuse those too. The
    // folder is the service's own, so nobody else can swap the file in between.
    std::error_code unknown;
    if (std::filesystem::symlink_status(path, unknown).type() != std::filesystem::file_type::regular) return;
    std::ifstream in(path, std::ios::binary);
    if (!in.seekg(static_cast<std::streamoff>(offset))) return;
    std::string piece(1 << 20, '\0');
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        fold.feed(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    }
}

// The size at which audit.jsonl is rotated: MAX_TRAIL_FILE_BYTES, or less for tests.
std::uintmax_t rotate_bytes() {
    std::uintmax_t bytes = MAX_TRAIL_FILE_BYTES;
    if (const auto value = environment_path("VORN_AUDIT_ROTATE_BYTES")) {
        const std::string text = value->string();
        std::uintmax_t parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (error == std::errc() && end == text.data() + text.size() && parsed >= 1) bytes = std::min(bytes, parsed);
    }
    return bytes;
}

}  // namespace

std::uint32_t audit_event_id(std::string_view event) {
    const EventLogEntry* entry = entry_of(event);
    return entry ? entry->id : OTHER_EVENT_ID;
}

std::vector<std::uint32_t> audit_event_ids() {
    std::vector<std::uint32_t> ids{OTHER_EVENT_ID, AUDIT_HEAD_FAILED_EVENT_ID};
    for (const auto& entry : EVENT_LOG_ENTRIES) ids.push_back(entry.id);
    return ids;
}

AuditTrail::AuditTrail(const std::filesystem::path& data_dir)
    : key_path_(data_dir / "key.bin"),
      trail_path_(data_dir / "audit.jsonl"),
      head_path_(data_dir / "audit.head"),
      rotate_bytes_(rotate_bytes()),
      writer_([this](std::stop_token stop) { write_loop(stop); }) {}

void AuditTrail::ensure_key() const {
    if (private_file_present(key_path_)) return;
    create_private_file(key_path_, crypto::random_bytes(KEY_SIZE));
}

std::string AuditTrail::read_key() const {
    // Reading stops after one byte too many: a key file that never ends costs nothing.
    std::string key = read_file(key_path_, KEY_SIZE);
    if (key.size() != KEY_SIZE) {
        throw std::runtime_error("damaged audit key " + key_path_.string() + ": " +
                                 std::to_string(key.size()) + " bytes, not " +
                                 std::to_string(KEY_SIZE));
    }
    return key;
}

const std::string& AuditTrail::current_key() {
    const auto now = std::chrono::steady_clock::now();
    if (key_.empty() || now - key_read_at_ >= AUDIT_KEY_RECHECK_PERIOD) {
        // Forgotten first: after a failed read every group reads again, and none is sealed
        // with a key that is gone.
        key_.clear();
        key_ = read_key();
        key_read_at_ = now;
    }
    return key_;
}

std::string AuditTrail::timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(when);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss time{micros - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string ts = text;
    if (const auto fraction = time.subseconds().count(); fraction != 0) {
        std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
        ts += text;
    }
    return ts + "+00:00";
}

Json AuditTrail::seal(const std::string& ts, const std::string& event, const Json& detail,
                      const std::string& key) {
    Json record = {{"ts", ts}, {"event", event}, {"detail", detail}};
    const std::string mac = crypto::hmac_sha256_hex(key, to_sorted_line(record));
    record["mac"] = mac;
    return record;
}

std::string AuditTrail::open() {
    std::lock_guard lock(write_mutex_);
    key_.clear();
    const std::string& key = current_key();
    std::string found = "missing";
    fold_ = TrailFold();
    if (std::error_code unknown; std::filesystem::symlink_status(head_path_, unknown).type() !=
                                 std::filesystem::file_type::not_found) {
        std::string text;
        try {
            text = read_file(head_path_, MAX_HEAD_BYTES);
        } catch (const std::exception&) {
            // Unreadable counts as damaged.
        }
        const auto head = read_head(text, key);
        if (const AuditHead* sealed = std::get_if<AuditHead>(&head)) {
            found = sealed->bytes > size_of(trail_path_) ? "truncated" : "loaded";
            const auto rotated = rotated_files(trail_path_.parent_path());
            if (found == "truncated" && size_of(trail_path_) == 0 && !rotated.empty() &&
                size_of(rotated.back().path) == sealed->bytes) {
                // A stop between renaming the full file and beginning the new one: the head seals
                // the renamed file, and the new one begins with the record of the rotation.
                found = "loaded";
                rotated_into_ = rotated.back().path.filename().string();
            }
            if (found == "loaded") fold_ = TrailFold(*sealed);
        } else {
            found = "damaged";
        }
    }
    const std::uint64_t sealed_records = fold_.head().records;
    if (rotated_into_.empty()) catch_up();
    if (found == "loaded" && fold_.head().records != sealed_records) found = "behind";
    return found;
}

void AuditTrail::catch_up() {
    const std::uintmax_t size = size_of(trail_path_);
    // A trail shorter than what was folded was cut while the service ran: the chain keeps what
    // was written, so the head goes on showing the loss.
    if (size > fold_.head().bytes) fold_from(trail_path_, fold_.head().bytes, fold_);
}

void AuditTrail::append(const std::string& event, const Json& detail) {
    // Shared with the callback: the writer may still hold it when this thread has gone on. The
    // failure crosses as its text and this thread raises an exception of its own, so no
    // exception object is shared between threads: their shared counts are kept in the C++
    // runtime, out of the race checker's sight.
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> written = done->get_future();
    enqueue(Waiting{event, detail,
                    [done](std::exception_ptr failure) {
                        if (!failure) return done->set_value(std::nullopt);
                        try {
                            std::rethrow_exception(std::move(failure));
                        } catch (const std::exception& error) {
                            done->set_value(error.what());
                        }
                    },
                    true});
    if (const std::optional<std::string> failure = written.get()) throw std::runtime_error(*failure);
}

void AuditTrail::append_then(std::string event, Json detail, Written written) {
    enqueue(Waiting{std::move(event), std::move(detail), std::move(written), false});
}

void AuditTrail::enqueue(Waiting record) {
    bool wake = false;
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(record));
        // Only the first record for a writer that sleeps wakes it: one that is writing takes the
        // queue before it sleeps again, and records that come meanwhile join its next group.
        wake = std::exchange(writer_asleep_, false);
    }
    if (wake) queue_wake_.notify_one();
}

void AuditTrail::write_loop(std::stop_token stop) {
    set_current_thread_name("VORN-Audit");
    std::vector<Waiting> group;
    std::vector<std::exception_ptr> failures;
    std::vector<std::string> lines;
    for (;;) {
        {
            std::unique_lock lock(queue_mutex_);
            queue_wake_.wait(lock, stop, [&] {
                writer_asleep_ = queue_.empty();
                return !writer_asleep_;
            });
            writer_asleep_ = false;
            if (queue_.empty()) return;  // stopped, and nothing is left to write
            group.swap(queue_);
        }
        {
            std::lock_guard lock(write_mutex_);
            write_group(group, failures, lines);
        }
        // Told outside the lock, and before the system log has the lines: an answer waits for
        // the file, not for the log. A request's answer does not wait for the head either; an
        // append() returns once the head seals its record too.
        const auto tell = [&](bool waits_for_head) {
            for (std::size_t i = 0; i < group.size(); ++i) {
                if (group[i].waits_for_head != waits_for_head) continue;
                try {
                    group[i].written(std::move(failures[i]));
                } catch (const std::exception&) {
                    // A sender that cannot be told (no memory for its answer) must not end the
                    // writer, which every later record needs.
                }
            }
        };
        tell(false);
        if (!lines.empty()) {
            std::lock_guard lock(write_mutex_);
            replace_head();
        }
        tell(true);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const EventLogEntry* entry = entry_of(group[i].event);
            write_system_log(entry ? entry->level : SystemLogLevel::information, audit_event_id(group[i].event),
                             lines[i]);
        }
        group.clear();
        failures.clear();
        lines.clear();
    }
}

void AuditTrail::write_group(const std::vector<Waiting>& group, std::vector<std::exception_ptr>& failures,
                             std::vector<std::string>& lines) {
    failures.assign(group.size(), nullptr);
    std::string bytes;
    std::optional<TrailFold> next;  // the fold a new file begins with, when rotation began one
    std::size_t rotation_lines = 0;
    try {
        const std::string& key = current_key();
        if (rotated_into_.empty()) catch_up();
        rotate_if_full();
        if (!rotated_into_.empty()) {
            next.emplace();
            bytes = rotation_records(key, *next);
            rotation_lines = 1 + dropped_files_.size();
        }
        for (const Waiting& record : group) {
            // Each time is taken as its record is sealed, in the trail's order, so the trail's
            // times never run backwards between lines while the clock does not.
            std::string line =
                to_line(seal(timestamp(std::chrono::system_clock::now()), record.event, record.detail, key));
            bytes += line;
            bytes += "\r\n";
            lines.push_back(std::move(line));
        }
        // One write for the whole group: its records reach the file together or not at all.
        append_to_file(trail_path_, bytes);
    } catch (const std::exception& error) {
        // An exception of its own for each sender: senders read and free theirs on their own
        // threads, and one shared object would tie those threads to the writer's.
        const std::string what = error.what();
        for (std::exception_ptr& failure : failures) failure = std::make_exception_ptr(std::runtime_error(what));
        lines.clear();
        return;
    }
    if (next) {
        fold_ = std::move(*next);
        rotated_into_.clear();
        dropped_files_.clear();
        // The records of the rotation, the group's first lines, go to the system log too.
        std::string_view rotation(bytes);
        for (std::size_t i = 0, end; i < rotation_lines && (end = rotation.find("\r\n")) != std::string_view::npos; ++i) {
            write_system_log(SystemLogLevel::information, audit_event_id(AUDIT_ROTATED_EVENT),
                             std::string(rotation.substr(0, end)));
            rotation.remove_prefix(end + 2);
        }
    }
    fold_.feed(bytes);
}

void AuditTrail::replace_head() {
    try {
        // The trail's lines are left to the system's cache too; the head only has to keep up
        // with them, and a flush per group would cap audited requests at the disk's rate.
        replace_file_atomically(head_path_, head_file_text(fold_.head(), key_), Flush::to_system);
    } catch (const std::exception& error) {
        write_system_log(SystemLogLevel::error, AUDIT_HEAD_FAILED_EVENT_ID,
                         std::string("the audit head could not be updated: ") + error.what());
    }
}

void AuditTrail::rotate_if_full() {
    if (!rotated_into_.empty() || fold_.head().bytes < rotate_bytes_) return;
    const std::filesystem::path folder = trail_path_.parent_path();
    auto rotated = rotated_files(folder);
    const std::string name = rotated_file_name(rotated.empty() ? 1 : rotated.back().number + 1);
    std::error_code failed;
    // A new name, never one that exists: a rename over a file would replace it.
    if (std::filesystem::symlink_status(folder / name, failed).type() != std::filesystem::file_type::not_found) return;
    std::filesystem::rename(trail_path_, folder / name, failed);
    if (failed) return;
    rotated_into_ = name;
    rotated.push_back(RotatedFile{0, folder / name});
    for (std::size_t i = 0; i + KEPT_TRAIL_FILES < rotated.size(); ++i) {
        std::error_code kept;
        if (std::filesystem::remove(rotated[i].path, kept)) dropped_files_.push_back(rotated[i].path.filename().string());
    }
}

std::string AuditTrail::rotation_records(const std::string& key, TrailFold& fold) {
    const AuditHead& end = fold_.head();
    // The new file's chain goes on from the old one's end; its counts begin at nothing.
    fold = TrailFold(AuditHead{0, 0, end.chain, end.last});
    const auto line = [&](std::string_view event, const Json& detail) {
        return to_line(seal(timestamp(std::chrono::system_clock::now()), std::string(event), detail, key)) + "\r\n";
    };
    std::string bytes = line(AUDIT_ROTATED_EVENT, Json{{"previous", rotated_into_},
                                                        {"records", end.records},
                                                        {"bytes", end.bytes},
                                                        {"chain", end.chain}});
    for (const std::string& dropped : dropped_files_) bytes += line(AUDIT_FILE_DROPPED_EVENT, Json{{"file", dropped}});
    return bytes;
}

}  // namespace vorn
