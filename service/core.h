#pragma once
// The heart of the control service: the mode record and its file, the three human transitions,
// the authorization gate and the audit trail, with the enforcement that makes each mode true on
// the machine.
//
// Threading: every public member is safe to call from any thread. The record and the last
// marker are replaced whole under state_mutex_; block, recovery and reset are serialised by
// transition_mutex_, which the background refresh also takes right before it rebuilds rules,
// so firewall rebuilds never interleave and a reset is never undone by a late refresh. That lock
// is taken in arrival order, and block requests that arrive while a block waits join it, so a
// flood of blocks delays another transition by at most the block under way and one more.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit.h"
#include "audit_coalescer.h"
#include "trail_space.h"
#include "block_report.h"
#include "fair_mutex.h"
#include "firewall_policy.h"
#include "json_text.h"
#include "network.h"
#include "network_control.h"
#include "program_rules.h"
#include "runner.h"

namespace vorn {

// The application catalogue written at first start.
Json default_catalog();

// An audit record that could not be written (a full disk, a key gone). Enforcement goes on past
// it; a request whose record fails still ends in this failure.
class AuditWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Says a fault the service survives on stderr and in the system log: a record or the mode
// that cannot be written while enforcement goes on, which nobody would see otherwise.
void report_fault(const std::string& text) noexcept;

// Runs steps of an enforcement sequence so that an audit record that cannot be written stops
// none of the steps after it; the first such failure is raised once all of them have run.
class RecordLater {
public:
    template <typename Step>
    void run(Step&& step) {
        try {
            step();
        } catch (const AuditWriteError&) {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
    }
    void raise() const {
        if (failure_) std::rethrow_exception(failure_);
    }
private:
    std::mutex mutex_;
    std::exception_ptr failure_;  // guarded by mutex_
};

class BackgroundEnforcement;

// The most program rules the service keeps. Each costs a PowerShell run when a block makes it
// (MAX_POWERSHELL_PROCESSES at once, about half a second each on Windows, so 256 take about 16 s),
// a line in the records and the report, and a rule in the firewall; an operator machine runs a
// few dozen AI executables at most (each application under a few paths, for a few users), while
// the isolated software can start as many differently placed copies as it likes. Configured
// paths come first; past the cap, a block or a late starter's rules leave the rest out, which is
// audited once per block as PROGRAM_RULE_CAP and counted in the report.
inline constexpr std::size_t MAX_PROGRAM_RULES = 256;

class Core {
public:
    // When the start sequence runs: in the constructor, or when start() is called.
    enum class Start { now, later };
    // Prepares the service from its files (data directory, key, mode record, SERVICE_START) and
    // runs the start sequence as `start` says. Throws when the service cannot come up.
    explicit Core(std::filesystem::path data_dir, Start start = Start::now);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    // Stops the background threads (after their current passes).
    ~Core();

    // The start sequence: the re-creation of program rules in BLOCKED, or the removal of rules
    // left behind in ENABLED, then the background enforcement. block, recovery and reset wait
    // until it is done; status, report and authorize are answered meanwhile. Call at most once,
    // and only after Start::later.
    void start();

    // False while the start sequence runs; status and report then say "starting": true.
    bool started() const { return started_.load(std::memory_order_acquire); }

    // {mode, reason, last}, from memory at once; with "starting": true while the start sequence
    // runs. In BLOCKED it also starts a sweep that stops
    // local model servers, or joins the one under way; that goes on after the reply. The record
    // always holds one of the three modes (a start from one that does not fails closed).
    Json status();
    // Switches to BLOCKED / HUMAN_EMERGENCY from any mode; returns the status record.
    Json block();
    // BLOCKED -> RECOVERY; false in any other mode.
    bool recovery();
    // RECOVERY -> ENABLED; false in any other mode.
    bool reset();
    // What the last block since the start did, in the given view, or null when none ran.
    Json report(BlockReport::View view) const;
    // (allowed, decision code). A null value means none was given. `origin` names the caller,
    // whose routine records may be coalesced (audit_coalescer.h); without one none are.
    std::pair<bool, std::string> authorize(const Json& source, const Json& action, const Json& value,
                                           const OriginLookup& origin = {});
    // authorize() for a caller that must not wait for the trail: the decision is taken at once
    // and handed to `decided` once its audit record, if it has one written now, is in the trail
    // (then on the audit writer's thread), or with the failure that authorize() would have
    // thrown. `origin` is asked, if at all, before this returns.
    using Decided = std::function<void(std::pair<bool, std::string> decision, std::exception_ptr failure)>;
    void authorize_then(const Json& source, const Json& action, const Json& value, const OriginLookup& origin,
                        Decided decided);

