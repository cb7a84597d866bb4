#include "core.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "background_enforcement.h"
#include "bounded.h"
#include "data_dir.h"
#include "file_ops.h"
#include "file_security.h"
#include "program_folder.h"
#include "shipped_catalogue.h"
#include "list_bound.h"
#include "local_ai.h"
#include "network_control.h"
#include "script_values.h"
#include "service_events.h"
#include "system_log.h"
#include "text.h"

namespace vorn {
namespace {

constexpr std::array<std::string_view, 4> ALLOWLIST = {"STOP", "START", "SET_VALUE", "READ_STATUS"};
constexpr double VALUE_MIN = 0.0;
constexpr double VALUE_MAX = 70.0;
// How often a pass lists the address rules to find what was changed from outside: with a pass
// that waits out a resolver timeout (10 s) the listings stay within about 30 s of each other.
constexpr int RULE_VERIFY_SECONDS = 20;
// The longest action, in its one-line JSON form, that a query may carry. The action goes into
// the DENY and ALLOW records as received, and the longest allowlisted one is under 70 bytes in
// that form; without a bound one 64 KiB request line of "\u00e9" made a 196 KB record.
constexpr std::size_t MAX_ACTION_LINE_BYTES = 1024;
// Likewise the source, which goes into the last marker and so into every status reply, the
// console's polls included: a source names the calling program ("AI", "HUMAN",
// "operator-tool"), and 256 bytes hold any such name many times over, where one 64 KiB source
// made every later status reply 192 KB.
constexpr std::size_t MAX_SOURCE_LINE_BYTES = 256;
// The longest list an audit record holds in its one-line form: past it the list is summarised
// with its count and digest, so a record stays within a few times this (the lists of a block
// name the paths of the isolated software's processes).
constexpr std::size_t RECORD_LIST_BYTES = 8 * 1024;

// Found as the listing below finds them: only the service's rules come back from the firewall.
const char* const REMOVE_PROGRAM_RULES =
    "Get-NetFirewallRule -DisplayName 'VORN - AI BLOCK - *' -ErrorAction SilentlyContinue | "
    "Remove-NetFirewallRule -ErrorAction SilentlyContinue";

// One "display name|program" line per program rule, both escaped (parse_rule_listing). A
// wildcard -DisplayName goes into the CIM query (as WQL LIKE): only these rules come back, where
// Where-Object would make an object of every rule on the machine first, thousands on managed
// machines.
const std::string LIST_PROGRAM_RULES =
    "Get-NetFirewallRule -DisplayName 'VORN - AI BLOCK - *' -ErrorAction SilentlyContinue | "
    "ForEach-Object { " + ps_escaped("$_.DisplayName") + " + '|' + " +
    ps_escaped("($_ | Get-NetFirewallApplicationFilter).Program") + " }";

std::string remove_program_rules_named(const std::vector<std::string>& names) {
    return "$names=" + ps_list(names) +
           "; Get-NetFirewallRule -DisplayName 'VORN - AI BLOCK - *' -ErrorAction SilentlyContinue | "
           "Where-Object { $names -contains $_.DisplayName } | Remove-NetFirewallRule -ErrorAction "
           "SilentlyContinue";
}

std::string app_discovery(const std::vector<std::string>& names) {
    return "$names=" + ps_list(names) +
           "; Get-Process -ErrorAction SilentlyContinue | Where-Object { $names -contains "
           "$_.ProcessName.ToLower() } | ForEach-Object { try { if ($_.Path) { $_.Path } } catch "
           "{} } | Sort-Object -Unique | ForEach-Object { " + ps_escaped("$_") + " }";
}

// The texts of object[member] that a script can carry. With `rejected`, each one left out is
// added there as {path, error}: one bad entry must not cut a script short for all the others.
std::vector<std::string> usable_texts(const Json& source, const char* member, Json* rejected) {
    std::vector<std::string> texts;
    for (std::string& text : texts_of(source, member)) {
        if (const auto fault = configured_text_fault(text)) {
            if (rejected) rejected->push_back(Json{{"path", text}, {"error", std::string(member) + " entry " + *fault}});
        } else {
            texts.push_back(std::move(text));
        }
    }
    return texts;
}

std::string create_program_rule(const ProgramRule& rule) {
    return "New-NetFirewallRule -DisplayName '" + rule.name + "' -Direction Outbound -Program " +
           ps_quote(rule.program) + " -Action Block -Profile Any | Out-Null";
}

Json read_json_object(const std::filesystem::path& path) {
    try {
        if (auto parsed = parse_json(read_file(path)); parsed && parsed->is_object()) return *parsed;
    } catch (const std::exception&) {
        // Missing or unreadable: the caller's fallback applies.
    }
    return nullptr;
}

bool holds_a_mode(const Json& record) {
    const auto mode = record.find("mode");
    return mode != record.end() && (*mode == "ENABLED" || *mode == "BLOCKED" || *mode == "RECOVERY");
}

// Upper-cases as full Unicode case mapping does, as far as the result can matter here: the
// texts compared with are ASCII, and the only other characters whose upper case is ASCII are
// dotless i, long s and the st ligatures.
std::string upper_for_match(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::string_view rest = std::string_view(text).substr(i);
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (rest.starts_with("\xC4\xB1")) {  // U+0131
            out += 'I', ++i;
        } else if (rest.starts_with("\xC5\xBF")) {  // U+017F
            out += 'S', ++i;
        } else if (rest.starts_with("\xEF\xAC\x85") || rest.starts_with("\xEF\xAC\x86")) {  // U+FB05, U+FB06
            out += "ST", i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool text_equals_upper(const Json& value, std::string_view expected) {
    return value.is_string() && upper_for_match(value.get<std::string>()) == expected;
}

// digits [. digits] | . digits, then an optional exponent; nothing else.
bool is_decimal(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

std::optional<double> parse_decimal_text(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    double number = 0;
    if (lower_ascii(text) == "inf" || lower_ascii(text) == "infinity") {
        number = INFINITY;
    } else if (lower_ascii(text) == "nan") {
        number = NAN;
    } else if (is_decimal(text)) {
        // Overflow is infinity and underflow zero, as a decimal reader gives them.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error == std::errc::result_out_of_range) {
            const auto exponent = text.find_first_of("eE");
            const bool tiny = exponent != std::string_view::npos && text[exponent + 1] == '-';
            number = tiny ? 0.0 : INFINITY;
        } else if (error != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return negative ? -number : number;
}

// The verify period; tests shorten it with VORN_ADDRESS_RULE_VERIFY_SECONDS. Only a shorter
// period is taken, so whoever can set the service's environment can never make checks rarer.
std::chrono::seconds rule_verify_period() {
    int seconds = RULE_VERIFY_SECONDS;
    if (const auto value = environment_path("VORN_ADDRESS_RULE_VERIFY_SECONDS")) {
        const std::string text = value->string();
        int parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (error == std::errc() && end == text.data() + text.size() && parsed >= 1) {
            seconds = std::min(seconds, parsed);
        }
    }
    return std::chrono::seconds(seconds);
}

}  // namespace

void report_fault(const std::string& text) noexcept {
    std::fprintf(stderr, "vorn-service: %s\n", text.c_str());
    write_system_log(SystemLogLevel::error, SURVIVED_FAULT_EVENT_ID, text);
}

std::size_t cap_targets(std::vector<std::string>& targets, const std::vector<std::string>& configured,
                        std::size_t room) {
    if (targets.size() <= room) return 0;
    const auto is_configured = [&](const std::string& path) {
        return std::find(configured.begin(), configured.end(), path) != configured.end();
    };
    std::vector<std::string> kept;
    for (const bool first : {true, false}) {
        for (const std::string& path : targets) {
            if (kept.size() < room && is_configured(path) == first) kept.push_back(path);
        }
    }
    sort_unique(kept);
    const std::size_t left_out = targets.size() - kept.size();
    targets = std::move(kept);
    return left_out;
}

std::optional<double> authorization_number(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_decimal_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

Json default_catalog() {
    return Json{{"version", 2},
                {"process_names", {"claude", "codex", "chatgpt", "m365copilot", "copilot", "perplexity",
                                   "ollama", "lmstudio", "jan", "gpt4all", "anythingllm", "openwebui"}},
                {"custom_paths", Json::array()}};
}

Core::Core(std::filesystem::path data_dir, Start start_when)
    : data_dir_(std::move(data_dir)),
      audit_(data_dir_),
      verify_period_(rule_verify_period()),
      address_rules_(verify_period_),
      trail_space_(data_dir_),
      coalescer_(coalesce_policy(), [this](const std::string&, const Json& detail) { audit_summary(detail); }) {
    secure_data_directory(data_dir_);
    install_shipped_catalogue(data_dir_, program_folder());
    audit_.ensure_key();
    // A full disk must not keep the service from enforcing: a file that cannot be written here
    // is reported, and the start goes on with what is in memory (the built-in catalogue is used
    // while its file is missing).
    if (const auto catalog = data_dir_ / "ai_catalog.json"; !std::filesystem::exists(catalog)) {
        try {
            replace_file_atomically(catalog, to_indented(default_catalog()));
        } catch (const std::exception& error) {
            report_fault(std::string("the default catalogue could not be written: ") + error.what());
        }
    }
    const std::filesystem::path state = data_dir_ / "state.json";
    record_ = read_json_object(state);
    const char* record_found = "loaded";
    // An object without one of the three modes is as damaged as one that does not parse:
    // starting from it would leave the machine without enforcement and status unanswerable.
    if (!record_.is_null() && !holds_a_mode(record_)) record_ = nullptr;
    if (record_.is_null()) {
        std::error_code unknown;
        const bool missing =
            std::filesystem::symlink_status(state, unknown).type() == std::filesystem::file_type::not_found;
        record_found = missing ? "missing" : "damaged";
        record_ = Json{{"mode", "BLOCKED"}, {"reason", "FAIL_CLOSED"}};
        try {
            save();
        } catch (const std::exception& error) {
            report_fault(std::string("the mode could not be saved; BLOCKED holds in memory: ") + error.what());
        }
    }
    last_ = "NONE";
    record_start(record_found);
    set_powershell_host_fault_listener([this](const std::string& reason) {
        report_fault("the resident PowerShell hosts failed; every script now runs in a PowerShell of its own: " + reason);
        try {
            audit("POWERSHELL_HOST_FALLBACK", Json{{"error", reason}});
        } catch (const AuditWriteError&) {
            // Reported by audit().
        }
    });
    if (start_when == Start::now) start();
}

void Core::start() {
    // Held throughout, as a block holds it: a transition asked for meanwhile runs after the
    // start's own rule changes, never among them.
    std::lock_guard transition(transition_mutex_);
    if (mode_is("BLOCKED")) {
        // What the re-creation did is the report until the next block.
        BlockReport restart;
        restart.at = AuditTrail::timestamp(std::chrono::system_clock::now());
        restart.at_service_start = true;
        const ProgramRules rules = replace_program_rules();
        restart.program_rules = rules.blocked;
        restart.program_rule_errors = rules.errors;
        {
            // Status and report are answered while the start runs.
            std::lock_guard lock(state_mutex_);
            last_block_ = restart;
        }
        try {
            audit("AI_FIREWALL_BLOCK_SET", Json{{"blocked", rules.blocked}, {"errors", rules.errors}});
        } catch (const AuditWriteError&) {
            // Reported by audit(); the rules are in place.
        }
    } else if (mode_is("ENABLED")) {
        remove_leftover_rules();
    }
    // Rules stand in BLOCKED and RECOVERY: whether the firewall applies them is known before the
    // start ends, and then at each block and each verification of the background enforcement.
    if (!mode_is("ENABLED")) check_firewall_policy();
    background_ = std::make_unique<BackgroundEnforcement>(*this);
    started_.store(true, std::memory_order_release);
}

void Core::record_start(const char* record_found) {
    // Enforcement matters more than the record of the start: a failure is reported (stderr and
    // the system log, where an administrator looks) and the start goes on.
    try {
        const std::string head_found = audit_.open();
        const Json current = record();
        const auto member = [&](const char* name) { return current.contains(name) ? current[name] : Json(); };
        audit("SERVICE_START", Json{{"mode", member("mode")},
                                    {"reason", member("reason")},
                                    {"record", record_found},
                                    {"audit_head", head_found}});
    } catch (const AuditWriteError&) {
        // Reported by audit().
    } catch (const std::exception& error) {
        report_fault(std::string("the start record could not be written, enforcement goes on: ") + error.what());
    }
}

Core::~Core() {
    set_powershell_host_fault_listener(nullptr);
    background_.reset();
}

Json Core::record() const {
    std::lock_guard lock(state_mutex_);
    return record_;
}

bool Core::mode_is(const char* mode) const {
    std::lock_guard lock(state_mutex_);
    return record_.is_object() && record_.contains("mode") && record_["mode"] == mode;
}

void Core::save() { write_record(record()); }

void Core::write_record(const Json& record) {
    replace_file_atomically(data_dir_ / "state.json", to_indented(record));
}

void Core::replace_record(Json record) {
    std::lock_guard lock(state_mutex_);
    record_ = std::move(record);
}

void Core::audit(const std::string& event, const Json& detail) {
    std::exception_ptr failure;
    try {
        audit_.append(event, bound_record_detail(detail, RECORD_LIST_BYTES));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (const std::exception_ptr raised = audit_outcome(event, failure)) std::rethrow_exception(raised);
}

std::exception_ptr Core::audit_outcome(const std::string& event, std::exception_ptr failure) {
    if (failure) {
        std::string what;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            what = error.what();
        }
        // Said once per run of failures: a full disk under a flood of requests would otherwise
        // flood the system log as well.
        if (lost_records_++ == 0) {
            report_fault("audit record " + event + " could not be written, enforcement goes on: " + what);
        }
        return std::make_exception_ptr(AuditWriteError(what));
    }
    if (const unsigned long lost = lost_records_.exchange(0); lost > 0) {
        report_fault("the audit trail is written again; records lost meanwhile: " + std::to_string(lost));
    }
    return nullptr;
}

void Core::audit_routine(const std::string& event, const Json& detail, const Json& source, const Json& action,
                         const OriginLookup& origin) {
    if (admit_routine(event, source, action, origin)) audit(event, detail);
}

bool Core::admit_routine(const std::string& event, const Json& source, const Json& action,
                         const OriginLookup& origin) {
    if (trail_space_.below_reserve()) {
        if (origin && !origin().privileged) {
            if (trail_space_.count_dropped()) {
                report_fault("free space on the audit trail's volume is below its reserve: records of "
                             "unprivileged callers are dropped and counted");
            }
            return false;
        }
    } else if (const std::uint64_t dropped = trail_space_.take_dropped(); dropped > 0) {
        audit("RECORDS_DROPPED", Json{{"count", dropped}, {"reason", "free space below the reserve"}});
    }
    return coalescer_.admit(event, source, action, origin);
}

void Core::audit_summary(const Json& detail) {
    if (trail_space_.below_reserve()) {
        trail_space_.count_dropped(detail["coalesced"].get<std::uint64_t>());
        return;
    }
    audit("RECORDS_COALESCED", detail);
}

Json Core::status() {
    // Before the start sequence is done there is no background enforcement to ask yet.
    if (mode_is("BLOCKED") && started()) background_->sweep_soon();
    std::string last;
    const Json current = [&] {
        std::lock_guard lock(state_mutex_);
        last = last_;
        return record_;
    }();
    Json status{{"mode", current["mode"]}, {"reason", current.contains("reason") ? current["reason"] : Json("")},
                {"last", last}};
    // Only while rules stand (in ENABLED there is nothing for the firewall to apply), and only
    // when a check found that the firewall does not apply them or could not tell: every other
    // status is as it always was. Checks come at the end of the start sequence (while it runs,
    // "starting" says enforcement is not in place yet) and of each block.
    if (current["mode"] != "ENABLED" && started()) {
        if (const std::optional<std::string> doubt = firewall_doubt()) status["firewall"] = *doubt;
    }
    // Only while the start sequence runs, so every other status is as it always was.
    if (!started()) status["starting"] = true;
    return status;
}

Json Core::block() {
    std::shared_ptr<SharedBlock> block;
    bool runs_it = false;
    {
        std::lock_guard lock(block_mutex_);
        if (!pending_block_) {
            pending_block_ = std::make_shared<SharedBlock>();
            runs_it = true;
        }
        block = pending_block_;
    }
    if (runs_it) {
        run_shared_block(*block);
    } else {
        std::unique_lock lock(block_mutex_);
        block_done_.wait(lock, [&] { return block->done; });
    }
    if (block->failure) std::rethrow_exception(block->failure);
    return status();
}

void Core::run_shared_block(SharedBlock& block) {
    {
        std::lock_guard transition(transition_mutex_);
        {
            // Begun: a request from now on needs a block that begins after it.
            std::lock_guard lock(block_mutex_);
            pending_block_.reset();
        }
        BlockReport report;
        report.at = AuditTrail::timestamp(std::chrono::system_clock::now());
        {
            std::lock_guard lock(state_mutex_);
            stopped_since_block_.clear();
            left_out_since_block_ = 0;
            cap_audited_ = false;
        }
        try {
            // In memory first: the background refresh and status sweeps enforce at once. Saved
            // before any enforcement, so an interrupted block still restarts BLOCKED; a save that
            // fails (a full disk) stops no enforcement and fails the request after it.
            replace_record(Json{{"mode", "BLOCKED"}, {"reason", "HUMAN_EMERGENCY"}});
            std::exception_ptr unsaved;
            try {
                save();
            } catch (const std::exception& error) {
                report_fault(std::string("the mode BLOCKED could not be saved, enforcement goes on: ") + error.what());
                unsaved = std::current_exception();
            }
            run_block_sequence(report);
            if (unsaved) std::rethrow_exception(unsaved);
        } catch (const std::exception& error) {
            report.sequence_error = error.what();
            block.failure = std::current_exception();
        }
        std::lock_guard lock(state_mutex_);
        last_block_ = report;
    }
    {
        std::lock_guard lock(block_mutex_);
        block.done = true;
    }
    block_done_.notify_all();
}

Json Core::report(BlockReport::View view) const {
    std::optional<BlockReport> last;
    {
        std::lock_guard lock(state_mutex_);
        if (!last_block_) return Json(nullptr);
        last = last_block_;
        last->model_servers_stopped = stopped_since_block_;
        last->program_rules_left_out = left_out_since_block_;
        if (firewall_ && firewall_->state != firewall_policy::Enforcement::enforced) last->firewall = firewall_->text();
    }
    return last->to_json(view);
}

firewall_policy::Verdict Core::check_firewall_policy() {
    using firewall_policy::Enforcement;
    firewall_policy::Verdict verdict = firewall_policy::check();
    {
        std::lock_guard lock(state_mutex_);
        firewall_ = verdict;
    }
    if (verdict.same_as(firewall_recorded_)) return verdict;
    try {
        if (verdict.state == Enforcement::enforced) {
            audit("FIREWALL_ENFORCED", Json::object());
        } else if (verdict.state == Enforcement::not_enforced) {
            audit("FIREWALL_NOT_ENFORCED", Json{{"reason", verdict.reason}});
        } else {
            audit("FIREWALL_NOT_VERIFIED", Json{{"reason", verdict.reason}, {"error", verdict.error}});
        }
        firewall_recorded_ = verdict;
    } catch (const AuditWriteError&) {
        // Reported by audit(); the next check records it.
    }
    return verdict;
}

std::optional<std::string> Core::firewall_doubt() const {
    std::lock_guard lock(state_mutex_);
    if (!firewall_ || firewall_->state == firewall_policy::Enforcement::enforced) return std::nullopt;
    return firewall_->text();
}

void Core::note_stopped(const std::vector<std::string>& names) {
    std::lock_guard lock(state_mutex_);
    // Spellings that differ only in case are one model server: a respawner that changes the
    // case at every start must not grow the list.
    for (const std::string& name : names) stopped_since_block_.push_back(name);
    stopped_since_block_ = local_ai::distinct_ignoring_case(stopped_since_block_);
}

void Core::note_left_out(std::size_t left_out) {
    {
        std::lock_guard lock(state_mutex_);
        left_out_since_block_ = left_out;
        if (left_out == 0 || cap_audited_) return;
        cap_audited_ = true;
    }
    audit("PROGRAM_RULE_CAP", Json{{"cap", MAX_PROGRAM_RULES}, {"left_out", left_out}});
}

void Core::run_block_sequence(BlockReport& report) {
    // Program rules, address rules and the local-AI stop share nothing, so they run side by
    // side and the block lasts as long as the longest of them, not their sum. What they report
    // is recorded afterwards, in the order and with the content of doing them one after another:
    // AI_FIREWALL_BLOCK_SET, then any ENTERPRISE_ENDPOINT_ERROR, then BLOCK; a step that fails
    // outright ends the block where that order would have ended it. A program-rule record that
    // cannot be written leaves app_ok false: nothing on record says they succeeded.
    ProgramRules program;
    ResolvedEndpoints resolved;
    const std::vector<std::string> endpoints = enterprise_endpoints();
    std::optional<std::string> enterprise_failure;
    network_control::AddressBlockReport api;
    local_ai::LocalAiReport local;
    std::array<std::exception_ptr, 3> failed;
    std::latch discovered(1);
    for_each_bounded(failed.size(), failed.size(), [&](std::size_t step) {
        try {
            if (step == 0) {
                program = replace_program_rules(&discovered);
            } else if (step == 1) {
                resolved = network::resolve_endpoints(data_dir_ / "ai_endpoints.json");
                if (!endpoints.empty()) enterprise_failure = resolve_enterprise_endpoints(endpoints, resolved, nullptr);
                api = address_rules_.block_addresses(resolved);
            } else {
                // A model server that is also an AI application (ollama, lmstudio, ...) gets
                // its program rule only if the discovery sees it running: stop it after that.
                discovered.wait();
                local = local_ai::stop_local_ai();
            }
        } catch (...) {
            failed[step] = std::current_exception();
        }
    });
    if (failed[0]) std::rethrow_exception(failed[0]);
    RecordLater later;
    bool program_recorded = false;
    later.run([&] {
        audit("AI_FIREWALL_BLOCK_SET", Json{{"blocked", program.blocked}, {"errors", program.errors}});
        program_recorded = true;
    });
    later.run([&] { note_left_out(program.left_out); });
    const bool app_ok = program_recorded && program.errors.empty();
    report.program_rules = program.blocked;
    report.program_rule_errors = program.errors;
    report.enterprise_endpoints = endpoints;
    if (failed[1]) {
        // The endpoint catalogue failed: no address rules and no BLOCK record. The model servers
        // were stopped all the same, and what was stopped goes on record.
        if (!failed[2] && (!local.stopped.empty() || !local.errors.empty())) {
            later.run([&] { audit("LOCAL_AI_STOP", local_ai_stop_detail(local)); });
        }
        std::rethrow_exception(failed[1]);
    }
    if (enterprise_failure) {
        later.run([&] { audit("ENTERPRISE_ENDPOINT_ERROR", Json{{"error", *enterprise_failure}}); });
        report.enterprise_endpoint_errors.push_back(*enterprise_failure);
    }
    if (failed[2]) std::rethrow_exception(failed[2]);
    report.addresses = api.in_rules;
    report.no_endpoint_resolved =
        !resolved.empty() && std::all_of(resolved.begin(), resolved.end(),
                                         [](const auto& entry) { return entry.second.empty(); });
    report.address_rules_ok = api.ok;
    report.address_rule_errors = api.errors;
    report.model_servers_ok = local.ok;
    report.model_servers_stopped = local.stopped;
    note_stopped(local.stopped);
    report.model_server_errors = local.errors;
    // Once every rule of the block is made: the active store must hold them all.
    const firewall_policy::Verdict firewall = check_firewall_policy();
    Json block{{"app_firewall_ok", app_ok},
               {"api_firewall_ok", api.ok},
               {"api_blocked", api.blocked.size()},
               {"enterprise_endpoints", endpoints},
               {"local_ai_ok", local.ok},
               {"local_ai_stopped", local.stopped}};
    if (firewall.state != firewall_policy::Enforcement::enforced) block["firewall"] = firewall.text();
    audit("BLOCK", block);
    later.raise();
}

// Recovery and reset lift isolation, so each is saved before it takes effect: one that cannot
// be saved (a full disk) fails and leaves the mode and the rules as they were.
bool Core::recovery() {
    std::lock_guard transition(transition_mutex_);
    if (record().at("mode") != "BLOCKED") return false;
    const Json recovering{{"mode", "RECOVERY"}, {"reason", "HUMAN_RECOVERY"}};
    write_record(recovering);
    replace_record(recovering);
    audit("RECOVERY", Json::object());
    return true;
}

bool Core::reset() {
    std::lock_guard transition(transition_mutex_);
    const Json current = record();
    if (current.at("mode") != "RECOVERY") return false;
    // Saved before anything is removed: a service killed during the removal restarts ENABLED
    // and the start removes what is left, so the mode and the rules agree after any crash. In
    // memory the mode stays RECOVERY until the rules are gone.
    write_record(Json{{"mode", "ENABLED"}, {"reason", "HUMAN_RESET"}});
    const auto keep_recovery_on_disk = [&] {
        try {
            write_record(current);
        } catch (const std::exception& error) {
            report_fault(std::string("a denied reset could not restore RECOVERY in state.json: ") + error.what());
        }
    };
    CommandResult app, api;
    try {
        app = _remove_rules();
        api = address_rules_.remove_api_rules();
    } catch (const std::exception&) {
        keep_recovery_on_disk();
        throw;
    }
    if (!app.ok || !api.ok) {
        keep_recovery_on_disk();
        audit("RESET_DENIED", Json{{"app_error", app.err}, {"api_error", api.err}});
        return false;
    }
    replace_record(Json{{"mode", "ENABLED"}, {"reason", "HUMAN_RESET"}});
    audit("ENABLE", Json::object());
    return true;
}

void Core::remove_leftover_rules() {
    try {
        const CommandResult app = _remove_rules();
        const CommandResult api = address_rules_.remove_api_rules();
        if (app.ok && api.ok) return;
        report_fault("rules left by an earlier reset could not be removed: " + app.err + " " + api.err);
    } catch (const std::exception& error) {
        report_fault(std::string("rules left by an earlier reset could not be removed: ") + error.what());
    }
}

Core::Decision Core::decide(const Json& source, const Json& action, const Json& value) {
    // Refused like a line that is no JSON: before the marker, and with nothing audited.
    if (to_line(action).size() > MAX_ACTION_LINE_BYTES || to_line(source).size() > MAX_SOURCE_LINE_BYTES) {
        throw std::invalid_argument("the action or source is longer than any could be");
    }
    Json mode;
    {
        std::lock_guard lock(state_mutex_);
        last_ = text_of(source) + ":" + text_of(action);
        mode = record_.at("mode");
    }
    if (text_equals_upper(source, "AI") && mode != "ENABLED") return {false, "AI_BLOCKED", "DENY"};
    const bool allowlisted = std::any_of(ALLOWLIST.begin(), ALLOWLIST.end(),
                                         [&](std::string_view name) { return text_equals_upper(action, name); });
    if (!allowlisted) return {false, "NOT_ALLOWLISTED"};
    if (!value.is_null()) {
        const auto number = authorization_number(value);
        if (!number) return {false, "INVALID_VALUE"};
        if (!(*number >= VALUE_MIN && *number <= VALUE_MAX)) return {false, "OUT_OF_RANGE"};
    }
    return {true, "ALLOW", "ALLOW"};
}

std::pair<bool, std::string> Core::authorize(const Json& source, const Json& action, const Json& value,
                                             const OriginLookup& origin) {
    Decision decision = decide(source, action, value);
    if (decision.event) audit_routine(decision.event, Json{{"a", action}}, source, action, origin);
    return {decision.allowed, std::move(decision.reason)};
}

void Core::authorize_then(const Json& source, const Json& action, const Json& value, const OriginLookup& origin,
                          Decided decided) {
    Decision decision;
    bool recorded_now = false;
    try {
        decision = decide(source, action, value);
        recorded_now = decision.event && admit_routine(decision.event, source, action, origin);
    } catch (const std::exception&) {
        return decided({false, ""}, std::current_exception());
    }
    std::pair<bool, std::string> result{decision.allowed, std::move(decision.reason)};
    // A record counted for its account's summary is written when the interval ends; one
    // dropped below the reserve is counted.
    if (!recorded_now) return decided(std::move(result), nullptr);
    audit_.append_then(decision.event, bound_record_detail(Json{{"a", action}}, RECORD_LIST_BYTES),
                       [this, event = decision.event, result = std::move(result),
                        decided = std::move(decided)](std::exception_ptr failure) mutable {
                           decided(std::move(result), audit_outcome(event, std::move(failure)));
                       });
}

Json Core::_enterprise_config() const {
    Json config = read_json_object(data_dir_ / "enterprise_ai.json");
    return config.is_null() ? Json::object() : config;
}

Json Core::_catalog() const {
    Json catalog = read_json_object(data_dir_ / "ai_catalog.json");
    return catalog.is_null() ? default_catalog() : catalog;
}

std::vector<std::string> Core::app_process_names(Json* rejected) const {
    std::vector<std::string> names;
    for (const Json& source : {_catalog(), _enterprise_config()}) {
        for (const std::string& name : usable_texts(source, "process_names", rejected)) {
            if (!trim(name).empty()) names.push_back(lower_ascii(name));
        }
    }
    sort_unique(names);
    return names;
}

std::vector<std::string> Core::configured_paths(Json* rejected) const {
    // Configured paths are taken as written: no .exe test, no case change.
    std::vector<std::string> paths;
    for (const auto& [source, member] :
         {std::pair{_catalog(), "custom_paths"}, std::pair{_enterprise_config(), "executable_paths"}}) {
        for (const std::string& path : usable_texts(source, member, rejected)) {
            if (const std::string_view trimmed = trim(path); !trimmed.empty()) paths.emplace_back(trimmed);
        }
    }
    return paths;
}

std::vector<std::string> Core::_targets(Json& rejected) const {
    std::vector<std::string> targets;
    const CommandResult running = _powershell(app_discovery(app_process_names(&rejected)));
    if (running.ok) {
        const EscapedLines found = read_escaped_lines(running.out);
        add_exe_paths(found.values, targets);
        for (const std::string& line : found.unreadable) rejected.push_back(Json{{"path", line}, {"error", UNREADABLE_PATH}});
    }
    for (std::string& path : configured_paths(&rejected)) targets.push_back(std::move(path));
    sort_unique(targets);
    return targets;
}

CommandResult Core::_remove_rules() {
    std::lock_guard rules(program_rules_mutex_);
    held_rules_.reset();
    return _powershell(REMOVE_PROGRAM_RULES);
}

bool Core::_apply_blocks() { return apply_program_rules().errors.empty(); }

Core::ProgramRules Core::apply_program_rules() {
    const ProgramRules rules = replace_program_rules();
    audit("AI_FIREWALL_BLOCK_SET", Json{{"blocked", rules.blocked}, {"errors", rules.errors}});
    note_left_out(rules.left_out);
    return rules;
}

Core::ProgramRules Core::replace_program_rules(std::latch* discovered) {
    std::lock_guard rules(program_rules_mutex_);
    // Listing the rules and looking for running applications do not depend on each other.
    CommandResult listing;
    std::vector<std::string> targets;
    Json rejected = Json::array();
    // Counted down once: when the discovery is done, or at the latest when this call ends.
    std::once_flag told;
    const auto tell = [&] {
        if (discovered) std::call_once(told, [&] { discovered->count_down(); });
    };
    const std::shared_ptr<void> tell_at_end(nullptr, [&](void*) { tell(); });
    for_each_bounded(2, 2, [&](std::size_t step) {
        if (step == 0) {
            listing = _powershell(LIST_PROGRAM_RULES);
        } else {
            const std::shared_ptr<void> tell_when_done(nullptr, [&](void*) { tell(); });
            targets = _targets(rejected);
        }
    });
    if (!listing.ok) {
        // Without knowing which rules exist nothing can be kept: start over from number 1.
        _powershell(REMOVE_PROGRAM_RULES);
    }
    const std::vector<ProgramRule> existing =
        listing.ok ? parse_rule_listing(listing.out) : std::vector<ProgramRule>{};
    const std::size_t left_out = cap_targets(targets, configured_paths(nullptr), MAX_PROGRAM_RULES);
    const RulePlan plan = plan_program_rules(existing, targets);
    ProgramRules done = carry_out(plan, targets, listing.ok);
    done.left_out = left_out;
    // The kept rules, and the new ones that were made; the removed ones are gone or, if their
    // removal failed, merely left out.
    const std::set<std::string> removed(plan.remove.begin(), plan.remove.end());
    held_rules_.emplace();
    for (const ProgramRule& rule : existing) {
        if (!removed.count(rule.name)) held_rules_->push_back(rule);
    }
    add_made_rules(plan, done);
    for (Json& entry : rejected) done.errors.push_back(std::move(entry));
    return done;
}

void Core::add_made_rules(const RulePlan& plan, const ProgramRules& done) {
    std::set<std::string> blocked;
    for (const Json& path : done.blocked) blocked.insert(path.get<std::string>());
    // A planned creation's path is blocked only when that creation worked.
    for (const ProgramRule& rule : plan.create) {
        if (blocked.count(rule.program)) held_rules_->push_back(rule);
    }
}

Core::ProgramRules Core::add_program_rules(const std::vector<std::string>& paths) {
    std::lock_guard rules(program_rules_mutex_);
    const CommandResult listing = _powershell(LIST_PROGRAM_RULES);
    // Without a listing the rules this service holds stand in for it: a new rule then takes a
    // number after theirs, and one that matches a rule made from outside only duplicates a
    // name, which the next listing sorts out. Late starters are never left unblocked for it.
    if (!listing.ok && !held_rules_) return ProgramRules{};
    std::vector<ProgramRule> existing = listing.ok ? parse_rule_listing(listing.out) : *held_rules_;
    const RulePlan plan = plan_program_rules(existing, paths);
    std::vector<std::string> missing;
    for (const auto& rule : plan.create) missing.push_back(rule.program);
    ProgramRules change = carry_out(plan, missing, false);
    // Whatever the listing showed is still there, and so is each addition that worked.
    held_rules_ = std::move(existing);
    add_made_rules(plan, change);
    return change;
}

Core::ProgramRules Core::carry_out(const RulePlan& plan, const std::vector<std::string>& targets,
                                   bool remove_unwanted) {
    // Created side by side; the results are read back in target order, so the record is the one
    // a loop would give.
    std::vector<CommandResult> created(plan.create.size());
    for_each_bounded(plan.create.size(), MAX_POWERSHELL_PROCESSES, [&](std::size_t i) {
        created[i] = _powershell(create_program_rule(plan.create[i]));
    });
    // Only now that every target has its rule may the unwanted ones go. A rule that stays
    // behind blocks one program too many, and the next block tries again to remove it.
    if (remove_unwanted && !plan.remove.empty()) _powershell(remove_program_rules_named(plan.remove));

    // plan.create follows target order, so one walk pairs each target with its creation.
    ProgramRules rules;
    std::size_t next = 0;
    for (const std::string& target : targets) {
        if (next < plan.create.size() && plan.create[next].program == target) {
            const CommandResult& result = created[next++];
            if (!result.ok) {
                rules.errors.push_back(Json{{"path", target}, {"error", result.err}});
                continue;
            }
        }
        rules.blocked.push_back(target);
    }
    return rules;
}

std::vector<std::string> Core::enterprise_endpoints() const {
    std::vector<std::string> endpoints;
    for (const std::string& endpoint : texts_of(_enterprise_config(), "api_endpoints")) {
        if (std::string cleaned = lower_ascii(trim(endpoint)); !cleaned.empty()) endpoints.push_back(cleaned);
    }
    return endpoints;
}

std::optional<std::string> Core::resolve_enterprise_endpoints(const std::vector<std::string>& endpoints,
                                                              ResolvedEndpoints& resolved,
                                                              const char* failure_event) {
    const std::filesystem::path transient = data_dir_ / "enterprise_endpoints_runtime.json";
    std::lock_guard file(transient_file_mutex_);
    std::optional<std::string> failure;
    bool written = false;
    const auto merge = [&](ResolvedEndpoints found) {
        for (auto& [domain, addresses] : found) resolved[domain] = std::move(addresses);
    };
    try {
        replace_file_atomically(transient, to_indented(Json{{"version", 1},
                                                            {"providers", Json::object()},
                                                            {"custom_endpoints", endpoints}}));
        written = true;
        merge(network::resolve_endpoints(transient));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    std::error_code ignored;
    std::filesystem::remove(transient, ignored);
    if (failure && !written) {
        // A full disk must not unblock the enterprise's names: the refresh would drop their
        // addresses from the rules. The same names are looked up without the file.
        std::vector<std::string> domains(endpoints.begin(), endpoints.end());
        sort_unique(domains);
        try {
            merge(network::resolve_domains(domains));
        } catch (const std::exception&) {
            // A name with no ASCII form: the file would have failed the same way.
        }
    }
    if (failure && failure_event) audit(failure_event, Json{{"error", *failure}});
    return failure;
}

}  // namespace vorn
