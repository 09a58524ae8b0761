/*
 * Drives a secret store through twelve ordered checks on one file in a scratch folder and turns
 * the outcome into a report line and an exit code. Control enters at runSecretSelfTest, and the
 * checks build on each other: each expects the file as earlier ones left it. To prove that a
 * failed replacement keeps the old value, a write is made against a target that cannot be renamed
 * over, first in a forked child with its own mount namespace, then through the immutable
 * attribute. A check that fails is recorded and the run goes on, while a failed set-up step ends
 * it by exception.
 */
#include "secret_self_test.h"

#include "core/self_test_report.h"
#include "core/start_arguments.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vostel::host {

namespace {

// Test data: none of it is a secret.
constexpr const char* testKey = "synthetic";                  // 9 lowercase letters
constexpr const char* otherKey = "wrongname";                 // a valid key that is not the test key
constexpr const char* samplePrefix = "Vostel synthetic data"; // 21 characters shared by A, B, C
// The samples differ only in their last letter, so a later read shows which write took effect: A
// is stored, B is abandoned and C is blocked.
const std::string sampleA = std::string(samplePrefix) + ":A";
const std::string sampleB = std::string(samplePrefix) + ":B";
const std::string sampleC = std::string(samplePrefix) + ":C";
constexpr const char* refusedValue = "refused-write-text"; // 18 characters

// Any unexpected failure of the test's own steps.
struct Abort {};

// Opens without O_CREAT, as the /proc files must already exist. The text goes out in one call
// because the kernel takes an id map in a single write, so a short write counts as failure.
bool writeText(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

bool isMountRoot(const std::string& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0)
        return false;
    // A kernel that cannot tell is trusted on the mount call's own success.
    if (!(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return true;
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether a new file can be created and removed in the folder, so a failing write inside the
// namespace is the rename's doing and not the set-up's.
bool canCreateIn(const std::string& folder) {
    // Uses the same infix and open flags as replaceAtomically, so the probe exercises the step
    // that comes before the rename.
    const std::string probe =
        folder + "/probe" + std::string(tempFileInfix) + SecretFileStore::randomHexSuffix();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return ::unlink(probe.c_str()) == 0;
}

// Exit codes of the child, the only result that crosses back to the parent.
enum ChildResult : int { writeFailed = 0, writeSucceeded = 1, unavailable = 2 };

// Runs in the forked child: enter a private mount namespace, make the file a mount point, write.
int blockedWriteInChild(SecretFileStore& store, const std::string& folder, const std::string& key,
                        const std::string& value) {
    // Read before unshare: inside a new user namespace the ids show as the overflow id until the
    // maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Root may have its own mount namespace; anyone else gets one inside a new user namespace.
    if (uid != 0 || ::unshare(CLONE_NEWNS) != 0) {
        // Also reached by root when the plain unshare was refused. The new user namespace supplies
        // the capability that the mount calls below need.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return unavailable;
        // Map ourselves to ourselves, so files we create keep their owner.
        if (!writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return unavailable;
    }
    const std::string path = SecretFileStore::fileNameFor(folder, key);
    // Private propagation comes first, so the bind mount stays out of the namespace the parent
    // lives in. Binding the file onto itself leaves its content readable, which store.write needs
    // for its read of the current value, but makes a rename over it fail with EBUSY.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 || !isMountRoot(path) ||
        !canCreateIn(folder))
        return unavailable;
    try {
        store.write(folder, key, value, false);
        return writeSucceeded;
    } catch (...) {
        return writeFailed;
    }
}

std::optional<bool> writeInMountNamespace(SecretFileStore& store, const std::string& folder,
                                          const std::string& key, const std::string& value) {
    // The fork confines the namespace change to the child; the mount vanishes with it.
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        int code = unavailable;
        try {
            code = blockedWriteInChild(store, folder, key, value);
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    if (!WIFEXITED(status))
        return std::nullopt;
    switch (WEXITSTATUS(status)) {
    // The result answers "was the write refused", so a failed write gives true.
    case writeFailed:
        return true;
    case writeSucceeded:
        return false;
    // Covers unavailable, which is also the code when the child's set-up throws; the caller may
    // then try the other method.
    default:
        return std::nullopt;
    }
}

std::optional<bool> writeWhileImmutable(SecretFileStore& store, const std::string& folder,
                                        const std::string& key, const std::string& value) {
    const std::string path = SecretFileStore::fileNameFor(folder, key);
    // The descriptor stays open across the write, because the same one is needed to put the
    // original flags back.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    int blocked = flags | FS_IMMUTABLE_FL;
    // Setting this flag takes CAP_LINUX_IMMUTABLE, so an ordinary user normally leaves here with
    // no result.
    if (::ioctl(fd, FS_IOC_SETFLAGS, &blocked) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    bool failed = false;
    try {
        store.write(folder, key, value, false);
    } catch (...) {
        failed = true;
    }
    // A file left immutable could not be removed again.
    const bool restored = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    if (!restored)
        throw std::runtime_error("immutable attribute stuck");
    return failed;
}

// An unset, empty or relative TMPDIR falls back to /tmp; "/var/tmp//" becomes "/var/tmp".
std::string temporaryFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

// Holds one run. Values live in the scratch folder, but they are sealed under the master key in
// the store's own data home, which the first write creates if missing and cleanUp leaves alone.
class SelfTest {
public:
    SelfTest(std::string reportPath, SecretFileStore& store)
        : _report(std::move(reportPath)), _store(store) {}

    int run() {
        try {
            return runChecks();
        } catch (...) {
            cleanUp();
            return exitFailure;
        }
    }

private:
    // Safe to call at any stage: an empty name means nothing was made yet, and rmdir removes only
    // an empty folder.
    void cleanUp() {
        if (_scratch.empty())
            return;
        ::unlink(SecretFileStore::fileNameFor(_scratch, testKey).c_str());
        ::rmdir(_scratch.c_str());
    }

    // Abort passes through, so a broken set-up step is not counted as the expected failure.
    template <typename F> bool expectFailure(F&& operation) {
        try {
            operation();
            return false;
        } catch (const Abort&) {
            throw;
        } catch (...) {
            return true;
        }
    }

    // The store throws when the folder itself is missing, so true means the folder is there and
    // the file is not.
    bool readsAbsent() {
        try {
            return !_store.read(_scratch, testKey).has_value();
        } catch (...) {
            return false;
        }
    }

    bool readsExactly(const std::string& expected) {
        try {
            std::optional<std::string> value = _store.read(_scratch, testKey);
            return value && *value == expected;
        } catch (...) {
            return false;
        }
    }

    // An operation that must succeed for the test to go on.
    template <typename F> auto must(F&& operation) {
        // Turns any exception into Abort, which run answers with exitFailure.
        try {
            return operation();
        } catch (...) {
            throw Abort{};
        }
    }

    int runChecks() {
        SelfTestChecks checks;
        auto& c = checks.passed;

        _scratch = temporaryFolder() + "/Vostel-Mail-Synthetic-" +
                   must([] { return SecretFileStore::randomHexSuffix(); });
        if (::mkdir(_scratch.c_str(), 0700) != 0) {
            struct stat st {};
            if (errno != EEXIST || ::lstat(_scratch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                throw Abort{};
        }
        const std::string testFile = SecretFileStore::fileNameFor(_scratch, testKey);

        c[0] = readsAbsent();

        must([&] { _store.write(_scratch, testKey, sampleA, false); });
        c[1] = readsExactly(sampleA);

        // The abandon flag makes replaceAtomically write and flush its temp file, then remove it
        // and throw before the rename.
        c[2] = expectFailure([&] { _store.write(_scratch, testKey, sampleB, true); });
        c[3] = readsExactly(sampleA);

        std::optional<bool> blocked =
            writeWithReplaceBlocked(_store, _scratch, testKey, sampleC, ReplaceBlock::MountNamespace);
        // Only a missing result leads to the second method. A false one means the write went
        // through, and it stands as a failed check.
        if (!blocked)
            blocked =
                writeWithReplaceBlocked(_store, _scratch, testKey, sampleC, ReplaceBlock::ImmutableAttribute);
        if (!blocked)
            throw Abort{};
        c[4] = *blocked;
        c[5] = readsExactly(sampleA);

        ByteString raw = must([&] { return SecretFileStore::readFileBytes(testFile); });
        // A secret file is never empty: no bytes means the read did not work (and there is no last
        // byte to flip).
        if (raw.empty())
            throw Abort{};
        const std::string_view rawText(reinterpret_cast<const char*>(raw.data()), raw.size());
        c[6] = rawText.find(samplePrefix) == std::string_view::npos;

        // The bytes are still genuine here. The key name is part of the associated data, so
        // opening them under another name must fail.
        c[7] = expectFailure([&] { _store.unprotect(otherKey, raw); });

        // With the 23 characters of sample A the file has 24 + 23 + 16 = 63 bytes, and the last
        // one belongs to the authentication tag. The change stays in raw for the checks below.
        raw.back() ^= 0x01;
        c[8] = expectFailure([&] { _store.unprotect(testKey, raw); });

        // Goes round write, which would seal the bytes again instead of planting them as they are.
        must([&] { SecretFileStore::replaceAtomically(testFile, raw, false); });
        // write first opens the current file, and the damaged tag makes that throw before anything
        // is replaced.
        c[9] = expectFailure([&] { _store.write(_scratch, testKey, refusedValue, false); });
        try {
            c[10] = SecretFileStore::readFileBytes(testFile) == raw;
        } catch (...) {
            c[10] = false;
        }

        // remove never reads the content, so a damaged secret can still be deleted.
        must([&] { _store.remove(_scratch, testKey); });
        c[11] = readsAbsent();

        writeReport(selfTestReportLine(checks));
        ::rmdir(_scratch.c_str());
        return checks.allPassed() ? exitSuccess : exitFailure;
    }

    // O_EXCL refuses a path that already exists, so an earlier report is not overwritten and the
    // run ends as a failure.
    void writeReport(const std::string& line) {
        const int fd = ::open(_report.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw Abort{};
        const bool ok =
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok)
            throw Abort{};
    }

    std::string _report;
    SecretFileStore& _store;
    std::string _scratch;
};

} // namespace

// True when the write was refused, false when it went through, and no value when the block could
// not be set up.
std::optional<bool> writeWithReplaceBlocked(SecretFileStore& store, const std::string& folder,
                                            const std::string& key, const std::string& value,
                                            ReplaceBlock method) {
    switch (method) {
    case ReplaceBlock::MountNamespace:
        return writeInMountNamespace(store, folder, key, value);
    case ReplaceBlock::ImmutableAttribute:
        return writeWhileImmutable(store, folder, key, value);
    }
    return std::nullopt;
}

int runSecretSelfTest(const std::string& reportPath, SecretFileStore& store) {
    return SelfTest(reportPath, store).run();
}

} // namespace vostel::host
