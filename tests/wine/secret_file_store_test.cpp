// The DPAPI secret files under Wine: limits, damaged and foreign files, the write protocol, keys,
// the folder levels, and the self-test against the real store and against broken ones.
#include "core/host_channel_handler.h"
#include "core/secret_key_rule.h"
#include "secret_file_store.h"
#include "secret_self_test.h"
#include "test_files.h"
#include "wine_check.h"

#include <dpapi.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

using namespace vostel::host;
using namespace vostel::host::win;
using namespace vostel::test::wine;

namespace {

// True only for a SecretStorageError with the one fixed message. No exception, or another message,
// gives false, and an exception of another type passes through to the test, so callers also check
// that failures look alike whatever their cause.
template <typename F> bool storageFails(F&& f) {
    try {
        f();
    } catch (const SecretStorageError& e) {
        return std::string(e.what()) == "Secure storage unavailable";
    }
    return false;
}

// Picks out the temporaries of the write protocol by the ".new-" in their names. An empty result
// after a failed write shows that the store cleaned up after itself.
std::vector<std::wstring> temporaryFiles(const std::wstring& folder) {
    std::vector<std::wstring> out;
    for (const std::wstring& name : listFolder(folder))
        if (name.find(L".new-") != std::wstring::npos)
            out.push_back(name);
    return out;
}

// A blob as another build would write it: same key, another 23-character tag.
std::string protectWithTag(const std::string& tag, const std::string& key, const std::string& value) {
    // The key follows the tag directly, the same layout as the store's entropy. With a tag of
    // equal length the key begins at the same offset, so only the tag's content differs.
    const std::string entropy = tag + key;
    // DATA_BLOB takes pointers to non-const bytes although the call only reads its inputs, hence
    // the casts.
    DATA_BLOB in{static_cast<DWORD>(value.size()), reinterpret_cast<BYTE*>(const_cast<char*>(value.data()))};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{};
    // A failure yields an empty string, which the caller's size check turns into a failed test.
    // The flag forbids any prompt.
    if (!::CryptProtectData(&in, L"Vostel Mail", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return {};
    // Copies the result before the buffer, which DPAPI allocated, is given back.
    std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return blob;
}

} // namespace

// An empty secret and an absent one must stay different all the way: the first reads as an engaged
// empty string, the second as nullopt.
WINE_TEST(empty_value_is_stored_as_a_non_empty_file) {
    ScratchFolder folder(L"store");
    SecretFileStore store;
    store.write(folder.path(), "empty.value", "", false);
    const std::optional<std::string> bytes = fileBytes(folder / L"empty.value.dpapi");
    REQUIRE(bytes.has_value());
    // Even an empty value gives a blob with content. A file of zero bytes can therefore be treated
    // as damage, as a later test does.
    CHECK(!bytes->empty());
    const std::optional<std::string> read = store.read(folder.path(), "empty.value");
    REQUIRE(read.has_value());
    CHECK_EQ(*read, std::string());
    // The default-constructed optional is nullopt, so this expects "absent" and not an empty text.
    CHECK_EQ(store.read(folder.path(), "never.written"), std::optional<std::string>());
}

// Opens the stored file with DPAPI directly, not through the store, to pin the format on disk: one
// blob, the description, and an entropy made of tag and key. A change to any of these would make
// existing files unreadable.
WINE_TEST(file_holds_exactly_one_blob_bound_to_the_key) {
    ScratchFolder folder(L"store");
    SecretFileStore store;
    const std::string value = "p\xC3\xA4sswort \xF0\x9F\x94\x91";
    store.write(folder.path(), "account.k1.password", value, false);
    const std::string blob = fileBytes(folder / L"account.k1.password.dpapi").value_or("");
    // value_or turned a missing file into "", so this also catches a write that created nothing.
    REQUIRE(!blob.empty());
    // Looks for the UTF-8 bytes of the first word; finding them would mean that the value lies in
    // the file unencrypted.
    CHECK(blob.find("p\xC3\xA4sswort") == std::string::npos);

    // The whole file is what DPAPI returned: it opens as is with the tag + key entropy and carries
    // the description.
    const std::string entropy = std::string(secretEntropyTag) + "account.k1.password";
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB extra{static_cast<DWORD>(entropy.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    REQUIRE(
        ::CryptUnprotectData(&in, &description, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    CHECK_EQ(std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), value);
    // The pointer is checked for null before the string is built from it.
    CHECK_EQ(std::wstring(description ? description : L""), std::wstring(L"Vostel Mail"));
    ::LocalFree(out.pbData);
    ::LocalFree(description);

    // Without the key in the entropy (tag alone) it does not open.
    DATA_BLOB tagOnly{static_cast<DWORD>(secretEntropyTag.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(secretEntropyTag.data()))};
    CHECK(!::CryptUnprotectData(&in, nullptr, &tagOnly, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
}

// The limit is inclusive: exactly maxSecretValueBytes is stored and read back, one more is
// refused. The refusal must come before the disk is changed, both over an existing file and for a
// new key.
WINE_TEST(largest_value_is_stored_and_one_byte_more_touches_nothing) {
    ScratchFolder folder(L"store");
    SecretFileStore store;
    const std::string largest(maxSecretValueBytes, 'v');
    store.write(folder.path(), "large", largest, false);
    CHECK_EQ(store.read(folder.path(), "large"), std::optional<std::string>(largest));
    // Kept as raw file bytes, because encrypting the same value again need not give the same blob;
    // equal bytes show that the file was not rewritten.
    const std::string before = fileBytes(folder / L"large.dpapi").value_or("");

    CHECK(storageFails([&] { store.write(folder.path(), "large", largest + "v", false); }));
    CHECK_EQ(fileBytes(folder / L"large.dpapi").value_or(""), before);
    CHECK(storageFails([&] { store.write(folder.path(), "fresh", largest + "v", false); }));
    CHECK(!exists(folder / L"fresh.dpapi"));
    CHECK(temporaryFiles(folder.path()).empty());
    // protect enforces the limit on its own, so a caller that does not go through write is held to
    // it too.
    CHECK(storageFails([&] { store.protect("fresh", largest + "v"); }));
}

// A file that cannot be opened also blocks writing, so damaged data is not silently replaced. The
// way out is remove, which needs no decryption; after it the key counts as never written.
WINE_TEST(unreadable_files_fail_read_and_write_and_can_be_removed) {
    SecretFileStore store;
    // Runs at once to obtain one genuine blob. Its scratch folder is gone when the lambda returns,
    // and only the bytes are kept.
    const std::string sealed = [&] {
        ScratchFolder tmp(L"seal");
        store.write(tmp.path(), "k", "x", false);
        return fileBytes(tmp / L"k.dpapi").value_or("");
    }();
    REQUIRE(!sealed.empty());
    struct Case {
        const char* name;
        std::string content;
    };
    // The two large rows sit on either side of the file limit: one byte more is too big, while the
    // limit itself passes the size rule and must fail because the content is no blob.
    const Case cases[] = {
        {"zero bytes", ""},
        {"one byte over the file limit", std::string(maxSecretFileBytes + 1, 'j')},
        {"largest accepted size, not a blob", std::string(maxSecretFileBytes, 'j')},
        {"a few bytes of junk", "not a dpapi blob"},
        {"a blob cut short", sealed.substr(0, sealed.size() / 2)},
    };
    for (const Case& c : cases) {
        Scope scope(c.name);
        ScratchFolder folder(L"bad");
        const std::wstring file = folder / L"damaged.dpapi";
        REQUIRE(writeFileBytes(file, c.content));
        CHECK(storageFails([&] { store.read(folder.path(), "damaged"); }));
        CHECK(storageFails([&] { store.write(folder.path(), "damaged", "new value", false); }));
        // Compares the whole content, so a failed write may neither truncate nor rewrite the
        // damaged file.
        CHECK_EQ(fileBytes(file), std::optional<std::string>(c.content));
        CHECK(temporaryFiles(folder.path()).empty());
        store.remove(folder.path(), "damaged");
        CHECK(!exists(file));
        CHECK_EQ(store.read(folder.path(), "damaged"), std::optional<std::string>());
    }
}

// The key is part of the entropy, so renaming or copying a file does not move a secret to another
// key. The copy is intact but sealed for accounts.v1, and under accounts.v2 it counts as
// unreadable.
WINE_TEST(file_copied_to_another_key_does_not_open) {
    ScratchFolder folder(L"store");
    SecretFileStore store;
    store.write(folder.path(), "accounts.v1", "[{\"id\":\"a\"}]", false);
    const std::string original = fileBytes(folder / L"accounts.v1.dpapi").value_or("");
    // The last argument makes the copy fail if the target already exists.
    REQUIRE(
        ::CopyFileW((folder / L"accounts.v1.dpapi").c_str(), (folder / L"accounts.v2.dpapi").c_str(), TRUE));
    CHECK(storageFails([&] { store.read(folder.path(), "accounts.v2"); }));
    CHECK(storageFails([&] { store.write(folder.path(), "accounts.v2", "replaced", false); }));
    CHECK_EQ(fileBytes(folder / L"accounts.v2.dpapi"), std::optional<std::string>(original));
    // The failed calls on the copy must leave the source readable.
    CHECK_EQ(store.read(folder.path(), "accounts.v1"), std::optional<std::string>("[{\"id\":\"a\"}]"));
}

// "CaseKey" and "casekey" lead to the same file, yet their entropies differ. The second key must
// fail rather than read or overwrite the first one's secret.
WINE_TEST(keys_differing_in_case_name_one_file_but_not_one_secret) {
    ScratchFolder folder(L"store");
    SecretFileStore store;
    store.write(folder.path(), "CaseKey", "upper", false);
    const std::string original = fileBytes(folder / L"CaseKey.dpapi").value_or("");
    REQUIRE(!original.empty());
    CHECK(exists(folder / L"casekey.dpapi")); // the file system does not tell them apart
    CHECK(storageFails([&] { store.read(folder.path(), "casekey"); }));
    // If this write went through, the value stored under "CaseKey" would be lost without notice.
    CHECK(storageFails([&] { store.write(folder.path(), "casekey", "lower", false); }));
    CHECK_EQ(fileBytes(folder / L"CaseKey.dpapi"), std::optional<std::string>(original));
    CHECK_EQ(store.read(folder.path(), "CaseKey"), std::optional<std::string>("upper"));
}

// Changed and foreign blobs must be treated like damaged files: reading fails, writing fails, and
// the bytes on disk stay as they are.
WINE_TEST(tampered_or_foreign_files_are_rejected_and_kept) {
    SecretFileStore store;
    struct Case {
        const char* name;
        // Takes the genuine file content and returns what is put in its place. The foreign row
        // ignores its input and seals a fresh blob.
        std::function<std::string(const std::string& sealed)> make;
    };
    // The foreign blob is valid for this user and names the same key, so nothing but the entropy
    // tag can cause its refusal.
    const Case cases[] = {
        {"lowest bit of the last byte flipped",
         [](const std::string& s) {
             std::string t = s;
             t.back() = static_cast<char>(t.back() ^ 0x01);
             return t;
         }},
        {"a byte in the middle flipped",
         [](const std::string& s) {
             std::string t = s;
             t[t.size() - 40] = static_cast<char>(t[t.size() - 40] ^ 0x80);
             return t;
         }},
        {"another entropy tag",
         [](const std::string&) { return protectWithTag("another.build.tag.v9xx/", "token", "foreign"); }},
    };
    for (const Case& c : cases) {
        Scope scope(c.name);
        ScratchFolder folder(L"tamper");
        // Each row first writes a genuine value in a folder of its own, so a change made by one
        // row does not reach the next.
        store.write(folder.path(), "token", "genuine value", false);
        const std::wstring file = folder / L"token.dpapi";
        const std::string changed = c.make(fileBytes(file).value_or(""));
        // Catches an empty string from protectWithTag or from a missing file, either of which
        // would otherwise test a different case from the one named.
        REQUIRE(changed.size() > 40);
        REQUIRE(writeFileBytes(file, changed));
        CHECK(storageFails([&] { store.read(folder.path(), "token"); }));
        CHECK(storageFails([&] { store.write(folder.path(), "token", "overwrite attempt", false); }));
        CHECK_EQ(fileBytes(file), std::optional<std::string>(changed));
        CHECK(temporaryFiles(folder.path()).empty());
    }
}

// Makes the last step of a real write fail, which the abandon flag only imitates: the new content
// is prepared, but the old file cannot be replaced while someone holds it.
WINE_TEST(a_file_held_open_blocks_the_replace_and_leaves_the_old_file) {
    ScratchFolder folder(L"store");
    SecretFileStore store;
    store.write(folder.path(), "held", "old value", false);
    const std::wstring file = folder / L"held.dpapi";
    const std::string before = fileBytes(file).value_or("");
    {
        // The handle shares reading but neither writing nor deletion. Windows therefore refuses to
        // rename another file over this one.
        HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        REQUIRE(held != INVALID_HANDLE_VALUE);
        CHECK(storageFails([&] { store.write(folder.path(), "held", "new value", false); }));
        // Reading shares read access, so a reader still gets the old value meanwhile.
        CHECK_EQ(store.read(folder.path(), "held"), std::optional<std::string>("old value"));
        ::CloseHandle(held);
    }
    CHECK_EQ(fileBytes(file), std::optional<std::string>(before));
    // The temporary had been created before the replace failed, so it must have been deleted on
    // the way out.
    CHECK(temporaryFiles(folder.path()).empty());
    // The same write succeeds once the handle is closed, so the failure left nothing behind that
    // blocks a later attempt.
    store.write(folder.path(), "held", "new value", false);
    CHECK_EQ(store.read(folder.path(), "held"), std::optional<std::string>("new value"));
}

// With the last argument true, write stops before the commit and reports a storage failure. It is
// tried once without and once with an earlier file, since the two differ in what has to survive.
WINE_TEST(an_abandoned_write_leaves_the_previous_file_and_no_temporary) {
    ScratchFolder folder(L"store");
    SecretFileStore store;
    CHECK(storageFails([&] { store.write(folder.path(), "abandoned", "first", true); }));
    // No target and no temporary: an abandoned first write leaves the folder as it was.
    CHECK(listFolder(folder.path()).empty());
    store.write(folder.path(), "abandoned", "first", false);
    const std::string before = fileBytes(folder / L"abandoned.dpapi").value_or("");
    CHECK(storageFails([&] { store.write(folder.path(), "abandoned", "second", true); }));
    CHECK_EQ(fileBytes(folder / L"abandoned.dpapi"), std::optional<std::string>(before));
    // The full listing is compared, so a leftover under any name would show, not just one with the
    // usual temporary marker.
    CHECK_EQ(listFolder(folder.path()), std::vector<std::wstring>{L"abandoned.dpapi"});
}

// Calls the replace step by itself with plain bytes. At this level there is no encryption and no
// key rule, only the file protocol.
WINE_TEST(replace_creates_its_temporary_exclusively_and_replaces_atomically) {
    ScratchFolder folder(L"store");
    SecretFileStore store;
    const std::wstring target = folder / L"plain.bin";
    const std::string bytes = "first content";
    // The target does not exist yet, so the same call has to work for creating and for replacing.
    store.replaceAtomically(
        target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), false);
    CHECK_EQ(fileBytes(target), std::optional<std::string>(bytes));
    const std::string second = "second";
    // The new content is shorter, 6 bytes after 13. Writing into the old file without cutting it
    // would leave a tail that the next check finds.
    store.replaceAtomically(
        target, std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()), false);
    CHECK_EQ(fileBytes(target), std::optional<std::string>(second));
    CHECK_EQ(listFolder(folder.path()), std::vector<std::wstring>{L"plain.bin"});
    // Into a folder that does not exist: nothing is created anywhere.
    CHECK(storageFails([&] {
        // The missing parent is not created here; making folders is the job of prepareFolder.
        store.replaceAtomically(
            folder / L"missing\\x.bin",
            std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size()), false);
    }));
    CHECK_EQ(listFolder(folder.path()), std::vector<std::wstring>{L"plain.bin"});
}

// The key becomes part of a file name, so the rule is what keeps a key inside the folder. Each
// entry point has to apply it itself.
WINE_TEST(store_refuses_keys_that_break_the_rule) {
    ScratchFolder folder(L"store");
    SecretFileStore store;
    const std::string refused[] = {"",
                                   std::string(161, 'k'),
                                   ".",
                                   "..",
                                   "a/b",
                                   "a\\b",
                                   "a b",
                                   "caf\xC3\xA9",
                                   std::string("n\0l", 3),
                                   "a:b",
                                   "..\\up"};
    for (const std::string& key : refused) {
        Scope scope(describe(key));
        // The file name is refused as well, so no path is ever built from a bad key.
        CHECK(storageFails([&] { store.fileNameFor(folder.path(), key); }));
        CHECK(storageFails([&] { store.read(folder.path(), key); }));
        CHECK(storageFails([&] { store.write(folder.path(), key, "x", false); }));
        CHECK(storageFails([&] { store.remove(folder.path(), key); }));
    }
    CHECK(listFolder(folder.path()).empty());
    // Builds a path without touching the disk, so the folder need not exist. The key shows the
    // accepted kinds: both letter cases, digits, dot, underscore and hyphen, with their case kept.
    CHECK_EQ(store.fileNameFor(L"C:\\f", "Ab0._-"), std::wstring(L"C:\\f\\Ab0._-.dpapi"));
    // Exactly 160 characters is still allowed, and the extension does not count towards the limit.
    CHECK_EQ(store.fileNameFor(L"C:\\f", std::string(160, 'k')),
             L"C:\\f\\" + std::wstring(160, L'k') + L".dpapi");
}

// 32 hex digits are 128 random bits, so two equal results in a row mean a broken generator and not
// bad luck.
WINE_TEST(random_suffix_is_32_lowercase_hex_digits) {
    SecretFileStore store;
    const std::wstring a = store.randomHexSuffix();
    const std::wstring b = store.randomHexSuffix();
    CHECK_EQ(a.size(), 32u);
    CHECK(a.find_first_not_of(L"0123456789abcdef") == std::wstring::npos);
    CHECK(a != b);
}

WINE_TEST(remove_deletes_only_what_is_there) {
    ScratchFolder folder(L"store");
    SecretFileStore store;
    // Removing a key that has no file is not an error, so callers need not check first.
    store.remove(folder.path(), "never.written");
    store.write(folder.path(), "gone", "x", false);
    store.write(folder.path(), "kept", "y", false);
    store.remove(folder.path(), "gone");
    CHECK_EQ(listFolder(folder.path()), std::vector<std::wstring>{L"kept.dpapi"});
    // A folder in place of a secret file: reading, writing and removing it fail; it stays.
    REQUIRE(::CreateDirectoryW((folder / L"dir.dpapi").c_str(), nullptr));
    CHECK(storageFails([&] { store.read(folder.path(), "dir"); }));
    CHECK(storageFails([&] { store.write(folder.path(), "dir", "x", false); }));
    CHECK(storageFails([&] { store.remove(folder.path(), "dir"); }));
    // A directory under the secret's name is neither deleted nor taken for an absent secret.
    CHECK(isDirectory(folder / L"dir.dpapi"));
    // A path whose folder is missing is a failure, not "absent".
    CHECK(storageFails([&] { store.read(folder / L"missing", "k"); }));
}

// Works on the real folder of the current user, unlike the tests above, which stay in scratch
// folders. It therefore changes things only when it made the last level itself.
WINE_TEST(prepare_folder_creates_the_three_levels_and_refuses_a_file_in_their_place) {
    const std::wstring expected = localAppData() + L"\\Vostel\\Mail\\Secrets-v1";
    SecretFileStore store;
    // Taken before the first prepareFolder call, after which the folder exists in any case.
    const bool existed = isDirectory(expected);
    CHECK_EQ(store.prepareFolder(), expected);
    CHECK(isDirectory(expected));
    CHECK_EQ(store.prepareFolder(), expected); // again, with the levels in place

    // Both conditions protect real secrets: the folder must have been missing at the start and
    // must be empty now. Otherwise the part that swaps it for a file is skipped.
    if (!existed && listFolder(expected).empty()) {
        // RemoveDirectoryW succeeds only on an empty folder, which guards the content once more.
        REQUIRE(::RemoveDirectoryW(expected.c_str()));
        REQUIRE(writeFileBytes(expected, "a file, not a folder"));
        CHECK(storageFails([&] { store.prepareFolder(); }));
        // The file in the folder's place must survive; prepareFolder may not delete or overwrite
        // it to make room.
        CHECK_EQ(fileBytes(expected), std::optional<std::string>("a file, not a folder"));
        ::DeleteFileW(expected.c_str());
        // With the obstacle gone the level is created again. The folder then remains, so a later
        // run with the same profile finds it and takes the other branch.
        CHECK_EQ(store.prepareFolder(), expected);
    } else {
        std::fprintf(stdout, "  note: the secrets folder is in use here; a file in its place is not tried\n");
    }
}

// ---- The self-test ----

namespace {

// Lists the self-test's scratch folders by their name prefix. The tests take the list before and
// after a run and compare them, so folders that were there earlier do not matter.
std::vector<std::wstring> scratchFolders() {
    return namesStartingWith(temporaryFolder(), L"Vostel-Mail-Synthetic-");
}

// Writes without reading first: damaged files get overwritten.
class OverwritingStore : public SecretFileStore {
public:
    // Leaves out the step that opens the existing file, which is what protects undecryptable
    // content. Sealing and the atomic replace stay as in the real store, and abandon is passed on.
    void write(const std::wstring& folder, std::string_view key, std::string_view value,
               bool abandon) override {
        const SecureBytes blob = protect(key, value);
        replaceAtomically(fileNameFor(folder, key), std::span(blob.data(), blob.size()), abandon);
    }
};

// Stores the plaintext itself.
class PlaintextStore : public SecretFileStore {
public:
    // The key is ignored here and in unprotect, so any bytes open under any key and no change to a
    // file is ever noticed.
    SecureBytes protect(std::string_view, std::string_view plaintext) override {
        return SecureBytes(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
    }
    std::string unprotect(std::string_view, std::span<const std::uint8_t> blob) override {
        return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
    }
};

// Commits even when told to abandon.
class CommittingStore : public SecretFileStore {
public:
    // The unnamed flag is dropped and false is passed on, so an abandoned write replaces the file
    // and reports success.
    void replaceAtomically(const std::wstring& path, std::span<const std::uint8_t> bytes, bool) override {
        SecretFileStore::replaceAtomically(path, bytes, false);
    }
};

// Reports success when the final rename fails.
class SwallowingStore : public SecretFileStore {
public:
    // Only the failure of a real commit is hidden. An abandoned write still throws, so the
    // self-test must find the fault through an actual replace failure.
    void replaceAtomically(const std::wstring& path, std::span<const std::uint8_t> bytes,
                           bool abandon) override {
        try {
            SecretFileStore::replaceAtomically(path, bytes, abandon);
        } catch (const SecretStorageError&) {
            if (abandon)
                throw;
        }
    }
};

// Data protection is unavailable.
class NoProtectionStore : public SecretFileStore {
public:
    // Nothing is returned because failStorage() leaves by an exception. No value can be stored at
    // all, so the self-test has nothing to check and aborts.
    SecureBytes protect(std::string_view, std::string_view) override { failStorage(); }
};

// Fails where the real store fails, but with other exception types.
class OtherErrorsStore : public SecretFileStore {
public:
    // Behaves like the base class on success and only exchanges the exception type on failure. The
    // self-test must accept this store.
    std::string unprotect(std::string_view key, std::span<const std::uint8_t> blob) override {
        try {
            return SecretFileStore::unprotect(key, blob);
        } catch (const SecretStorageError&) {
            throw std::runtime_error("decryption failed");
        }
    }
    // Covers abandoned writes as well as failed replaces, since both reach this catch as storage
    // errors.
    void replaceAtomically(const std::wstring& path, std::span<const std::uint8_t> bytes,
                           bool abandon) override {
        try {
            SecretFileStore::replaceAtomically(path, bytes, abandon);
        } catch (const SecretStorageError&) {
            throw std::logic_error("replace failed");
        }
    }
};

// Every decryption runs out of memory.
class NoMemoryStore : public SecretFileStore {
public:
    // Even intact blobs fail to open, so reads that ought to succeed throw a type the store itself
    // does not use for its failures.
    std::string unprotect(std::string_view, std::span<const std::uint8_t>) override {
        throw std::bad_alloc();
    }
};

// Reads every file as no bytes at all.
class EmptyReadStore : public SecretFileStore {
public:
    // The file on disk is intact, but what the store sees of it is empty, the same as a file of
    // zero bytes.
    SecureBytes readFileBytes(const std::wstring&) override { return SecureBytes(); }
};

} // namespace

WINE_TEST(self_test_passes_on_the_real_store_and_leaves_nothing_behind) {
    ScratchFolder out(L"report");
    const std::vector<std::wstring> before = scratchFolders();
    SecretFileStore store;
    CHECK_EQ(runSecretStorageSelfTest(out / L"report.json", store), 0);
    // The report is compared byte for byte, with field order and final newline, so any change to
    // its format has to be made here too.
    CHECK_EQ(fileBytes(out / L"report.json"),
             std::optional<std::string>(
                 "{\"passed\":true,\"current_user_dpapi\":true,\"checks\":12,\"plaintext_file\":false,"
                 "\"prior_value_preserved_on_failed_commit\":true,\"actual_replace_failure_preserved\":true,"
                 "\"tamper_rejected\":true,\"corrupt_ciphertext_preserved\":true}\n"));
    // The self-test must have removed the folder it worked in.
    CHECK_EQ(scratchFolders(), before);
}

// Tests the self-test: each store breaks one promise, and the report must show it in the right
// fields. A store may spoil two fields, and a fault that prevents the checks gives exit code 1
// without a report.
WINE_TEST(self_test_reports_a_broken_store) {
    struct Case {
        const char* name;
        // A factory instead of an object, so each row gets a fresh store and the table can hold
        // different derived classes.
        std::function<std::unique_ptr<SecretFileStore>()> make;
        int exitCode;
        std::optional<std::string> report; // nullopt: the test aborts and writes none
    };
    // The part shared by the failing rows that write a report. The count stays at 12 there too, so
    // a failed check does not cut the run short.
    const std::string head =
        "{\"passed\":false,\"current_user_dpapi\":true,\"checks\":12,\"plaintext_file\":false,";
    // For the store that cannot decrypt, tamper_rejected is true because every read throws, the
    // tampered one included. The two preservation fields are false because they need a read that
    // succeeds. With plaintext it is the other way round: prior values read back well, but damage
    // goes unnoticed.
    const Case cases[] = {
        {"overwrites undecryptable files", [] { return std::make_unique<OverwritingStore>(); }, 1,
         head + "\"prior_value_preserved_on_failed_commit\":true,\"actual_replace_failure_preserved\":true,"
                "\"tamper_rejected\":true,\"corrupt_ciphertext_preserved\":false}\n"},
        {"keeps the plaintext readable", [] { return std::make_unique<PlaintextStore>(); }, 1,
         head + "\"prior_value_preserved_on_failed_commit\":true,\"actual_replace_failure_preserved\":true,"
                "\"tamper_rejected\":false,\"corrupt_ciphertext_preserved\":false}\n"},
        {"commits an abandoned write", [] { return std::make_unique<CommittingStore>(); }, 1,
         head + "\"prior_value_preserved_on_failed_commit\":false,\"actual_replace_failure_preserved\":false,"
                "\"tamper_rejected\":true,\"corrupt_ciphertext_preserved\":true}\n"},
        {"hides a failed rename", [] { return std::make_unique<SwallowingStore>(); }, 1,
         head + "\"prior_value_preserved_on_failed_commit\":true,\"actual_replace_failure_preserved\":false,"
                "\"tamper_rejected\":true,\"corrupt_ciphertext_preserved\":true}\n"},
        {"cannot protect", [] { return std::make_unique<NoProtectionStore>(); }, 1, std::nullopt},
        // A failure is a failure whatever its type: every expected failure still counts.
        {"fails with other exception types", [] { return std::make_unique<OtherErrorsStore>(); }, 0,
         "{\"passed\":true,\"current_user_dpapi\":true,\"checks\":12,\"plaintext_file\":false,"
         "\"prior_value_preserved_on_failed_commit\":true,\"actual_replace_failure_preserved\":true,"
         "\"tamper_rejected\":true,\"corrupt_ciphertext_preserved\":true}\n"},
        // ... and a checked read that throws one is that check failing, not the end of the test.
        {"cannot decrypt, with another exception type", [] { return std::make_unique<NoMemoryStore>(); }, 1,
         head + "\"prior_value_preserved_on_failed_commit\":false,\"actual_replace_failure_preserved\":false,"
                "\"tamper_rejected\":true,\"corrupt_ciphertext_preserved\":true}\n"},
        {"reads a file as no bytes", [] { return std::make_unique<EmptyReadStore>(); }, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        Scope scope(c.name);
        ScratchFolder out(L"report");
        const std::vector<std::wstring> before = scratchFolders();
        std::unique_ptr<SecretFileStore> store = c.make();
        CHECK_EQ(runSecretStorageSelfTest(out / L"report.json", *store), c.exitCode);
        // A missing report file reads as nullopt and so matches the rows that expect an abort.
        CHECK_EQ(fileBytes(out / L"report.json"), c.report);
        // Holds for the aborted runs too: the scratch folder is removed on each way out.
        CHECK_EQ(scratchFolders(), before);
    }
}

// An existing report is never overwritten, and a missing parent folder is not created. Both end
// with exit code 1, and no scratch folder stays behind.
WINE_TEST(self_test_refuses_an_existing_or_unreachable_report) {
    SecretFileStore store;
    ScratchFolder out(L"report");
    const std::vector<std::wstring> before = scratchFolders();
    REQUIRE(writeFileBytes(out / L"taken.json", "keep me"));
    CHECK_EQ(runSecretStorageSelfTest(out / L"taken.json", store), 1);
    // The exit code alone would not show whether the old content was truncated before the refusal.
    CHECK_EQ(fileBytes(out / L"taken.json"), std::optional<std::string>("keep me"));
    CHECK_EQ(runSecretStorageSelfTest(out / L"missing\\report.json", store), 1);
    CHECK(!exists(out / L"missing"));
    CHECK_EQ(scratchFolders(), before);
}

// ---- Steps of the folder-link sequence driven by run-tests.sh ----
// A link made on the Linux side shows as a reparse point; Wine itself cannot make links.

namespace {
// Key and value are shared by the three manual steps, which hand the secret on to each other
// through the real secrets folder.
constexpr char linkProbeKey[] = "link.probe.v1";
constexpr char linkProbeValue[] = "kept through the link checks";

// handleHostCall needs a window, but the secret calls made here have no use for one, so each
// method does nothing.
class NoWindow : public HostWindow {
public:
    void setAppReady() override {}
    void setCloseApproved() override {}
    void showAndActivate() override {}
    void postClose() override {}
};

// Sends one call along the channel handler's path down to the real store and returns its reply.
// Each call has its own store, so nothing is carried from one to the next except the files.
vostel::engine::MethodReply channelCall(const std::string& method, vostel::engine::EncodableMap argument) {
    SecretFileStore store;
    // Refers to the store above it, which is declared first and so outlives it.
    ChannelSecretFiles files(store);
    NoWindow window;
    vostel::engine::MethodReply reply;
    // The callback must run before handleHostCall returns, because it writes to a local variable;
    // a reply that never came would show as a default MethodReply.
    handleHostCall({method, vostel::engine::EncodableValue(std::move(argument))}, window, &files,
                   [&](vostel::engine::MethodReply r) { reply = std::move(r); });
    return reply;
}

// Returns a list of pairs, so callers can append a "value" entry for a write.
vostel::engine::EncodableMap keyArgument(const std::string& key) {
    return {{vostel::engine::EncodableValue("key"), vostel::engine::EncodableValue(key)}};
}
} // namespace

// First step, run while the folders are still ordinary ones. It stores the probe that the last
// step expects to find unchanged.
WINE_MANUAL_TEST(link_sequence_seed) {
    auto argument = keyArgument(linkProbeKey);
    argument.emplace_back(vostel::engine::EncodableValue("value"),
                          vostel::engine::EncodableValue(linkProbeValue));
    CHECK_EQ(channelCall("writeSecret", argument).kind, vostel::engine::MethodReply::Kind::Success);
    // Prints the folder's path so that it can be located from outside this program.
    std::fprintf(stdout, "secrets folder: %s\n", describe(SecretFileStore().prepareFolder()).c_str());
}

// Second step, run with a link in the place of a folder. Nothing may be read, written or deleted
// through it, and each call must answer with an error instead of following the link.
WINE_MANUAL_TEST(link_sequence_every_call_fails) {
    SecretFileStore store;
    CHECK(storageFails([&] { store.prepareFolder(); }));
    auto write = keyArgument(linkProbeKey);
    write.emplace_back(vostel::engine::EncodableValue("value"),
                       vostel::engine::EncodableValue("through the link"));
    // The last row asks for a different key. In an ordinary folder a key without a file is just
    // absent, so the error shows that the folder is refused before any file is looked for.
    for (const auto& [method, argument] : std::vector<std::pair<std::string, vostel::engine::EncodableMap>>{
             {"readSecret", keyArgument(linkProbeKey)},
             {"writeSecret", write},
             {"deleteSecret", keyArgument(linkProbeKey)},
             {"readSecret", keyArgument("other.key")}}) {
        Scope scope(method);
        const vostel::engine::MethodReply reply = channelCall(method, argument);
        CHECK_EQ(reply.kind, vostel::engine::MethodReply::Kind::Error);
        // The channel answers with its own code and does not let the store's exception out to the
        // caller.
        CHECK_EQ(reply.error.code, std::string("storage_unavailable"));
    }
}

// Last step, run with the ordinary folder back in place. Both the refused write and the refused
// delete would show here if either had reached the file.
WINE_MANUAL_TEST(link_sequence_secret_unchanged) {
    const vostel::engine::MethodReply reply = channelCall("readSecret", keyArgument(linkProbeKey));
    CHECK_EQ(reply.kind, vostel::engine::MethodReply::Kind::Success);
    CHECK(reply.value == vostel::engine::EncodableValue(linkProbeValue));
    // Takes the probe away again, so the sequence can start afresh.
    CHECK_EQ(channelCall("deleteSecret", keyArgument(linkProbeKey)).kind,
             vostel::engine::MethodReply::Kind::Success);
}
