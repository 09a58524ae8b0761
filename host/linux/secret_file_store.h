// The Linux secret files: one sealed file per key under $XDG_DATA_HOME/Vostel/Mail/Secrets-v1.
// A file is a random 24-byte nonce followed by the XChaCha20-Poly1305 ciphertext of the value under
// the user's master key, with the entropy tag and the key as associated data, so a file opens only
// under the key it was written for. The master key is 32 random bytes in a 0600 file beside the
// folder, created once, atomically. Plain POSIX and libsodium: no Qt here.
#pragma once

#include "core/host_channel_handler.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostel::host {

// Fixed for all builds that must read each other's files: changing it makes every file unreadable.
inline constexpr std::string_view secretEntropyTag = "Vostel.Mail.Secrets.v1/";
static_assert(secretEntropyTag.size() == 23 && secretEntropyTag.back() == '/');

inline constexpr std::size_t maxSecretFileBytes = 589824;
inline constexpr std::string_view secretFileSuffix = ".sealed";
inline constexpr std::string_view tempFileInfix = ".new-";

// Overwrites `size` bytes at `p` with zeros in a way the compiler may not drop.
void wipeMemory(void* p, std::size_t size) noexcept;

// Hands memory back only after overwriting it with zeros, also when a vector grows, so sealed
// blobs and file bytes never linger in freed memory.
template <typename T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipeMemory(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using ByteString = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

class SecretFileStore : public SecretFiles {
public:
    // `dataHome` is the user's data folder; the secrets folder and the master key live below it.
    explicit SecretFileStore(std::string dataHome);

    // $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share (or the password
    // database's home); none when no home can be found.
    static std::optional<std::string> userDataHome();

    // Creates dataHome/Vostel/Mail/Secrets-v1 (0700) when missing; each level must be a real
    // directory, never a symbolic link.
    std::string prepareFolder() override;
    std::optional<std::string> read(const std::string& folder, const std::string& key) override;
    void write(const std::string& folder, const std::string& key, const std::string& value,
               bool abandonBeforeCommit) override;
    void remove(const std::string& folder, const std::string& key) override;

    // folder/key.sealed, after checking the key.
    static std::string fileNameFor(const std::string& folder, const std::string& key);
    // A regular file of 1 to 589,824 bytes, opened without following a symbolic link.
    static ByteString readFileBytes(const std::string& path);
    ByteString protect(const std::string& key, const std::string& plaintext) const;
    std::string unprotect(const std::string& key, const ByteString& blob) const;
    // Exclusive temp file path + ".new-" + 32 hex, written, flushed, renamed over `path`, then the
    // folder flushed. A failure before the rename removes the temp file and leaves `path` untouched.
    static void replaceAtomically(const std::string& path, const ByteString& bytes, bool abandonBeforeCommit);
    // 16 bytes of the system's random source as 32 lowercase hex digits.
    static std::string randomHexSuffix();

    const std::string& dataHome() const { return _dataHome; }
    std::string masterKeyPath() const;

private:
    std::string _dataHome;
};

} // namespace vostel::host
