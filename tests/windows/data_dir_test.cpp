/*
 * Checks that `data_directory()` gives the VORN folder under ProgramData and keeps giving it while
 * PROGRAMDATA and USERPROFILE hold other values. The second test changes the environment of the
 * whole process, so it saves both variables first and puts them back at the end.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "data_dir.h"

namespace vorn {
namespace {

// Sets a variable in both copies of the environment: the CRT's and the process's.
void set_variable(const std::wstring& name, const std::wstring& value) {
    // An empty value removes the name from the CRT's copy, while the next call leaves it present
    // but empty in the process's.
    ASSERT_EQ(_wputenv((name + L"=" + value).c_str()), 0);
    ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), value.c_str()));
}

std::wstring variable(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value ? value : L"";
}

TEST(WindowsDataDirectory, IsVornUnderTheProgramDataFolder) {
    const std::filesystem::path folder = data_directory();
    // Skips the drive letter, which may differ between machines.
    EXPECT_EQ(folder.native().substr(1), L":\\ProgramData\\VORN");
    EXPECT_EQ(folder, std::filesystem::path(variable(L"PROGRAMDATA")) / L"VORN")
        << "the system's own PROGRAMDATA names the same folder";
}

// An elevated console inherits variables the account's unelevated programs may set.
TEST(WindowsDataDirectory, IgnoresTheEnvironment) {
    const std::filesystem::path folder = data_directory();
    const std::wstring programdata = variable(L"PROGRAMDATA");
    const std::wstring profile = variable(L"USERPROFILE");
    for (const wchar_t* planted : {L"C:\\Users\\Public\\Planted", L"C:\\Donn\u00e9es \u6570\u636e", L""}) {
        set_variable(L"PROGRAMDATA", planted);
        set_variable(L"USERPROFILE", planted);
        // A failed EXPECT does not leave the test, so the restoring calls below still run.
        EXPECT_EQ(data_directory(), folder) << "PROGRAMDATA and USERPROFILE set to \"" << std::filesystem::path(planted).string() << '"';
    }
    set_variable(L"PROGRAMDATA", programdata);
    set_variable(L"USERPROFILE", profile);
}

}  // namespace
}  // namespace vorn
