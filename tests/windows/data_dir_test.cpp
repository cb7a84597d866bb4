#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "data_dir.h"

namespace vorn {
namespace {

// The CRT keeps its own copy of the environment, which is what the data directory reads.
void set_variable(const std::wstring& name, const std::wstring& value) {
    ASSERT_EQ(_wputenv((name + L"=" + value).c_str()), 0);
}

TEST(WindowsDataDirectory, IsVornUnderProgramData) {
    const wchar_t* programdata = _wgetenv(L"PROGRAMDATA");
    ASSERT_NE(programdata, nullptr) << "Windows (and wine) always set PROGRAMDATA";
    EXPECT_EQ(data_directory(), std::filesystem::path(programdata) / L"VORN");
    EXPECT_EQ(data_directory().native().substr(1), L":\\ProgramData\\VORN");
}

TEST(WindowsDataDirectory, FollowsProgramDataOutsideTheAnsiCodePage) {
    const std::wstring saved = _wgetenv(L"PROGRAMDATA");
    set_variable(L"PROGRAMDATA", L"C:\\Donn\u00e9es \u6570\u636e");
    EXPECT_EQ(data_directory().native(), L"C:\\Donn\u00e9es \u6570\u636e\\VORN");
    set_variable(L"PROGRAMDATA", saved);
}

TEST(WindowsDataDirectory, FallsBackToTheUserProfileWhenUnset) {
    const std::wstring saved = _wgetenv(L"PROGRAMDATA");
    set_variable(L"PROGRAMDATA", L"");  // on Windows an empty value removes the variable
    ASSERT_EQ(_wgetenv(L"PROGRAMDATA"), nullptr);
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(data_directory(), std::filesystem::path(profile) / L"VORN");
    set_variable(L"PROGRAMDATA", saved);
}

}  // namespace
}  // namespace vorn
