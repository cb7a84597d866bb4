#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

std::filesystem::path beside_this_program(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, length)).parent_path() / name;
}

// The manifest Windows reads when it starts the console (resource type 24, id 1), from a program
// built with the console's resource script: it must ask for elevation.
TEST(ConsoleManifest, AsksForElevation) {
    const auto probe = beside_this_program(L"vorn-manifest-probe.exe");
    std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> module(
        LoadLibraryExW(probe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE),
        &FreeLibrary);
    ASSERT_TRUE(module) << "cannot load " << probe.string();
    HRSRC found = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_TRUE(found) << "no manifest";
    HGLOBAL loaded = LoadResource(module.get(), found);
    ASSERT_TRUE(loaded);
    const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                               SizeofResource(module.get(), found));
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"),
              std::string::npos)
        << manifest;
}

}  // namespace
