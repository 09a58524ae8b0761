// Protected secret files: one file per key under %LOCALAPPDATA%\Vostel\Mail\Secrets-v1, each holding
// exactly one DPAPI blob for the current user. The key is bound into the optional entropy, so a file
// only opens under the key name it was written for. Files are replaced only by writing a new
// temporary file, flushing it and moving it over the old one.
//
// Every failure throws SecretStorageError("Secure storage unavailable"); callers never learn why.
// The operations are virtual so the self-test can be pointed at a deliberately broken store.
#pragma once

#include "core/host_channel_handler.h"
#include "scoped.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vostel::host::win {

// Fixed for every key and every build that must read the others' files; changing it makes all
// existing files unreadable.
inline constexpr std::string_view secretEntropyTag = "vostel.mail.secrets.v1/";
static_assert(secretEntropyTag.size() == 23 && secretEntropyTag.back() == '/');

inline constexpr std::size_t maxSecretPlaintextBytes = 0x80000; // 524,288
inline constexpr std::size_t maxSecretFileBytes = 0x90000;      // 589,824
inline constexpr wchar_t secretDescription[] = L"Vostel Mail";
inline constexpr wchar_t secretFileSuffix[] = L".dpapi";
inline constexpr wchar_t temporaryInfix[] = L".new-";

[[noreturn]] void failStorage();

class SecretFileStore {
public:
    virtual ~SecretFileStore() = default;

    // Creates %LOCALAPPDATA%\Vostel\Mail\Secrets-v1 as needed; each level must be a real directory.
    virtual std::wstring prepareFolder();
    virtual std::optional<std::string> read(const std::wstring& folder, std::string_view key);
    virtual void write(const std::wstring& folder, std::string_view key, std::string_view value,
                       bool abandonBeforeCommit);
    virtual void remove(const std::wstring& folder, std::string_view key);

    virtual std::wstring fileNameFor(const std::wstring& folder, std::string_view key);
    virtual SecureBytes readFileBytes(const std::wstring& path);
    virtual SecureBytes protect(std::string_view key, std::string_view plaintext);
    virtual std::string unprotect(std::string_view key, std::span<const std::uint8_t> blob);
    virtual void replaceAtomically(const std::wstring& path, std::span<const std::uint8_t> bytes,
                                   bool abandonBeforeCommit);
    virtual std::wstring randomHexSuffix();
};

// The store as the channel handler sees it: folder paths cross as UTF-8.
class ChannelSecretFiles final : public SecretFiles {
public:
    explicit ChannelSecretFiles(SecretFileStore& store) : _store(store) {}

    std::string prepareFolder() override;
    std::optional<std::string> read(const std::string& folder, const std::string& key) override;
    void write(const std::string& folder, const std::string& key, const std::string& value,
               bool abandonBeforeCommit) override;
    void remove(const std::string& folder, const std::string& key) override;

private:
    SecretFileStore& _store;
};

} // namespace vostel::host::win
