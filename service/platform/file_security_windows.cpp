#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <stdexcept>

#include "file_security.h"
#include "win32.h"

namespace vorn {
namespace {

using win32::throw_last_error;

using win32::Handle;

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
    throw std::runtime_error("refusing " + win32::narrow(path.native()) + ": " + why);
}

// The object itself, never what a link or junction at the name points to.
HANDLE open_object(const std::filesystem::path& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Refuses a link, and an object of the wrong kind.
void check_kind(HANDLE object, const std::filesystem::path& path, bool folder) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(object, &info)) throw_last_error("open", path);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) refuse(path, "a link (reparse point)");
    const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_folder != folder) refuse(path, folder ? "not a folder" : "not a plain file");
}

// The owner may always change the access list, so only a trusted owner makes the list mean
// anything.
void check_owner(PSID owner, const std::filesystem::path& path) {
    if (!win32::trusted_account(owner)) {
        refuse(path, "owned by " + win32::sid_text(owner) +
                         ", not by this account, SYSTEM or Administrators");
    }
}

}  // namespace

void secure_data_directory(const std::filesystem::path& folder) {
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path());
    const win32::SecurityDescriptor descriptor = win32::data_directory_security_descriptor();
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
    if (!CreateDirectoryW(folder.c_str(), &security) && GetLastError() != ERROR_ALREADY_EXISTS) {
        throw_last_error("create", folder);
    }

    const Handle directory(open_object(folder, READ_CONTROL | WRITE_DAC));
    if (directory.get() == INVALID_HANDLE_VALUE) throw_last_error("open", folder);
    check_kind(directory.get(), folder, true);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR current = nullptr;
    if (const DWORD error = GetSecurityInfo(directory.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            &owner, nullptr, nullptr, nullptr, &current);
        error != ERROR_SUCCESS) {
        throw std::runtime_error(win32::error_text("read the owner of", folder, error));
    }
    const win32::SecurityDescriptor current_owner(current);
    check_owner(owner, folder);

    // Applied at every start: a folder made by an older version, by hand or by the console
    // carries the entries of %ProgramData%, which let every user read and create files in it.
    // Setting the list passes its entries down to what the folder holds.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
        throw_last_error("GetSecurityDescriptorDacl", {});
    }
    if (const DWORD error = SetSecurityInfo(directory.get(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, dacl, nullptr);
        error != ERROR_SUCCESS) {
        throw std::runtime_error(win32::error_text("set the access list of", folder, error));
    }
}

bool private_file_present(const std::filesystem::path& path) {
    const Handle file(open_object(path, READ_CONTROL));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return false;
        throw std::runtime_error(win32::error_text("open", path, error));
    }
    check_kind(file.get(), path, false);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (const DWORD error =
            GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &raw);
        error != ERROR_SUCCESS) {
        throw std::runtime_error(win32::error_text("read the access list of", path, error));
    }
    const win32::SecurityDescriptor descriptor(raw);
    check_owner(owner, path);
    if (const std::string other = win32::untrusted_access(descriptor.get()); !other.empty()) {
        refuse(path, other + " may read or write it");
    }
    return true;
}

}  // namespace vorn
