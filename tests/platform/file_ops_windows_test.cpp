#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <set>
#include <string>

#include "file_ops.h"
#include "temp_dir.h"
#include "win32.h"

namespace vorn {
namespace {

using test::TempDir;

std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "?";
    std::string out = win32::narrow(text);
    LocalFree(text);
    return out;
}

std::string current_user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// Checks that a descriptor grants full access to exactly this user, SYSTEM and Administrators
// and is protected from inheritance.
void expect_private(PSECURITY_DESCRIPTOR descriptor) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the folder's entries must not be inherited";
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl) << "no DACL would admit everyone";

    std::set<std::string> admitted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
        admitted.insert(sid_text(&allowed->SidStart));
    }
    EXPECT_EQ(admitted, (std::set<std::string>{current_user_sid(), "S-1-5-18", "S-1-5-32-544"}));
}

TEST(FileOpsWindows, PrivateDescriptorAdmitsOnlyThisUserSystemAndAdministrators) {
    expect_private(win32::private_security_descriptor().get());
}

TEST(FileOpsWindows, PrivateFileCarriesThePrivateDescriptor) {
    if (win32::running_under_wine()) {
        GTEST_SKIP() << "wine derives file security from Unix modes and stores no DACL";
    }
    TempDir dir;
    const auto key = dir / "key.bin";
    create_private_file(key, "k");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(key.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &descriptor),
              ERROR_SUCCESS);
    std::unique_ptr<void, win32::LocalFreer> owner(descriptor);
    expect_private(descriptor);
}

// Another program holding the file open without delete sharing (a virus scanner, an editor)
// makes the final move fail: the old content stays and the temporary file goes.
TEST(FileOpsWindows, ReplaceBlockedByAnOpenHandleKeepsTheOldContent) {
    TempDir dir;
    const auto file = dir / "state.json";
    replace_file_atomically(file, "old");
    HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::string message;
    try {
        replace_file_atomically(file, "new");
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    CloseHandle(holder);
    EXPECT_EQ(message.rfind("replace " + file.string() + ": ", 0), 0u) << message;
    EXPECT_EQ(read_file(file), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
}  // namespace vorn
