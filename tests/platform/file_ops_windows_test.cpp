#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

#include "file_ops.h"
#include "file_security.h"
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

// Checks that a descriptor grants full access to exactly this user, SYSTEM and Administrators,
// passed down with `inheritance`, and is protected from inheritance itself.
void expect_private(PSECURITY_DESCRIPTOR descriptor, BYTE inheritance = 0) {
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
        EXPECT_EQ(allowed->Header.AceFlags & VALID_INHERIT_FLAGS, inheritance);
        admitted.insert(sid_text(&allowed->SidStart));
    }
    EXPECT_EQ(admitted, (std::set<std::string>{current_user_sid(), "S-1-5-18", "S-1-5-32-544"}));
}

TEST(FileOpsWindows, PrivateDescriptorAdmitsOnlyThisUserSystemAndAdministrators) {
    expect_private(win32::private_security_descriptor().get());
}

// What the service applies to %ProgramData%\VORN at every start: nothing for Users (who may
// read and create in %ProgramData%), and the same entries for everything inside.
TEST(FileOpsWindows, DataDirectoryDescriptorAdmitsOnlyThisUserSystemAndAdministrators) {
    expect_private(win32::data_directory_security_descriptor().get(),
                   OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
}

struct AccessCase {
    const char* name;
    std::wstring sddl;
    std::string untrusted;
};

// Whom a file's access list lets in besides the trusted accounts; the key is refused for any.
TEST(FileOpsWindows, UntrustedAccessNamesTheFirstOtherAccount) {
    const std::wstring me = win32::widen(current_user_sid());
    const AccessCase cases[] = {
        {"private", L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + me + L")", ""},
        {"users may read", L"D:(A;;FA;;;SY)(A;;FR;;;BU)", "S-1-5-32-545"},
        {"everyone may append", L"D:(A;;0x4;;;WD)", "S-1-1-0"},
        {"authenticated users by generic write", L"D:(A;;GW;;;AU)", "S-1-5-11"},
        {"users may change the list", L"D:(A;;WD;;;BU)", "S-1-5-32-545"},
        {"only denied", L"D:(D;;FA;;;BU)(A;;FA;;;SY)", ""},
        {"only passed down", L"D:(A;OICIIO;FA;;;BU)(A;;FA;;;SY)", ""},
        {"synchronize alone", L"D:(A;;0x100000;;;BU)", ""},
    };
    for (const AccessCase& c : cases) {
        PSECURITY_DESCRIPTOR raw = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1,
                                                                        &raw, nullptr))
            << c.name;
        const win32::SecurityDescriptor descriptor(raw);
        EXPECT_EQ(win32::untrusted_access(descriptor.get()), c.untrusted) << c.name;
    }
    // No list at all admits everyone (built by hand: wine reads "D:NO_ACCESS_CONTROL" as an
    // empty list).
    SECURITY_DESCRIPTOR open{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
    EXPECT_EQ(win32::untrusted_access(&open), "everyone");
}

// Who may own the data directory and the key: an owner may always change the access list.
TEST(FileOpsWindows, TrustedAccountsAreThisUserSystemAndAdministrators) {
    const std::pair<std::string, bool> cases[] = {
        {current_user_sid(), true}, {"S-1-5-18", true},      {"S-1-5-32-544", true},
        {"S-1-5-32-545", false},    {"S-1-1-0", false},      {"S-1-5-11", false},
        {"S-1-3-0", false},         {"S-1-5-32-547", false},
    };
    for (const auto& [sid, trusted] : cases) {
        PSID raw = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(win32::widen(sid).c_str(), &raw)) << sid;
        const std::unique_ptr<void, win32::LocalFreer> owner(raw);
        EXPECT_EQ(win32::trusted_account(raw), trusted) << sid;
    }
}

TEST(FileOpsWindows, DataDirectoryAndKeyOfThisAccountAreAccepted) {
    TempDir dir;
    const auto folder = dir / "programdata" / "VORN";
    secure_data_directory(folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_FALSE(private_file_present(folder / "key.bin"));
    create_private_file(folder / "key.bin", std::string(32, 'k'));
    EXPECT_TRUE(private_file_present(folder / "key.bin"));
    EXPECT_NO_THROW(secure_data_directory(folder)) << "applied again at the next start";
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

// A virus scanner or backup agent holds a fresh file for a moment without delete sharing: the
// replacement waits it out instead of failing the save.
TEST(FileOpsWindows, ReplaceWaitsOutAHandleHeldForAMoment) {
    TempDir dir;
    const auto file = dir / "state.json";
    replace_file_atomically(file, "old");
    HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    std::thread scanner([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        CloseHandle(holder);
    });
    EXPECT_NO_THROW(replace_file_atomically(file, "new"));
    scanner.join();
    EXPECT_EQ(read_file(file), "new");
}

// A handle held longer (an editor) makes the final move fail after the bounded retries: the old
// content stays and the temporary file goes.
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
