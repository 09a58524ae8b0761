#include "secret_file_store.h"

#include "core/secret_key_rule.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vostel::host {

namespace {

constexpr std::size_t masterKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t nonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr const char* masterKeyFileName = "secrets-v1.key";

[[noreturn]] void fail() {
    throw SecretStorageError(storageErrorMessage);
}

class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    void reset() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    // Close and report whether the kernel accepted it (a delayed write error shows up here).
    bool close() {
        const int fd = _fd;
        _fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int _fd;
};

// The master key, wiped when it goes out of scope on every path.
struct MasterKey {
    unsigned char bytes[masterKeyBytes];
    MasterKey() = default;
    MasterKey(const MasterKey&) = delete;
    MasterKey& operator=(const MasterKey&) = delete;
    ~MasterKey() { sodium_memzero(bytes, sizeof bytes); }
};

void ensureSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        fail();
}

void systemRandom(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail();
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false; // shorter than fstat said
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Flushes a folder so a rename or unlink inside it survives a power cut. Best effort: the change
// itself has already happened, so a failure here must not be reported as the old state.
void syncFolder(const std::string& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
}

// Creates an absolute folder path and its missing parents (0700, as the XDG rules ask); existing
// parents may be symbolic links (a user may keep ~/.local/share elsewhere).
void makeBase(const std::string& base) {
    if (base.empty() || base.front() != '/')
        fail();
    for (std::size_t pos = 1; pos <= base.size(); ++pos) {
        if (pos != base.size() && base[pos] != '/')
            continue;
        const std::string prefix = base.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            fail();
    }
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail();
}

// One level of our own folders: created 0700 when missing; must be a real directory.
void makeLevel(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        fail();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        fail();
}

std::string mailFolder(const std::string& dataHome) {
    makeBase(dataHome);
    std::string path = dataHome;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    for (const char* level : {"/Vostel", "/Mail"}) {
        path += level;
        makeLevel(path);
    }
    return path;
}

// Reads an existing key file. Returns false when there is none; any other problem fails.
bool loadKeyFile(const std::string& path, MasterKey& key) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return false;
        fail();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size != static_cast<off_t>(masterKeyBytes))
        fail();
    // Never widen access to the key; tighten it if someone loosened it.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
        fail();
    if (!readAll(fd.get(), key.bytes, masterKeyBytes))
        fail();
    return true;
}

// Creates the key file with its full content in one atomic step: a complete private temp file is
// linked to the final name, which fails if another process got there first (its key then wins).
void createKeyFile(const std::string& path) {
    MasterKey fresh;
    systemRandom(fresh.bytes, masterKeyBytes);
    const std::string temp = path + std::string(tempFileInfix) + SecretFileStore::randomHexSuffix();
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        fail();
    const bool written = writeAll(fd.get(), fresh.bytes, masterKeyBytes) && ::fsync(fd.get()) == 0;
    const bool closed = fd.close();
    const bool linked = written && closed && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(temp.c_str());
    if (!linked)
        fail();
    syncFolder(parentOf(path));
}

void masterKey(const std::string& dataHome, bool createIfMissing, MasterKey& key) {
    const std::string keyPath = mailFolder(dataHome) + "/" + masterKeyFileName;
    if (loadKeyFile(keyPath, key))
        return;
    if (!createIfMissing)
        fail();
    createKeyFile(keyPath);
    if (!loadKeyFile(keyPath, key))
        fail();
}

std::string associatedData(const std::string& key) {
    std::string ad(secretEntropyTag);
    ad += key;
    return ad;
}

void wipeString(std::string& s) {
    sodium_memzero(s.data(), s.size());
    s.clear();
}

} // namespace

void wipeMemory(void* p, std::size_t size) noexcept {
    if (p && size)
        sodium_memzero(p, size);
}

SecretFileStore::SecretFileStore(std::string dataHome) : _dataHome(std::move(dataHome)) {}

std::optional<std::string> SecretFileStore::userDataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/share";
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir) + "/.local/share";
    return std::nullopt;
}

