// File helpers for the Windows-side tests: scratch folders, raw file bytes, folder listings.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace vostel::test::wine {

// A new empty folder under the temporary folder, removed with its content when it goes away.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::wstring& tag);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::wstring& path() const { return _path; }
    std::wstring operator/(const std::wstring& name) const { return _path + L"\\" + name; }

private:
    std::wstring _path;
};

std::wstring temporaryFolder(); // ends with a backslash
std::optional<std::string> fileBytes(const std::wstring& path);
bool writeFileBytes(const std::wstring& path, const std::string& bytes);
bool exists(const std::wstring& path);
bool isDirectory(const std::wstring& path);
// Names in `folder` (without "." and ".."), sorted.
std::vector<std::wstring> listFolder(const std::wstring& folder);
// Names in `folder` that start with `prefix`.
std::vector<std::wstring> namesStartingWith(const std::wstring& folder, const std::wstring& prefix);
void removeTree(const std::wstring& path);
std::wstring localAppData();

} // namespace vostel::test::wine
