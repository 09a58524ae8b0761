/*
 * Keeps each secret in a file of its own under the user's local application data folder, encrypted
 * with DPAPI. The key becomes the file name and also goes into the entropy, which ties a blob to
 * its key. Writing first proves that an existing file can be decrypted, then encrypts the value
 * and moves a finished temporary file into place. Callers get the folder from prepareFolder and
 * pass it back to the other operations. A failed step throws SecretStorageError, while a missing
 * file is an ordinary result for reading and removing.
 */
#include "secret_file_store.h"

#include "core/secret_key_rule.h"
#include "text_conversion.h"

#include <bcrypt.h>
#include <dpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <climits>

namespace vostel::host::win {

// Callers count on this throwing: after a check they use the value without testing it again.
void failStorage() {
    throw SecretStorageError(storageErrorMessage);
}

namespace {

// The optional entropy: the tag followed by the key's bytes, no separator, no terminating zero.
std::string entropyFor(std::string_view key) {
    // Because the key is part of the entropy, a blob copied to another key's file fails to decrypt
    // there.
    std::string entropy(secretEntropyTag);
    entropy.append(key);
    return entropy;
}

DATA_BLOB blobOf(const void* p, std::size_t n) {
    // DPAPI wants a non-null pointer even for zero bytes.
    static BYTE empty = 0;
    // The blob only borrows the memory, so the source must outlive the DPAPI call. The cast cuts
    // the length to 32 bits, which is why protect and unprotect bound their data first.
    DATA_BLOB b;
    b.cbData = static_cast<DWORD>(n);
    b.pbData = n ? static_cast<BYTE*>(const_cast<void*>(p)) : &empty;
    return b;
}

} // namespace

std::wstring SecretFileStore::prepareFolder() {
    PWSTR known = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &known);
    if (FAILED(hr) || !known) {
        ::CoTaskMemFree(known);
        failStorage();
    }
    std::wstring path(known);
    ::CoTaskMemFree(known);

    // CreateDirectoryW makes just the last level of a path, so parents come first.
    // ERROR_ALREADY_EXISTS is also reported for a plain file of that name, hence the attribute
    // check at each level.
    for (const wchar_t* level : {L"\\Vostel", L"\\Mail", L"\\Secrets-v1"}) {
        path += level;
        if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
            failStorage();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            failStorage();
        // A junction or link here could point the secrets anywhere.
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            failStorage();
    }
    return path;
}

std::wstring SecretFileStore::fileNameFor(const std::wstring& folder, std::string_view key) {
    // read and remove have no key check of their own and rely on this one, which runs before the
    // path is built.
    if (!validSecretKey(key))
        failStorage();
    std::wstring name = folder;
    name += L'\\';
    // Every allowed key byte is ASCII, so widening each byte is the exact conversion.
    for (char c : key)
        name += static_cast<wchar_t>(static_cast<unsigned char>(c));
    name += secretFileSuffix;
    return name;
}

