/*
 * Wraps Win32 file calls for tests that work with wide paths. ScratchFolder and removeTree depend
 * on each other's guarantees: the tree is cleared before the folder is created and again on
 * destruction, and removeTree walks it through listFolder. Problems with opening or looking up a
 * path show up as false, nullopt or an empty result, not as exceptions.
 */
#include "test_files.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>

namespace vostel::test::wine {

std::wstring temporaryFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    return std::wstring(buffer, n);
}

ScratchFolder::ScratchFolder(const std::wstring& tag) {
    // The process id keeps parallel test programs apart and the counter keeps folders within one
    // process apart: tag "a" in process 42 gives names ending in "a-42-1", then "a-42-2".
    static unsigned counter = 0;
    _path = temporaryFolder() + L"vostel-wine-" + tag + L"-" + std::to_wstring(::GetCurrentProcessId()) +
            L"-" + std::to_wstring(++counter);
    // Windows reuses process ids, so a folder left behind by a run that was killed may have the
    // same name.
    removeTree(_path);
    ::CreateDirectoryW(_path.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() {
    removeTree(_path);
}

std::optional<std::string> fileBytes(const std::wstring& path) {
    // Full sharing lets a test read a file that another process still holds open for writing. An
    // empty file gives an empty string; nullopt means the open failed.
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::string out;
    char buffer[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, so the count ends the loop.
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        out.append(buffer, got);
    ::CloseHandle(file);
    return out;
}

bool writeFileBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // CREATE_ALWAYS has already left a file of length zero, so empty content needs no write.
    const bool ok = bytes.empty() ||
                    (::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                     written == bytes.size());
    ::CloseHandle(file);
    return ok;
}

bool exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isDirectory(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so the directory bit alone would report a missing
    // path as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> listFolder(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    // A folder that cannot be listed gives the same empty result as an empty one.
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            names.push_back(name);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::wstring> namesStartingWith(const std::wstring& folder, const std::wstring& prefix) {
    std::vector<std::wstring> out;
    // Searching backwards from position 0 can match only at the start of the name. An empty prefix
    // matches every name.
    for (const std::wstring& name : listFolder(folder))
        if (name.rfind(prefix, 0) == 0)
            out.push_back(name);
    return out;
}

void removeTree(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return;
    // Descending into a junction or folder link would delete files outside the tree. Children go
    // first because RemoveDirectoryW refuses a folder with content, and file attributes are reset
    // below because DeleteFileW refuses read-only files.
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        for (const std::wstring& name : listFolder(path))
            removeTree(path + L"\\" + name);
        ::RemoveDirectoryW(path.c_str());
    } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
        ::RemoveDirectoryW(path.c_str()); // a link to a folder: the link only
    } else {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
    }
}

std::wstring localAppData() {
    PWSTR known = nullptr;
    std::wstring path;
    // The shell allocates the string and the caller frees it, also after a failure; CoTaskMemFree
    // accepts null. On failure the result is empty.
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)))
        path = known;
    ::CoTaskMemFree(known);
    return path;
}

} // namespace vostel::test::wine