std::string SecretFileStore::masterKeyPath() const {
    std::string base = _dataHome;
    if (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/Vostel/Mail/" + masterKeyFileName;
}

std::string SecretFileStore::prepareFolder() {
    std::string path = mailFolder(_dataHome) + "/Secrets-v1";
    makeLevel(path);
    return path;
}

std::string SecretFileStore::fileNameFor(const std::string& folder, const std::string& key) {
    if (!validSecretKey(key))
        fail();
    return folder + "/" + key + std::string(secretFileSuffix);
}

ByteString SecretFileStore::readFileBytes(const std::string& path) {
    // Non-blocking so a FIFO planted at the path cannot hang the host; it fails the type check.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        fail();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        fail();
    // A regular file of an impossible size is a damaged secret, not a storage failure.
    if (st.st_size < 1 || st.st_size > static_cast<off_t>(maxSecretFileBytes))
        throw StoredDataUnreadable();
    ByteString bytes(static_cast<std::size_t>(st.st_size));
    if (!readAll(fd.get(), bytes.data(), bytes.size()))
        fail();
    return bytes;
}

ByteString SecretFileStore::protect(const std::string& key, const std::string& plaintext) const {
    ensureSodium();
    if (!validSecretKey(key) || plaintext.size() > maxSecretValueBytes)
        fail();
    MasterKey master;
    masterKey(_dataHome, true, master);
    const std::string ad = associatedData(key);
    ByteString blob(nonceBytes + plaintext.size() + tagBytes);
    systemRandom(blob.data(), nonceBytes);
    unsigned long long sealedSize = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            blob.data() + nonceBytes, &sealedSize, reinterpret_cast<const unsigned char*>(plaintext.data()),
            plaintext.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
            blob.data(), master.bytes) != 0 ||
        sealedSize != plaintext.size() + tagBytes)
        fail();
    return blob;
}

std::string SecretFileStore::unprotect(const std::string& key, const ByteString& blob) const {
    ensureSodium();
    if (!validSecretKey(key))
        fail();
    if (blob.size() < nonceBytes + tagBytes || blob.size() - nonceBytes - tagBytes > maxSecretValueBytes)
        throw StoredDataUnreadable();
    const std::size_t plainSize = blob.size() - nonceBytes - tagBytes;
    MasterKey master;
    // A sealed file without the key it was sealed under can never be opened again.
    if (!loadKeyFile(mailFolder(_dataHome) + "/" + masterKeyFileName, master))
        throw StoredDataUnreadable();
    const std::string ad = associatedData(key);
    std::string plaintext(plainSize, '\0');
    unsigned long long openedSize = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plaintext.data()), &openedSize, nullptr,
            blob.data() + nonceBytes, blob.size() - nonceBytes,
            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), blob.data(), master.bytes) != 0 ||
        openedSize != plainSize) {
        wipeString(plaintext);
        throw StoredDataUnreadable(); // damaged, tampered with, or sealed under another key
    }
    return plaintext;
}

std::string SecretFileStore::randomHexSuffix() {
    unsigned char bytes[16];
    systemRandom(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

void SecretFileStore::replaceAtomically(const std::string& path, const ByteString& bytes,
                                        bool abandonBeforeCommit) {
    const std::string temp = path + std::string(tempFileInfix) + randomHexSuffix();
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Exclusive creation failed: nothing of ours exists at the temp path, so nothing to remove.
    if (!fd.valid())
        fail();
    const bool flushed = writeAll(fd.get(), bytes.data(), bytes.size()) && ::fsync(fd.get()) == 0;
    const bool closed = fd.close();
    if (!flushed || !closed || abandonBeforeCommit) {
        ::unlink(temp.c_str());
        fail();
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        fail();
    }
    syncFolder(parentOf(path));
}

std::optional<std::string> SecretFileStore::read(const std::string& folder, const std::string& key) {
    const std::string path = fileNameFor(folder, key);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            fail();
        // "No such file" also comes for a missing folder, which is a failure, not an absent secret.
        struct stat dir {};
        if (::lstat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
            fail();
        return std::nullopt;
    }
    return unprotect(key, readFileBytes(path));
}

void SecretFileStore::write(const std::string& folder, const std::string& key, const std::string& value,
                            bool abandonBeforeCommit) {
    if (!validSecretKey(key) || value.size() > maxSecretValueBytes)
        fail();
    const std::string path = fileNameFor(folder, key);
    // A file we cannot read (damaged, foreign, a link, the wrong size) is never overwritten.
    if (std::optional<std::string> current = read(folder, key))
        wipeString(*current);
    replaceAtomically(path, protect(key, value), abandonBeforeCommit);
}

void SecretFileStore::remove(const std::string& folder, const std::string& key) {
    const std::string path = fileNameFor(folder, key);
    // unlink removes a symbolic link itself, never its target.
    if (::unlink(path.c_str()) != 0) {
        struct stat dir {};
        if (errno == ENOENT && ::lstat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode))
            return;
        fail();
    }
    syncFolder(folder);
}

} // namespace vostel::host
