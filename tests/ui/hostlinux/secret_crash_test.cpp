// A writer process killed with SIGKILL at random moments leaves every secret file at either its
// last completed value or the value being written when it died, never damaged. The suite runs a
// few rounds; VOSTEL_CRASH_ROUNDS=<n> runs a longer stress.
#include "secret_file_store.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <array>
#include <cstdlib>
#include <map>
#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vostel::host;

namespace {

// A write with number seq goes to keys[seq % 3], so number 7 belongs to keys[1] and consecutive
// writes touch different files.
const std::array<std::string, 3> keys = {"accounts.v1", "account.a.password", "background.windows.v1.alerts"};

// Each write has its own sequence number; the length varies so a torn file could not pass as whole.
std::string valueFor(std::uint64_t seq) {
    // The content follows entirely from the number: 30 gives "seq:30:" and then 37570 times the
    // letter "e", since 30 * 7919 = 237570 and 30 % 26 = 4.
    std::string value = "seq:" + std::to_string(seq) + ":";
    value.append((seq * 7919) % 200000, static_cast<char>('a' + seq % 26));
    return value;
}

// Reads the number, rebuilds the full value from it and compares. A cut or mixed value can still
// begin with a good number but does not match the rebuilt text.
std::optional<std::uint64_t> seqOf(const std::string& value) {
    if (value.rfind("seq:", 0) != 0)
        return std::nullopt;
    const std::uint64_t seq = std::strtoull(value.c_str() + 4, nullptr, 10);
    if (valueFor(seq) != value)
        return std::nullopt;
    return seq;
}

// Runs in the forked child and must never return, or the child would go on running the test
// program. Failures leave through _exit() with 3 for a store error and 4 for a pipe error.
[[noreturn]] void writeForever(SecretFileStore& store, const std::string& folder, std::uint64_t first,
                               int out) {
    for (std::uint64_t seq = first;; ++seq) {
        try {
            store.write(folder, keys[seq % keys.size()], valueFor(seq), false);
        } catch (...) {
            ::_exit(3);
        }
        // Sent only after the store's write has returned, so at most one finished write is
        // unconfirmed at the kill. A number this small goes into a pipe whole or not at all.
        if (::write(out, &seq, sizeof seq) != sizeof seq)
            ::_exit(4);
    }
}

} // namespace

TEST(SecretFileCrashSafety, KilledWritersLeaveTheOldOrTheNewValue) {
    int rounds = 25;
    // Text that is not a number becomes 0 and is raised to one round.
    if (const char* env = std::getenv("VOSTEL_CRASH_ROUNDS"))
        rounds = std::max(1, std::atoi(env));
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    QTemporaryDir dir;
    SecretFileStore store(dir.path().toStdString());
    const std::string folder = store.prepareFolder();
    std::map<std::string, std::uint64_t> last;
    // Every key gets a value first, so a missing value in a later round is always an error.
    for (std::uint64_t seq = 0; seq < keys.size(); ++seq) {
        store.write(folder, keys[seq], valueFor(seq), false);
        last[keys[seq]] = seq;
    }

    std::uint64_t next = keys.size();
    int killedMidWrite = 0;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            writeForever(store, folder, next, fds[1]);
        }
        ::close(fds[1]);
        ::usleep(std::uniform_int_distribution<unsigned>(0, 20000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);

        std::uint64_t seq = 0;
        std::optional<std::uint64_t> confirmed;
        // Both write ends are closed by now, the child's by its death, so the loop drains the
        // confirmations and then meets end of file.
        while (::read(fds[0], &seq, sizeof seq) == sizeof seq) {
            confirmed = seq;
            last[keys[seq % keys.size()]] = seq;
        }
        ::close(fds[0]);
        // If 9 was the last number confirmed, 10 may have been under way. With no confirmation it
        // was the first number of this round.
        const std::uint64_t inFlight = confirmed ? *confirmed + 1 : next;

        for (const std::string& key : keys) {
            std::optional<std::string> value;
            ASSERT_NO_THROW(value = store.read(folder, key)) << key << " damaged in round " << round;
            ASSERT_TRUE(value.has_value()) << key;
            const std::optional<std::uint64_t> found = seqOf(*value);
            ASSERT_TRUE(found.has_value()) << key << " holds a value nobody wrote";
            const bool isInFlight = *found == inFlight && keys[inFlight % keys.size()] == key;
            ASSERT_TRUE(*found == last[key] || isInFlight)
                << key << ": " << *found << ", expected " << last[key] << " or in-flight " << inFlight;
            if (isInFlight) {
                ++killedMidWrite;
                // The unconfirmed write did land, so it is the value later rounds must find.
                last[key] = inFlight;
            }
        }
        // The unconfirmed number is skipped even if its write never landed, so no number is used
        // twice and a found value points to exactly one write.
        next = inFlight + 1;
    }
    std::printf("%d rounds, %llu writes, %d killed after the rename but before confirming\n", rounds,
                static_cast<unsigned long long>(next), killedMidWrite);
}