    void save();
    // Throws AuditWriteError when the record cannot be written, after saying so on stderr and
    // in the system log.
    void audit(const std::string& event, const Json& detail);
    // audit() for a routine record (DENY, ALLOW, ACCESS_DENIED) that a request of `origin` with
    // `source` and `action` caused: past the coalescer's burst, an unprivileged account's are
    // counted for its summary instead, and below the trail's free-space reserve they are
    // dropped and counted (RECORDS_DROPPED once there is room again).
    void audit_routine(const std::string& event, const Json& detail, const Json& source, const Json& action,
                       const OriginLookup& origin);

    const std::filesystem::path& data_dir() const { return data_dir_; }

    // Application blocking.
    Json _enterprise_config() const;
    Json _catalog() const;
    // Configured names and paths that no script can carry are left out and added to `rejected`
    // as {path, error}, so the record shows them.
    std::vector<std::string> _targets(Json& rejected) const;
    CommandResult _remove_rules();
    bool _apply_blocks();

private:
    // The refresh, sweeps and late starters run on its threads and use the members below.
    friend class BackgroundEnforcement;

    // One block that has not yet begun; every block request that arrives before it begins is
    // answered by it.
    struct SharedBlock {
        bool done = false;             // guarded by block_mutex_
        std::exception_ptr failure;    // set before done
    };
    struct ProgramRules {
        Json blocked = Json::array();
        Json errors = Json::array();  // [{"path", "error"}]
        std::size_t left_out = 0;     // targets left without a rule by MAX_PROGRAM_RULES
    };
    // Brings the program rules to the current targets and audits AI_FIREWALL_BLOCK_SET.
    ProgramRules apply_program_rules();
    // Brings the program rules to the current targets, make before break (program_rules.h).
    // `discovered` is counted down once the running applications have been looked for (also
    // when that fails), so a caller can hold back what would end them until then.
    ProgramRules replace_program_rules(std::latch* discovered = nullptr);
    // Creates rules for those of `paths` that have none yet; removes nothing. When the listing
    // fails, the rules this service holds stand in for it.
    ProgramRules add_program_rules(const std::vector<std::string>& paths);
    // Adds to held_rules_ the rules of `plan` whose creation `done` reports as worked.
    // REQUIRES: program_rules_mutex_ held, held_rules_ set.
    void add_made_rules(const RulePlan& plan, const ProgramRules& done);
    // Creates the planned rules side by side and then, when asked, removes the unwanted ones.
    // REQUIRES: program_rules_mutex_ held.
    ProgramRules carry_out(const RulePlan& plan, const std::vector<std::string>& targets,
                           bool remove_unwanted);
    // The discovery names of the catalogue and the enterprise configuration, and the paths they
    // configure (both read afresh); entries no script can carry go to `rejected` when given.
    std::vector<std::string> app_process_names(Json* rejected) const;
    std::vector<std::string> configured_paths(Json* rejected) const;

    struct Decision {
        bool allowed = false;
        std::string reason;
        const char* event = nullptr;  // the audit record it takes, if any
    };
    // The authorization gate without its audit record; sets the last marker.
    Decision decide(const Json& source, const Json& action, const Json& value);
    // Whether audit_routine writes the record now; counts it when it does not.
    bool admit_routine(const std::string& event, const Json& source, const Json& action, const OriginLookup& origin);
    // What a caller of audit() is told of the record's outcome: null, or the AuditWriteError to
    // raise. Says on stderr and in the system log when records begin and cease to be lost.
    std::exception_ptr audit_outcome(const std::string& event, std::exception_ptr failure);

