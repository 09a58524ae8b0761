// Sealed blobs, file bytes and plaintext are overwritten with zeros before their memory goes back.
// This program replaces the global allocation functions so it can look into every block as it is
// freed while a test watches for a byte pattern.
#include "secret_file_store.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <malloc.h>

namespace {

constexpr std::size_t patternBytes = 32;
std::atomic<bool> watching{false};
unsigned char pattern[patternBytes];
std::atomic<int> freedWithPattern{0};

void inspectFreed(void* p, std::size_t size) {
    if (p && size >= patternBytes && watching.load(std::memory_order_relaxed) &&
        ::memmem(p, size, pattern, patternBytes))
        freedWithPattern.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

// The array, nothrow and sized forms of the library end in these.
void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p)
        inspectFreed(p, ::malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t size) noexcept {
    inspectFreed(p, size);
    std::free(p);
}

using namespace vostel::host;

namespace {

// Counts the freed blocks that still held the first bytes of `secret` while `during` ran.
template <typename Bytes, typename F> int freedHolding(const Bytes& secret, F&& during) {
    EXPECT_GE(secret.size(), patternBytes);
    std::memcpy(pattern, secret.data(), patternBytes);
    freedWithPattern = 0;
    watching = true;
    during();
    watching = false;
    return freedWithPattern.load();
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class WipedBuffers : public testing::Test {
protected:
    WipedBuffers() : store(dir.path().toStdString() + "/share"), folder(store.prepareFolder()) {}

    QTemporaryDir dir;
    SecretFileStore store;
    std::string folder;
};

} // namespace

TEST(WipedBuffersControl, ThePatternIsSeenInAnOrdinaryBlock) {
    // Without this the other tests could pass because nothing is looked at.
    const std::string secret(40, 's');
    EXPECT_EQ(freedHolding(secret,
                           [&] {
                               std::vector<char> plain(secret.begin(), secret.end());
                               // Keeps the compiler from leaving out the allocation.
                               asm volatile("" : : "r"(plain.data()) : "memory");
                           }),
              1);
}

TEST_F(WipedBuffers, ASealedBlobIsZeroedBeforeItIsFreed) {
    ByteString blob = store.protect("account.a.password", "a password long enough to sit on the heap");
    const std::string copy(blob.begin(), blob.end());
    EXPECT_EQ(freedHolding(copy, [&] { ByteString().swap(blob); }), 0);
    // Growing a buffer hands the old block back too.
    ByteString grown = store.protect("account.a.password", "x");
    const std::string grownCopy(grown.begin(), grown.end());
    EXPECT_EQ(freedHolding(grownCopy, [&] { grown.resize(grown.capacity() * 4 + 64); }), 0);
}

TEST_F(WipedBuffers, FileBytesAndOldPlaintextAreZeroedBeforeTheyAreFreed) {
    const std::string oldValue = "the previous value, long enough to sit on the heap";
    store.write(folder, "token", oldValue, false);
    const std::string path = SecretFileStore::fileNameFor(folder, "token");
    const std::string onDisk = fileText(path);
    ASSERT_GT(onDisk.size(), patternBytes);

    EXPECT_EQ(freedHolding(onDisk, [&] { SecretFileStore::readFileBytes(path); }), 0);
    const auto readBack = [&] {
        std::optional<std::string> value = store.read(folder, "token");
        ASSERT_EQ(value, oldValue);
        wipe(*value);
    };
    EXPECT_EQ(freedHolding(onDisk, readBack), 0);
    // A write reads the current file first and throws its plaintext away.
    EXPECT_EQ(freedHolding(onDisk, [&] { store.write(folder, "token", "next", false); }), 0);
    store.write(folder, "token", oldValue, false);
    EXPECT_EQ(freedHolding(oldValue, [&] { store.write(folder, "token", "next", false); }), 0);
}