std::optional<std::string> SecretFileStore::read(const std::wstring& folder, std::string_view key) {
    const std::wstring name = fileNameFor(folder, key);
    if (::GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // Only a missing file counts as "no secret". A missing folder gives ERROR_PATH_NOT_FOUND
        // instead and fails, as does denied access.
        if (::GetLastError() == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        failStorage();
    }
    // Directories and reparse points get here too and are refused by readFileBytes.
    const SecureBytes bytes = readFileBytes(name);
    return unprotect(key, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

SecureBytes SecretFileStore::readFileBytes(const std::wstring& path) {
    // Read and delete sharing: a concurrent replacement or removal is not blocked by a reader.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
    // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW does not open a directory, so directories end
    // here.
    if (!file)
        failStorage();
    // The handle is open on a link itself, not on its target, so the attributes reveal the link.
    // Asking the handle rather than the path applies the check to the very file that is read.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        failStorage();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 1 ||
        size.QuadPart > static_cast<LONGLONG>(maxSecretFileBytes))
        failStorage();
    SecureBytes bytes(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
        got != bytes.size())
        failStorage();
    return bytes;
}

std::string SecretFileStore::unprotect(std::string_view key, std::span<const std::uint8_t> blob) {
    if (blob.size() > static_cast<std::size_t>(UINT_MAX))
        failStorage();
    const std::string entropy = entropyFor(key);
    DATA_BLOB in = blobOf(blob.data(), blob.size());
    DATA_BLOB extra = blobOf(entropy.data(), entropy.size());
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        failStorage();
    // Owned before the size check and the copy, so a throw in either still zeroes the plaintext.
    LocalMemory plain;
    plain.adopt(out.pbData, out.cbData);
    if (out.cbData > maxSecretPlaintextBytes)
        failStorage(); // `plain` is zeroed and freed on the way out
    std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
    return text;
}

SecureBytes SecretFileStore::protect(std::string_view key, std::string_view plaintext) {
    if (plaintext.size() > maxSecretPlaintextBytes)
        failStorage();
    const std::string entropy = entropyFor(key);
    DATA_BLOB in = blobOf(plaintext.data(), plaintext.size());
    DATA_BLOB extra = blobOf(entropy.data(), entropy.size());
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, secretDescription, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
        failStorage();
    LocalMemory blob;
    blob.adopt(out.pbData, out.cbData);
    return SecureBytes(out.pbData, out.cbData);
}

void SecretFileStore::write(const std::wstring& folder, std::string_view key, std::string_view value,
                            bool abandonBeforeCommit) {
    if (!validSecretKey(key))
        failStorage();
    if (value.size() > maxSecretPlaintextBytes)
        failStorage();
    const std::wstring name = fileNameFor(folder, key);
    // A file that cannot be read (damaged, foreign, empty, oversized, a link) is never overwritten.
    if (std::optional<std::string> previous = read(folder, key))
        wipe(*previous);
    const SecureBytes blob = protect(key, value);
    replaceAtomically(name, std::span<const std::uint8_t>(blob.data(), blob.size()), abandonBeforeCommit);
}

void SecretFileStore::replaceAtomically(const std::wstring& path, std::span<const std::uint8_t> bytes,
                                        bool abandonBeforeCommit) {
    if (bytes.size() > static_cast<std::size_t>(UINT_MAX))
        failStorage();
    const std::wstring temporary = path + temporaryInfix + randomHexSuffix();
    {
        UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_WRITE_THROUGH, nullptr));
        if (!file) {
            ::DeleteFileW(temporary.c_str());
            failStorage();
        }
        DWORD written = 0;
        const bool complete =
            ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && ::FlushFileBuffers(file.get());
        // With `abandonBeforeCommit` set, the temporary file is written and flushed in full, then
        // dropped, and the call throws with the old secret untouched. The file was opened without
        // sharing, so the handle must be closed before the delete.
        if (!complete || abandonBeforeCommit) {
            file.reset();
            ::DeleteFileW(temporary.c_str());
            failStorage();
        }
    }
    // The inner scope has closed the handle by now; the move would fail while it was open. The
    // temporary file lies in the same folder as the target, so this is a rename on one volume.
    if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ::DeleteFileW(temporary.c_str());
        failStorage();
    }
}

void SecretFileStore::remove(const std::wstring& folder, std::string_view key) {
    const std::wstring name = fileNameFor(folder, key);
    // DeleteFileW removes a file link itself, never its target.
    if (::DeleteFileW(name.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND)
        return;
    // A junction or directory link is not a file to DeleteFileW; RemoveDirectoryW removes the link
    // itself, whatever its target holds. A real directory stays and the removal fails.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    // Both bits must be set, 0x10 and 0x400. Attributes containing 0x410 mean a directory link,
    // which is removed, while a real directory has only 0x10 and a file link only 0x400, and both
    // fall through to the failure.
    const DWORD directoryLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & directoryLink) == directoryLink &&
        ::RemoveDirectoryW(name.c_str()))
        return;
    failStorage();
}

std::wstring SecretFileStore::randomHexSuffix() {
    unsigned char random[16];
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        failStorage();
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring hex;
    hex.reserve(2 * sizeof random);
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 16 bytes make 32
    // characters.
    for (unsigned char b : random) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0f];
    }
    return hex;
}

// Folder paths cross the channel handler as UTF-8; a path that does not round-trip is refused.
namespace {
std::wstring widePath(const std::string& folder) {
    std::optional<std::wstring> wide = utf8ToUtf16(folder);
    // An empty folder is refused because fileNameFor would then build a path that starts with a
    // backslash, at the root of the current drive.
    if (!wide || wide->empty())
        failStorage();
    return *wide;
}
} // namespace

std::string ChannelSecretFiles::prepareFolder() {
    // The folder goes out as UTF-8 and comes back through widePath in the calls below, so the two
    // conversions must agree.
    std::optional<std::string> utf8 = utf16ToUtf8(_store.prepareFolder());
    if (!utf8)
        failStorage();
    return *utf8;
}

std::optional<std::string> ChannelSecretFiles::read(const std::string& folder, const std::string& key) {
    return _store.read(widePath(folder), key);
}

void ChannelSecretFiles::write(const std::string& folder, const std::string& key, const std::string& value,
                               bool abandonBeforeCommit) {
    _store.write(widePath(folder), key, value, abandonBeforeCommit);
}

void ChannelSecretFiles::remove(const std::string& folder, const std::string& key) {
    _store.remove(widePath(folder), key);
}

} // namespace vostel::host::win
