#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <random>
#include <string>

#include "powershell_path.h"
#include "process.h"
#include "runner.h"
#include "script_values.h"
#include "sim_state.h"
#include "win32.h"

namespace vorn {
namespace {

// The administrators' registry value that points the service at another powershell.exe.
bool set_override(const std::wstring& path, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VORN", 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const auto bytes = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
    const bool set = RegSetValueExW(key, L"PowerShellPath", 0, type,
                                    reinterpret_cast<const BYTE*>(path.c_str()), bytes) == ERROR_SUCCESS;
    RegCloseKey(key);
    return set;
}

void clear_override() {
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VORN", L"PowerShellPath");
}

std::filesystem::path own_folder() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path();
}

// A fresh simulated machine for each test, named to the stand-in through VORN_SIM_DIR; the
// runner reaches the stand-in beside this program through the registry override.
class WindowsRunner : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        dir_ = std::filesystem::temp_directory_path() / ("vorn-sim-" + std::to_string(seed()));
        sim::StateFolder(dir_).init();
        ASSERT_TRUE(SetEnvironmentVariableW(L"VORN_SIM_DIR", dir_.c_str()));
        ASSERT_TRUE(set_override(stand_in().native()));
    }
    void TearDown() override {
        clear_override();
        SetEnvironmentVariableW(L"VORN_SIM_DIR", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    static std::filesystem::path stand_in() { return own_folder() / L"powershell.exe"; }
    sim::StateFolder folder() const { return sim::StateFolder(dir_); }

    std::filesystem::path dir_;
};

// The stand-in splits its command line with CommandLineToArgvW, as Windows PowerShell does, and
// logs what it got.
TEST_F(WindowsRunner, ScriptArrivesAsOneArgumentByteForByte) {
    const std::string path =
        "C:\\Users' Tools\\say \"hi\"\\ back\\\\\"slash\\ caf\xc3\xa9 \xe2\x80\x99q\\app.exe";
    const std::string script = "New-NetFirewallRule -DisplayName 'VORN - AI BLOCK - 001' "
                               "-Direction Outbound -Program " +
                               ps_quote(path) + " -Action Block -Profile Any | Out-Null";
    const CommandResult result = _powershell(script);
    EXPECT_TRUE(result.ok) << result.err;

    const auto runs = folder().invocations();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive",
                                                      "-ExecutionPolicy", "Bypass", "-Command", script}));
    EXPECT_EQ(runs[0].script, script);
    const auto rules = folder().machine().rules;
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].display_name, "VORN - AI BLOCK - 001");
    EXPECT_EQ(rules[0].program, path);
}

// A one-shot child writes in the console's OEM code page (the stand-in's Windows build as Windows
// PowerShell 5.1 does): its text is read in GetOEMCP(), and escaped values come through whole
// whatever that page holds.
TEST_F(WindowsRunner, OutputIsReadInTheOemCodePageAndEscapedValuesComeBackWhole) {
    const std::wstring wide = L"Jos\u00E9";
    char oem[16] = {};
    const int length = WideCharToMultiByte(CP_OEMCP, 0, wide.c_str(), static_cast<int>(wide.size()), oem,
                                           sizeof oem, nullptr, nullptr);
    ASSERT_GT(length, 0);
    EXPECT_EQ(console_output_text(std::string(oem, static_cast<std::size_t>(length))), "Jos\xC3\xA9");

    const std::string path = "C:\\Users\\Jos\xC3\xA9\\\xE6\x9D\xB1\xE4\xBA\xAC\\claude.exe";
    folder().update([&](sim::Machine& m) {
        m.processes.push_back({1000, "claude.exe", path});
        m.faults.warn = {{"claude", "Jos\xC3\xA9"}};
    });
    const CommandResult result = _powershell(
        "$names=@('claude'); Get-Process -ErrorAction SilentlyContinue | Where-Object { $names "
        "-contains $_.ProcessName.ToLower() } | ForEach-Object { try { if ($_.Path) { $_.Path } } "
        "catch {} } | Sort-Object -Unique | ForEach-Object { " + ps_escaped("$_") + " }");
    EXPECT_TRUE(result.ok) << result.err;
    EXPECT_EQ(read_escaped_lines(result.out).values, std::vector<std::string>{path});
    EXPECT_EQ(result.err, "Jos\xC3\xA9") << "GetOEMCP() " << GetOEMCP();
}

// Application paths may be longer than MAX_PATH (a long-path-aware program, \\?\ names): the
// firewall is handed the whole path, whatever it makes of it.
TEST_F(WindowsRunner, ApplicationPathsLongerThanMaxPathReachTheRuleWhole) {
    std::string path = "C:\\Users\\op\\AppData\\Local";
    while (path.size() < 300) path += "\\n\xc3\xa9sted folder";
    path += "\\app.exe";
    ASSERT_GT(win32::widen(path).size(), std::size_t{MAX_PATH});
    const CommandResult result = _powershell("New-NetFirewallRule -DisplayName 'VORN - AI BLOCK - 001' "
                                             "-Direction Outbound -Program " + ps_quote(path) +
                                             " -Action Block -Profile Any | Out-Null");
    EXPECT_TRUE(result.ok) << result.err;
    const auto rules = folder().machine().rules;
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].program, path);
}

// Windows starts no program from a path of MAX_PATH characters or more: an override that long
// fails every run with that said, not with the system's text.
TEST_F(WindowsRunner, APowerShellPathOfMaxPathOrMoreFailsSayingSo) {
    std::wstring path = L"C:\\Tools";
    while (path.size() < MAX_PATH + 10) path += L"\\PowerShell";
    path += L"\\powershell.exe";
    ASSERT_TRUE(set_override(path));
    const CommandResult result = _powershell_reporting("Stop-Process -Name 'ollama' -Force -ErrorAction Stop");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.err.find("its path has " + std::to_string(path.size()) + " characters"), std::string::npos)
        << result.err;
    EXPECT_TRUE(folder().invocations().empty());
}

TEST_F(WindowsRunner, FailingScriptGivesItsExitStatusAndErrorText) {
    const CommandResult result = _powershell("Get-Unknown 'x'");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << "line ends are not normalised";
    ASSERT_EQ(folder().invocations().size(), 1u);
}

// The executable search would find the stand-in beside this program first; the runner instead
// starts the system's own copy (wine's stub, which prints nothing and exits 0) unless the
// override names an absolute path.
TEST_F(WindowsRunner, StartsPowerShellByItsAbsolutePathInTheSystemFolder) {
    EXPECT_EQ(powershell_program(), win32::narrow(stand_in().native()));

    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    const std::string system_copy =
        win32::narrow(std::wstring(system, length) + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
    // No value, a relative name, and a value to be expanded in the service's environment
    // (which is not what an administrator reads in the registry) all leave the system's own.
    const std::pair<std::wstring, DWORD> refused[] = {
        {L"", REG_SZ}, {L"powershell.exe", REG_SZ}, {stand_in().native(), REG_EXPAND_SZ}};
    for (const auto& [override, type] : refused) {
        clear_override();
        if (!override.empty()) {
            ASSERT_TRUE(set_override(override, type));
        }
        EXPECT_EQ(powershell_program(), system_copy) << win32::narrow(override) << " of type " << type;
    }
    const CommandResult result = _powershell("Stop-Process -Name 'ollama' -Force -ErrorAction Stop");
    EXPECT_TRUE(result.ok) << result.err;
    EXPECT_TRUE(folder().invocations().empty()) << "the stand-in found by the search was started";
}

}  // namespace
}  // namespace vorn
