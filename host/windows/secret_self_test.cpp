#include "secret_self_test.h"

#include "core/start_arguments.h"

#include <optional>

namespace vostel::host::win {

namespace {

// Synthetic data only: none of it is a secret.
constexpr std::string_view testKey = "synthetic";                  // 9 lowercase letters
constexpr std::string_view otherKey = "wrongname";                 // a valid key that is not the test key
constexpr std::string_view samplePrefix = "vostel-selftest-value"; // 21 characters shared by the samples
constexpr std::string_view sampleA = "vostel-selftest-value-A";
constexpr std::string_view sampleB = "vostel-selftest-value-B";
constexpr std::string_view sampleC = "vostel-selftest-value-C";
constexpr std::string_view refusedValue = "refused-write-text"; // 18 characters
static_assert(samplePrefix.size() == 21 && sampleA.size() == 23 && sampleB.size() == 23 &&
              sampleC.size() == 23);
static_assert(sampleA.substr(0, 21) == samplePrefix && sampleB.substr(0, 21) == samplePrefix &&
              sampleC.substr(0, 21) == samplePrefix);
static_assert(testKey.size() == 9 && refusedValue.size() == 18);

// An unexpected failure ends the test; the scratch folder is cleaned up by the runner.
struct Abort {};

class SelfTest {
public:
    SelfTest(const std::wstring& reportPath, SecretFileStore& store)
        : _reportPath(reportPath), _store(store) {}

    int run();

private:
    void setUp();
    void runChecks();
    void writeReport(const std::string& line);
    void cleanUp();

    // A checked call that must fail; a failure of any kind counts.
    template <typename F> bool fails(F&& f) {
        try {
            f();
        } catch (...) {
            return true;
        }
        return false;
    }
    // A checked read that must return exactly `expected` (nullopt: absent).
    bool readsAs(std::optional<std::string_view> expected) {
        try {
            std::optional<std::string> got = _store.read(_scratch, testKey);
            const bool same = got.has_value() == expected.has_value() && (!got || *got == *expected);
            if (got)
                wipe(*got);
            return same;
        } catch (...) {
            return false;
        }
    }
    // A call that must succeed, else the test aborts.
    template <typename F> auto mustSucceed(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (...) {
            throw Abort{};
        }
    }

    const std::wstring& _reportPath;
    SecretFileStore& _store;
    std::wstring _scratch; // empty until the path is formed
    std::wstring _testFile;
    SelfTestChecks _checks;
};

int SelfTest::run() {
    try {
        setUp();
        runChecks();
        writeReport(selfTestReportLine(_checks));
    } catch (...) {
        cleanUp();
        return exitFailure;
    }
    ::RemoveDirectoryW(_scratch.c_str()); // a failure to remove it is ignored
    return _checks.allPassed() ? exitSuccess : exitFailure;
}

void SelfTest::setUp() {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    // A temporary path that does not fit 260 characters is not used.
    if (n == 0 || n > MAX_PATH || temp[n - 1] != L'\\')
        throw Abort{};
    const std::wstring suffix = mustSucceed([&] { return _store.randomHexSuffix(); });
    _scratch = std::wstring(temp, n) + selfTestScratchPrefix + suffix;
    _testFile = _store.fileNameFor(_scratch, testKey);
    if (!::CreateDirectoryW(_scratch.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        throw Abort{};
    const DWORD attributes = ::GetFileAttributesW(_scratch.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        throw Abort{};
}

void SelfTest::runChecks() {
    auto& c = _checks.passed;
    c[0] = readsAs(std::nullopt);

    mustSucceed([&] { _store.write(_scratch, testKey, sampleA, false); });
    c[1] = readsAs(sampleA);

    c[2] = fails([&] { _store.write(_scratch, testKey, sampleB, true); });
    c[3] = readsAs(sampleA);

    {
        // Held open without delete sharing, the file cannot be replaced by the final rename.
        UniqueHandle held(::CreateFileW(_testFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!held)
            throw Abort{};
        c[4] = fails([&] { _store.write(_scratch, testKey, sampleC, false); });
    }
    c[5] = readsAs(sampleA);

    SecureBytes raw = mustSucceed([&] { return _store.readFileBytes(_testFile); });
    // A secret file is never empty: no bytes means the read did not work (and there is no last
    // byte to flip).
    if (raw.empty())
        throw Abort{};
    const std::string_view rawText(reinterpret_cast<const char*>(raw.data()), raw.size());
    c[6] = rawText.find(samplePrefix) == std::string_view::npos;

    const auto unprotectFails = [&](std::string_view key, const SecureBytes& blob) {
        return fails([&] {
            std::string plain =
                _store.unprotect(key, std::span<const std::uint8_t>(blob.data(), blob.size()));
            wipe(plain);
        });
    };
    c[7] = unprotectFails(otherKey, raw);

    SecureBytes changed = raw.clone();
    changed[changed.size() - 1] ^= 0x01;
    c[8] = unprotectFails(testKey, changed);

    mustSucceed([&] {
        _store.replaceAtomically(_testFile, std::span<const std::uint8_t>(changed.data(), changed.size()),
                                 false);
    });
    c[9] = fails([&] { _store.write(_scratch, testKey, refusedValue, false); });
    try {
        c[10] = _store.readFileBytes(_testFile) == changed;
    } catch (...) {
        c[10] = false;
    }

    mustSucceed([&] { _store.remove(_scratch, testKey); });
    c[11] = readsAs(std::nullopt);
}

void SelfTest::writeReport(const std::string& line) {
    UniqueHandle report(::CreateFileW(_reportPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!report)
        throw Abort{};
    DWORD written = 0;
    if (!::WriteFile(report.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size() || !::FlushFileBuffers(report.get()))
        throw Abort{}; // the report file already created stays as it is
}

void SelfTest::cleanUp() {
    if (_scratch.empty())
        return;
    if (!_testFile.empty())
        ::DeleteFileW(_testFile.c_str());
    ::RemoveDirectoryW(_scratch.c_str());
}

} // namespace

int runSecretStorageSelfTest(const std::wstring& reportPath, SecretFileStore& store) {
    SelfTest test(reportPath, store);
    return test.run();
}

} // namespace vostel::host::win
