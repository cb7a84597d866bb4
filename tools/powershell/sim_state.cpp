/*
 * Keeps the simulated machine as JSON files in one folder and converts between them and the C++
 * structs. The public calls that touch the files take state.lock, directly or through update, and
 * the helpers rely on that without locking themselves. _load reads four files through _read_json
 * and the _from converters; _save goes back through the _json converters and _write_file. The
 * invocation log stands apart: one record per line, appended instead of rewritten. Unparsable JSON
 * and values of the wrong type reach the caller as SimError.
 */
#include "sim_state.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim_platform.h"

namespace vorn::sim {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const char* RULES_FILE = "rules.json";
const char* PROCESSES_FILE = "processes.json";
const char* FAULTS_FILE = "faults.json";
const char* POLICY_FILE = "policy.json";
const char* INVOCATIONS_FILE = "invocations.jsonl";
// Kept apart from the state files because those are replaced by renaming. The lock belongs to the
// file that was opened, so putting a new file under this name would let two holders in at once.
const char* LOCK_FILE = "state.lock";

std::string _dump(const Json& value, int indent) {
    // Bytes that are not valid UTF-8 are written as the replacement character, where the library's
    // default would throw. An indent of -1 puts the whole value on one line, with line breaks
    // inside strings escaped; the invocation log depends on that.
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Nothing when the file does not exist.
std::optional<std::string> _read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A missing file stands for default state, but one that exists and cannot be opened must
        // not: update would save the defaults over it.
        if (!fs::exists(file)) return std::nullopt;
        throw SimError("cannot read " + file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's JSON, which must be of the fallback's type (array or object).
Json _read_json(const fs::path& file, Json fallback) {
    auto text = _read_file(file);
    if (!text) return fallback;
    Json value;
    try {
        value = Json::parse(*text);
    } catch (const Json::exception& error) {
        throw SimError("damaged state file " + file.string() + ": " + error.what());
    }
    // Parsing alone is not enough: an object in rules.json would otherwise be iterated value by
    // value as if it were the list of rules.
    if (value.type() != fallback.type()) {
        throw SimError("damaged state file " + file.string() + ": it must hold a JSON " +
                       fallback.type_name());
    }
    return value;
}

void _write_file(const fs::path& file, const std::string& text) {
    // The temporary file sits beside its target, so the rename stays within one file system. The
    // pid keeps processes apart, and the folder lock keeps apart the threads of one process.
    fs::path temporary = file;
    temporary += ".tmp." + std::to_string(current_pid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        // Checked after the flush, so that a full disk shows up here, while the target still has
        // its old content. The block then closes the stream before the file is renamed.
        if (!out) throw SimError("cannot write " + temporary.string());
    }
    replace_file(temporary, file);
}

template <typename T>
T _get(const Json& object, const char* key, T fallback) {
    // A missing key and an explicit null both give the fallback. A value that cannot be converted,
    // such as text where a number belongs, makes get throw a Json::exception, which _load,
    // invocations and faults turn into SimError.
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    return found->get<T>();
}

std::optional<std::string> _optional_text(const Json& object, const char* key) {
    // Nothing and an empty text stay distinct: for a host fault, nothing affects no script, while
    // an empty text affects every one.
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return found->get<std::string>();
}

Json _optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json _rules_json(const std::vector<Rule>& rules) {
    Json list = Json::array();
    for (const auto& rule : rules) {
        // These keys must match those read in _rules_from. A key renamed on one side only raises
        // no error, as the reader silently falls back to its default.
        list.push_back({{"name", rule.name},
                        {"display_name", rule.display_name},
                        {"direction", rule.direction},
                        {"action", rule.action},
                        {"profile", rule.profile},
                        {"enabled", rule.enabled},
                        {"program", _optional_json(rule.program)},
                        {"remote_addresses", rule.remote_addresses}});
    }
    return list;
}

std::vector<Rule> _rules_from(const Json& list) {
    std::vector<Rule> rules;
    for (const auto& item : list) {
        Rule rule;
        rule.name = _get<std::string>(item, "name", "");
        rule.display_name = _get<std::string>(item, "display_name", "");
        // The fallbacks here are the values a new Rule already has, so the defaults of these
        // fields are set in the struct alone.
        rule.direction = _get<std::string>(item, "direction", rule.direction);
        rule.action = _get<std::string>(item, "action", rule.action);
        rule.profile = _get<std::string>(item, "profile", rule.profile);
        rule.enabled = _get<bool>(item, "enabled", true);
        rule.program = _optional_text(item, "program");
        rule.remote_addresses =
            _get<std::vector<std::string>>(item, "remote_addresses", std::vector<std::string>{});
        rules.push_back(std::move(rule));
    }
    return rules;
}

Json _processes_json(const std::vector<Process>& processes) {
    Json list = Json::array();
    for (const auto& process : processes) {
        list.push_back(
            {{"pid", process.pid}, {"name", process.name}, {"path", _optional_json(process.path)}});
    }
    return list;
}

std::vector<Process> _processes_from(const Json& list) {
    std::vector<Process> processes;
    for (const auto& item : list) {
        processes.push_back(Process{_get<long>(item, "pid", 0), _get<std::string>(item, "name", ""),
                                    _optional_text(item, "path")});
    }
    return processes;
}

Json _faults_json(const Faults& faults) {
    Json fail = Json::array();
    for (const auto& fault : faults.fail) {
        fail.push_back({{"contains", fault.contains},
                        {"exit_code", fault.exit_code},
                        {"stdout", fault.out},
                        {"stderr", fault.err}});
    }
    Json warn = Json::array();
    for (const auto& warning : faults.warn) {
        warn.push_back({{"contains", warning.contains}, {"stderr", warning.err}});
    }
    Json json = {{"delay_ms", faults.delay_ms},
                 {"fail", fail},
                 {"warn", warn},
                 {"vanish_on_stop", faults.vanish_on_stop},
                 {"hang", faults.hang}};
    const HostFaults& host = faults.host;
    // Host faults are written only when one differs from its default; _faults_from reads a missing
    // "host" as an empty object and so restores the same defaults. A new HostFaults field has to
    // join this condition, or setting it alone would be lost on save.
    if (host.hang || host.die || host.bad_frame || host.refuse_hello || host.language != "FullLanguage") {
        json["host"] = {{"hang", _optional_json(host.hang)},
                        {"die", _optional_json(host.die)},
                        {"bad_frame", _optional_json(host.bad_frame)},
                        {"refuse_hello", host.refuse_hello},
                        {"language", host.language}};
    }
    return json;
}

Faults _faults_from(const Json& object) {
    Faults faults;
    faults.delay_ms = _get<long>(object, "delay_ms", 0);
    for (const auto& item : object.value("fail", Json::array())) {
        faults.fail.push_back(ScriptFault{
            _get<std::string>(item, "contains", ""), _get<int>(item, "exit_code", 1),
            _get<std::string>(item, "stdout", ""), _get<std::string>(item, "stderr", "")});
    }
    for (const auto& item : object.value("warn", Json::array())) {
        faults.warn.push_back(Warning{_get<std::string>(item, "contains", ""),
                                      _get<std::string>(item, "stderr", "")});
    }
    faults.vanish_on_stop =
        _get<std::vector<std::string>>(object, "vanish_on_stop", std::vector<std::string>{});
    faults.hang = _get<std::vector<std::string>>(object, "hang", std::vector<std::string>{});
    const Json host = object.value("host", Json::object());
    faults.host = HostFaults{_optional_text(host, "hang"), _optional_text(host, "die"),
                             _optional_text(host, "bad_frame"), _get<bool>(host, "refuse_hello", false),
                             _get<std::string>(host, "language", "FullLanguage")};
    return faults;
}

Json _policy_json(const Policy& policy) {
    Json profiles = Json::array();
    for (const auto& profile : policy.profiles) {
        profiles.push_back({{"name", profile.name},
                            {"enabled", profile.enabled},
                            {"allow_local_firewall_rules", profile.allow_local_firewall_rules}});
    }
    return {{"profiles", profiles}, {"local_rules_in_active_store", policy.local_rules_in_active_store}};
}

Policy _policy_from(const Json& object) {
    Policy policy;
    // Without the key, the three default profiles of Policy stay. With it, the list replaces them
    // entirely, so an empty array means a machine without profiles.
    if (object.contains("profiles")) {
        policy.profiles.clear();
        for (const auto& item : object.at("profiles")) {
            policy.profiles.push_back(FirewallProfile{_get<std::string>(item, "name", ""),
                                                      _get<std::string>(item, "enabled", "True"),
                                                      _get<std::string>(item, "allow_local_firewall_rules", "NotConfigured")});
        }
    }
    policy.local_rules_in_active_store = _get<bool>(object, "local_rules_in_active_store", true);
    return policy;
}

Machine _load(const fs::path& dir) {
    try {
        Machine machine;
        machine.rules = _rules_from(_read_json(dir / RULES_FILE, Json::array()));
        machine.processes = _processes_from(_read_json(dir / PROCESSES_FILE, Json::array()));
        machine.faults = _faults_from(_read_json(dir / FAULTS_FILE, Json::object()));
        machine.policy = _policy_from(_read_json(dir / POLICY_FILE, Json::object()));
        return machine;
    } catch (const Json::exception& error) {
        throw SimError("damaged state in " + dir.string() + ": " + error.what());
    }
}

// The files are replaced one after another, each atomically but not as a group. It is the caller's
// lock that keeps others from seeing new rules beside old processes.
void _save(const fs::path& dir, const Machine& machine) {
    _write_file(dir / RULES_FILE, _dump(_rules_json(machine.rules), 2) + "\n");
    _write_file(dir / PROCESSES_FILE, _dump(_processes_json(machine.processes), 2) + "\n");
    _write_file(dir / FAULTS_FILE, _dump(_faults_json(machine.faults), 2) + "\n");
    _write_file(dir / POLICY_FILE, _dump(_policy_json(machine.policy), 2) + "\n");
}

}  // namespace

std::string Process::process_name() const {
    constexpr std::string_view EXE = ".exe";
    // Strictly longer, so a name that is just ".exe" is kept whole. The comparison ignores case
    // and strips one suffix: "Claude.EXE" gives "Claude", "a.exe.exe" gives "a.exe".
    if (name.size() > EXE.size()) {
        std::string tail = name.substr(name.size() - EXE.size());
        std::transform(tail.begin(), tail.end(), tail.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (tail == EXE) return name.substr(0, name.size() - EXE.size());
    }
    return name;
}

int max_concurrent(const std::vector<Invocation>& invocations) {
    // Sweep over start (+1) and end (-1) events; at equal times starts come first, so runs
    // that touch count as overlapping.
    std::vector<std::pair<std::int64_t, int>> events;
    for (const auto& run : invocations) {
        // The stored sign is the reverse of the effect on the count: -1 marks a start, so that
        // sorting the pairs puts it before an end (1) of the same time, and the loop subtracts it.
        // Runs 10 to 20 and 20 to 30 sort as (10,-1), (20,-1), (20,1), (30,1); the count goes 1,
        // 2, 1, 0 and the result is 2. No runs give 0.
        events.emplace_back(run.start_us, -1);
        events.emplace_back(run.end_us, 1);
    }
    std::sort(events.begin(), events.end());
    int running = 0;
    int most = 0;
    for (const auto& [time, kind] : events) {
        running -= kind;
        most = std::max(most, running);
    }
    return most;
}

std::int64_t now_us() {
    using namespace std::chrono;
    // The wall clock, because times recorded by different processes are compared with each other;
    // a steady clock has no agreed starting point.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

StateFolder::StateFolder(fs::path dir) : dir_(std::move(dir)) {}

void StateFolder::init() const {
    std::error_code error;
    // The folder has to exist before the lock, since StateLock creates the lock file but not its
    // directory. A folder that is already there is no error.
    fs::create_directories(dir_, error);
    if (error) throw SimError("cannot create " + dir_.string() + ": " + error.message());
    StateLock lock(dir_ / LOCK_FILE);
    _save(dir_, Machine{});
    _write_file(dir_ / INVOCATIONS_FILE, "");
}

Machine StateFolder::machine() const {
    StateLock lock(dir_ / LOCK_FILE);
    return _load(dir_);
}

void StateFolder::update(const std::function<void(Machine&)>& change) const {
    StateLock lock(dir_ / LOCK_FILE);
    Machine machine = _load(dir_);
    // Runs while the lock is held, so `change` must not call a locking method for the same folder:
    // that call would open the lock file again and wait for this one forever. If `change` throws,
    // nothing is saved.
    change(machine);
    _save(dir_, machine);
}

long StateFolder::add_process(const std::string& name, std::optional<std::string> path) const {
    long pid = 0;
    update([&](Machine& machine) {
        // Windows hands out pids in steps of four.
        pid = 1000;
        // One step past the highest pid, so gaps are not reused: an empty table gives 1000, and
        // pids 1000 and 2000 give 2004.
        for (const auto& process : machine.processes) pid = std::max(pid, process.pid + 4);
        machine.processes.push_back(Process{pid, name, std::move(path)});
    });
    return pid;
}

std::vector<Invocation> StateFolder::invocations() const {
    StateLock lock(dir_ / LOCK_FILE);
    std::vector<Invocation> runs;
    auto text = _read_file(dir_ / INVOCATIONS_FILE);
    if (!text) return runs;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // Blank lines are skipped, but one damaged record fails the whole call instead of being
        // dropped, which would falsify counts of runs.
        if (line.empty()) continue;
        try {
            Json item = Json::parse(line);
            runs.push_back(
                Invocation{_get<long>(item, "pid", 0), _get<std::int64_t>(item, "start_us", 0),
                           _get<std::int64_t>(item, "end_us", 0),
                           _get<std::vector<std::string>>(item, "args", {}),
                           _optional_text(item, "script"), _get<int>(item, "exit_code", 0),
                           _get<bool>(item, "in_host", false)});
        } catch (const Json::exception& error) {
            throw SimError("damaged invocation log: " + std::string(error.what()));
        }
    }
    return runs;
}

void StateFolder::append_invocation(const Invocation& run) const {
    Json record = {{"pid", run.pid},
                   {"start_us", run.start_us},
                   {"end_us", run.end_us},
                   {"args", run.args},
                   {"script", _optional_json(run.script)},
                   {"exit_code", run.exit_code}};
    // Written only when true; invocations reads a missing key as false.
    if (run.in_host) record["in_host"] = true;
    // Taken after the record is built, to hold it briefly, and declared before the stream:
    // destruction runs in reverse, so the log is closed before the lock is released.
    StateLock lock(dir_ / LOCK_FILE);
    // One whole line per write, under the lock, so records never interleave.
    std::ofstream out(dir_ / INVOCATIONS_FILE, std::ios::binary | std::ios::app);
    out << _dump(record, -1) << '\n';
    out.flush();
    if (!out) throw SimError("cannot append to " + (dir_ / INVOCATIONS_FILE).string());
}

Faults StateFolder::faults() const {
    StateLock lock(dir_ / LOCK_FILE);
    try {
        // Reads faults.json alone, so damage in the other state files does not matter here.
        return _faults_from(_read_json(dir_ / FAULTS_FILE, Json::object()));
    } catch (const Json::exception& error) {
        throw SimError("damaged faults file: " + std::string(error.what()));
    }
}

}  // namespace vorn::sim