    Json record() const;
    bool mode_is(const char* mode) const;
    // The enterprise endpoints, trimmed and lower-cased, in file order with duplicates.
    std::vector<std::string> enterprise_endpoints() const;
    // Resolves the enterprise endpoints through the transient endpoint file into `resolved`;
    // a failure is audited as `failure_event` (unless that is null), leaves `resolved` as it was
    // and is returned.
    std::optional<std::string> resolve_enterprise_endpoints(const std::vector<std::string>& endpoints,
                                      ResolvedEndpoints& resolved, const char* failure_event);
    // Appends SERVICE_START with the mode, the reason, how the record was found ("loaded",
    // "missing", "damaged") and how the audit head was found; a failure is reported, not thrown.
    void record_start(const char* record_found);
    void run_shared_block(SharedBlock& block);
    void run_block_sequence(BlockReport& report);
    // Adds model servers a stop ended to stopped_since_block_.
    void note_stopped(const std::vector<std::string>& names);
    // Keeps the number of targets the cap leaves out for the report, and audits PROGRAM_RULE_CAP
    // the first time since the block that any is left out.
    void note_left_out(std::size_t left_out);
    // Checks whether the firewall applies the rules (firewall_policy.h), keeps the verdict for
    // status and report, and audits FIREWALL_NOT_ENFORCED, FIREWALL_NOT_VERIFIED or
    // FIREWALL_ENFORCED when it differs from the one last recorded; a record that cannot be
    // written is reported by audit() and tried again at the next check.
    // REQUIRES: transition_mutex_ held, so no rule is made or removed while the stores are compared.
    firewall_policy::Verdict check_firewall_policy();
    // The text of the latest verdict (firewall_policy.h) unless it is "enforced" or there is
    // none yet.
    std::optional<std::string> firewall_doubt() const;
    // Removes the rules of both families that a reset cut short after its save left behind.
    void remove_leftover_rules();
    void replace_record(Json record);
    // Writes a coalescer's summary, unless the trail is below its reserve.
    void audit_summary(const Json& detail);
    void write_record(const Json& record);

    const std::filesystem::path data_dir_;
    AuditTrail audit_;

    mutable std::mutex state_mutex_;
    Json record_;       // guarded by state_mutex_
    std::string last_;  // guarded by state_mutex_
    std::optional<BlockReport> last_block_;  // guarded by state_mutex_
    // Model servers stopped since the latest block began, by it or by any sweep, each named
    // once, first stop first: a sweep may get to a server before the block's own stop does.
    std::vector<std::string> stopped_since_block_;  // guarded by state_mutex_
    std::size_t left_out_since_block_ = 0;           // guarded by state_mutex_
    bool cap_audited_ = false;                       // guarded by state_mutex_
    // The latest check of the firewall policy; nothing before the first.
    std::optional<firewall_policy::Verdict> firewall_;  // guarded by state_mutex_
    // The verdict the trail holds last; with none recorded yet the rules count as applied, so a
    // machine whose policy is sound gets no record at all.
    firewall_policy::Verdict firewall_recorded_{firewall_policy::Enforcement::enforced, {}, {}};  // guarded by transition_mutex_

    // How often the background enforcement lists the address rules and checks the firewall
    // policy.
    const std::chrono::seconds verify_period_;
    FairMutex transition_mutex_;
    network_control::AddressRules address_rules_;  // guarded by transition_mutex_
    std::mutex program_rules_mutex_;  // one change of the program rules at a time
    std::mutex block_mutex_;
    std::condition_variable block_done_;
    std::shared_ptr<SharedBlock> pending_block_;  // guarded by block_mutex_
    std::atomic<unsigned long> lost_records_{0};  // audit records lost since the last one written
    // The program rules this service knows to exist: those the last listing showed and it kept,
    // and those it made since; nothing when unknown. It stands in for a listing that fails, and
    // may only ever hold too few (a path then gets a second rule), never a rule that is gone.
    std::optional<std::vector<ProgramRule>> held_rules_;  // guarded by program_rules_mutex_
    std::mutex transient_file_mutex_;  // one enterprise resolution at a time uses the file

    TrailSpace trail_space_;
    AuditCoalescer coalescer_;  // writes through audit(), so made after what that uses
    std::atomic<bool> started_{false};  // true once start() has set background_
    // Last member: started when everything else exists, stopped before anything else goes.
    std::unique_ptr<BackgroundEnforcement> background_;
};

// Cuts sorted, distinct `targets` to `room` entries, the configured paths first and then the
// others in their order, and returns how many were left out.
std::size_t cap_targets(std::vector<std::string>& targets, const std::vector<std::string>& configured,
                        std::size_t room);

// The value of an authorization query as a number: JSON numbers, true/false as 1/0, and decimal
// text with optional surrounding white space, sign, fraction, exponent, or inf/infinity/nan.
std::optional<double> authorization_number(const Json& value);

}  // namespace vorn
