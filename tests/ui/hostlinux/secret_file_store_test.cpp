// The Linux secret files on a real file system: limits, damaged and foreign files, links in place
// of files and folders, and failed replacements.
#include "secret_file_store.h"
#include "secret_self_test.h"
#include "support/async_test.h"

#include "method_channel.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sodium.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace vostel::host;
namespace fs = std::filesystem;

namespace {

// Reads the raw bytes behind the store's back. A file that cannot be opened gives an empty result,
// so comparing with a non-empty earlier copy also catches a file that has vanished.
ByteString fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteString(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes as they are, without sealing. It truncates an existing file in place, so that
// file keeps its mode, and it follows a symbolic link at the path. The parent folder must already
// exist.
void putFile(const std::string& path, const ByteString& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

unsigned mode(const std::string& path) {
    struct stat st {};
    // lstat describes a link itself and not its target, so a link cannot borrow the permissions of
    // what it points to.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps setuid, setgid and sticky, so a comparison with 0700
    // also rules those bits out.
    return st.st_mode & 07777;
}

// Lists names that contain ".new-", the mark of a half-finished replacement. The folder must
// exist, since directory_iterator throws on a missing one.
std::vector<std::string> tempFilesIn(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".new-") != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

// Each test gets its own data home inside a temporary directory. The "share" level does not exist
// at first, so the store has to create the whole path itself.
class SealedFiles : public testing::Test {
protected:
    SealedFiles() : home(dir.path().toStdString() + "/share"), store(home) {}

    // Prepares the folder on every call, and file() goes through it too. A test that has deleted
    // the folder must keep using its saved path, or these helpers would bring the folder back.
    std::string folder() { return store.prepareFolder(); }
    std::string file(const std::string& key) { return SecretFileStore::fileNameFor(folder(), key); }

    // True for either kind of failure, whose exact text is checked on the way; false when the
    // operation succeeds. Any other exception escapes and fails the test.
    bool fails(const std::function<void()>& operation) {
        try {
            operation();
            return false;
        } catch (const StoredDataUnreadable& e) {
            EXPECT_STREQ(e.what(), "Stored data could not be read");
            return true;
        } catch (const SecretStorageError& e) {
            EXPECT_STREQ(e.what(), "Secure storage unavailable");
            return true;
        }
    }
    // The failure says the stored data cannot be read, not that storage is down.
    bool unreadable(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const StoredDataUnreadable&) {
            return true;
        } catch (...) {
        }
        // Reached after success as well as after another kind of failure. A test that expects a
        // different failure therefore has to call fails() as well.
        return false;
    }

    // Members are initialised in this order: home is built from the path of dir, and store from
    // home. Destruction runs backwards, so the directory goes last.
    QTemporaryDir dir;
    std::string home;
    SecretFileStore store;
};

} // namespace

TEST_F(SealedFiles, FolderLayoutAndPermissions) {
    const std::string f = folder();
    EXPECT_EQ(f, home + "/Vostel/Mail/Secrets-v1");
    for (const std::string& level : {home + "/Vostel", home + "/Vostel/Mail", f})
        EXPECT_EQ(mode(level), 0700u) << level;
    // The first write also creates the master key, which the checks below need; preparing the
    // folder alone does not.
    store.write(f, "accounts.v1", "[]", false);
    EXPECT_EQ(mode(file("accounts.v1")), 0600u);
    EXPECT_EQ(mode(store.masterKeyPath()), 0600u);
    // The key file is the bare 32-byte key, with no header or encoding around it.
    EXPECT_EQ(fs::file_size(store.masterKeyPath()), 32u);
    EXPECT_EQ(store.masterKeyPath(), home + "/Vostel/Mail/secrets-v1.key") << "beside the folder, not in it";
    EXPECT_EQ(folder(), f) << "preparing again is harmless";
}

TEST_F(SealedFiles, EmptyValueIsANonEmptyFileAndReadsBackEmpty) {
    const std::string f = folder();
    // A key that was never written reads as no value, which must stay distinct from the empty
    // string read back below.
    EXPECT_FALSE(store.read(f, "k").has_value());
    store.write(f, "k", "", false);
    // A file of zero bytes counts as damaged, so an empty value still has to leave bytes on disk.
    EXPECT_GT(fs::file_size(file("k")), 0u);
    std::optional<std::string> value = store.read(f, "k");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "");
}

TEST_F(SealedFiles, ValueLimitIsCheckedBeforeAnythingIsTouched) {
    const std::string f = folder();
    // Exactly 512 KiB (512 × 1024 = 524288) is still accepted; the limit is inclusive, and one
    // more byte is refused below.
    const std::string largest(524288, 'v');
    store.write(f, "big", largest, false);
    EXPECT_EQ(store.read(f, "big"), largest);

    const ByteString before = fileBytes(file("big"));
    EXPECT_TRUE(fails([&] { store.write(f, "big", largest + "v", false); }));
    // Sealing uses a fresh nonce, so even rewriting the same value would change the bytes. Equal
    // bytes therefore mean the file was not written again.
    EXPECT_EQ(fileBytes(file("big")), before);
    // The same refusal for a key with no file yet must not leave one behind.
    EXPECT_TRUE(fails([&] { store.write(f, "fresh", largest + "v", false); }));
    EXPECT_FALSE(fs::exists(file("fresh")));
    EXPECT_TRUE(tempFilesIn(f).empty());
}

TEST_F(SealedFiles, TheValueNeverAppearsInTheFile) {
    const std::string f = folder();
    const std::string value = "hunter2-correct-horse-battery-staple";
    store.write(f, "account.x.password", value, false);
    const ByteString raw = fileBytes(file("account.x.password"));
    EXPECT_EQ(std::string(raw.begin(), raw.end()).find("hunter2"), std::string::npos);
    // Two writes of the same value differ (a fresh nonce each time).
    store.write(f, "account.x.password", value, false);
    EXPECT_NE(fileBytes(file("account.x.password")), raw);
}

TEST_F(SealedFiles, BadSizedFilesFailReadAndWriteAndSurviveUntilRemoved) {
    const std::string f = folder();
    // Without a key on disk the failures below could come from the missing key and not from the
    // size of the file.
    store.write(f, "warm", "up", false); // the master key exists
    // One size at each end: nothing at all, and 589825 bytes, which is 65537 more than the largest
    // value.
    const ByteString sizes[] = {ByteString{}, ByteString(589825, 0x41)};
    for (const ByteString& content : sizes) {
        putFile(file("odd"), content);
        EXPECT_TRUE(fails([&] { store.read(f, "odd"); })) << content.size();
        // A small valid value is refused too, because write looks at the file already there before
        // replacing it.
        EXPECT_TRUE(fails([&] { store.write(f, "odd", "new", false); })) << content.size();
        EXPECT_EQ(fileBytes(file("odd")), content);
        // Removing does not need to open the contents, so it is the way to free a key whose file
        // is damaged.
        store.remove(f, "odd");
        EXPECT_FALSE(fs::exists(file("odd")));
    }
    EXPECT_TRUE(tempFilesIn(f).empty());
}

TEST_F(SealedFiles, DamagedOrForeignFilesAreNeverOverwritten) {
    const std::string f = folder();
    store.write(f, "mine", "value", false);
    const ByteString good = fileBytes(file("mine"));

    // Another user's key (another data home) sealing under the same name and tag.
    QTemporaryDir otherHome;
    SecretFileStore other(otherHome.path().toStdString());
    // Sealed under the same key name, "mine", so that only the master key differs.
    const ByteString foreign = other.protect("mine", "theirs");

    // The right master key with another entropy tag.
    ByteString otherTag(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + 5 +
                        crypto_aead_xchacha20poly1305_ietf_ABYTES);
    {
        unsigned char key[32];
        std::ifstream(store.masterKeyPath(), std::ios::binary).read(reinterpret_cast<char*>(key), 32);
        randombytes_buf(otherTag.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
        // The associated data is the entropy tag, a slash and the key name. The name is right
        // here, so the tag alone must make opening fail.
        const std::string ad = "Another.Entropy.Tag.v1/mine";
        unsigned long long n = 0;
        // The nonce sits at the front of the buffer and the ciphertext with its tag follows at
        // offset 24. The fifth-from-last arguments are the associated data; the null one is the
        // secret nonce, which this construction does not use.
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            otherTag.data() + 24, &n, reinterpret_cast<const unsigned char*>("value"), 5,
            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, otherTag.data(), key);
        sodium_memzero(key, sizeof key);
    }

    ByteString flipped = good;
    // A single changed bit has to be enough for authentication to fail.
    flipped[flipped.size() / 2] ^= 0x01;
    ByteString truncated(good.begin(), good.end() - 1);
    // Five ways to be wrong: another master key, another tag, a changed bit, a lost last byte, and
    // ten bytes, which is too short even for the 24-byte nonce.
    const ByteString cases[] = {foreign, otherTag, flipped, truncated, ByteString(10, 0)};
    for (const ByteString& content : cases) {
        putFile(file("mine"), content);
        EXPECT_TRUE(fails([&] { store.read(f, "mine"); }));
        // Overwriting would destroy data that might still be recovered, for instance once the
        // right master key is back. Hence write must fail here, not just read.
        EXPECT_TRUE(fails([&] { store.write(f, "mine", "replacement", false); }));
        EXPECT_EQ(fileBytes(file("mine")), content);
    }
    // Putting the first bytes back shows that the failures came from the contents and that the
    // master key survived them.
    putFile(file("mine"), good);
    EXPECT_EQ(store.read(f, "mine"), "value") << "the original still opens";
}

TEST_F(SealedFiles, DamagedDataIsToldApartFromStorageThatDoesNotAnswer) {
    const std::string f = folder();
    store.write(f, "list", "value", false);
    const ByteString good = fileBytes(file("list"));
    ByteString flipped = good;
    flipped[flipped.size() - 3] ^= 0x20;
    // Thirty bytes hold a 24-byte nonce but not the 16-byte tag after it, so this cut is too short
    // to authenticate anything.
    for (const ByteString& content : {ByteString{}, ByteString(good.begin(), good.begin() + 30), flipped}) {
        putFile(file("list"), content);
        EXPECT_TRUE(unreadable([&] { store.read(f, "list"); })) << content.size();
        EXPECT_TRUE(unreadable([&] { store.write(f, "list", "new", false); })) << "never overwritten";
        EXPECT_EQ(fileBytes(file("list")), content);
    }
    // The master key gone: every sealed file stays unreadable; nothing replaces it unasked.
    putFile(file("list"), good);
    // A read must not make a new key here: a fresh one could never open the files sealed with the
    // old one.
    fs::remove(store.masterKeyPath());
    EXPECT_TRUE(unreadable([&] { store.read(f, "list"); }));
    EXPECT_EQ(fileBytes(file("list")), good);
    // Storage that does not answer is not "unreadable data".
    fs::remove_all(f);
    // Both checks are needed: fails() accepts either kind, and the next line rules out the
    // unreadable one. They use the saved path, because folder() would create the folder again.
    EXPECT_TRUE(fails([&] { store.read(f, "list"); }));
    EXPECT_FALSE(unreadable([&] { store.read(f, "list"); }));
}

TEST_F(SealedFiles, AFileCopiedToAnotherKeyFailsToOpen) {
    const std::string f = folder();
    store.write(f, "account.a.password", "secret-a", false);
    store.write(f, "account.b.password", "secret-b", false);
    // The copied file is intact and sealed with the right master key, so only the key name bound
    // into it can make it fail.
    fs::copy_file(file("account.a.password"), file("account.b.password"),
                  fs::copy_options::overwrite_existing);
    EXPECT_TRUE(fails([&] { store.read(f, "account.b.password"); }));
    EXPECT_TRUE(fails([&] { store.write(f, "account.b.password", "x", false); }));
    // No overwrite option is given, so this copy would throw if both spellings led to the same
    // file. The two keys have separate files.
    fs::copy_file(file("account.a.password"), file("ACCOUNT.A.PASSWORD"));
    EXPECT_TRUE(fails([&] { store.read(f, "ACCOUNT.A.PASSWORD"); }))
        << "the key is bound in, letter case too";
    EXPECT_EQ(store.read(f, "account.a.password"), "secret-a");
}

TEST_F(SealedFiles, ASymbolicLinkInPlaceOfAFileIsNeverFollowed) {
    const std::string f = folder();
    store.write(f, "target", "target-value", false);
    const ByteString target = fileBytes(file("target"));
    // The link leads to a properly sealed file, so the target itself is in good order.
    fs::create_symlink(file("target"), file("link"));
    EXPECT_TRUE(fails([&] { store.read(f, "link"); }));
    EXPECT_TRUE(fails([&] { store.write(f, "link", "x", false); }));
    EXPECT_TRUE(fs::is_symlink(file("link")));
    EXPECT_EQ(fileBytes(file("target")), target);
    store.remove(f, "link");
    // exists() on the path alone would follow the link; symlink_status looks at the link itself,
    // so a link left behind would be seen.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file("link"))));
    EXPECT_EQ(store.read(f, "target"), "target-value") << "removing the link leaves its target";

    // A dangling link, a folder and a FIFO at a key's path fail too (the FIFO must not hang).
    fs::create_symlink(f + "/nowhere", file("dangling"));
    fs::create_directory(file("dir"));
    // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
    // here.
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    for (const std::string key : {"dangling", "dir", "fifo"}) {
        EXPECT_TRUE(fails([&] { store.read(f, key); })) << key;
        EXPECT_TRUE(fails([&] { store.write(f, key, "x", false); })) << key;
    }
    // Unlike a link, a folder at a key's path is not removed; the call reports a failure.
    EXPECT_TRUE(fails([&] { store.remove(f, "dir"); }));
}

TEST_F(SealedFiles, ALinkOrFileInPlaceOfAnyFolderLevelFailsEverything) {
    const std::string levels[] = {home + "/Vostel", home + "/Vostel/Mail", home + "/Vostel/Mail/Secrets-v1"};
    for (const std::string& level : levels) {
        // Each round starts from nothing and rebuilds only the levels above the one under test.
        // For the first level that is just the data home.
        fs::remove_all(home);
        fs::create_directories(fs::path(level).parent_path());
        // Outside the data home, so it outlives the remove_all above. create_directories accepts
        // that it already exists in later rounds.
        const std::string elsewhere = dir.path().toStdString() + "/elsewhere";
        fs::create_directories(elsewhere);
        // The target is a real, usable folder, which leaves the link itself as the only reason to
        // refuse.
        fs::create_directory_symlink(elsewhere, level);
        EXPECT_TRUE(fails([&] { store.prepareFolder(); })) << level;
        // Removes the link and leaves its target, clearing the path for an ordinary file.
        fs::remove(level);
        putFile(level, {'x'});
        EXPECT_TRUE(fails([&] { store.prepareFolder(); })) << level;
        fs::remove(level);
        // With the obstacle gone the same call succeeds, so the parents created above were not
        // what made it fail.
        EXPECT_NO_THROW(store.prepareFolder()) << level;
    }
}

TEST_F(SealedFiles, AMissingFolderIsAFailureNotAnAbsentSecret) {
    // Never created. A missing folder must not look like a missing secret, or a caller could take
    // lost storage for an empty one.
    const std::string gone = home + "/not-there";
    EXPECT_TRUE(fails([&] { store.read(gone, "k"); }));
    EXPECT_TRUE(fails([&] { store.remove(gone, "k"); }));
    EXPECT_TRUE(fails([&] { store.write(gone, "k", "v", false); }));
    // A key must not name a path outside the folder, so this one is rejected before it becomes a
    // file name.
    EXPECT_TRUE(fails([&] { SecretFileStore::fileNameFor(folder(), "../k"); }));
    // In a folder that exists, removing an absent secret is no error; an exception here would fail
    // the test.
    store.remove(folder(), "never-written");
}

TEST_F(SealedFiles, AbandonedAndFailedReplacementsLeaveTheOldFileAndNoTempFile) {
    const std::string f = folder();
    store.write(f, "k", "old", false);
    const ByteString old = fileBytes(file("k"));

    // With the last argument true the write gives up before the replacement takes effect, so it
    // counts as a failure.
    EXPECT_TRUE(fails([&] { store.write(f, "k", "new", true); }));
    EXPECT_EQ(fileBytes(file("k")), old);
    EXPECT_TRUE(tempFilesIn(f).empty());

    // Real failures of the final rename. The mount namespace works for root and for other users
    // (inside a user namespace); the immutable attribute only for root.
    for (const ReplaceBlock method : {ReplaceBlock::MountNamespace, ReplaceBlock::ImmutableAttribute}) {
        // A non-root run skips this method, since it could not set the attribute.
        if (method == ReplaceBlock::ImmutableAttribute && ::geteuid() != 0)
            continue;
        // No value means the block could not be set up, which proves nothing about the store; true
        // means the write failed as it should.
        const std::optional<bool> failed = writeWithReplaceBlocked(store, f, "k", "new", method);
        ASSERT_TRUE(failed.has_value()) << "replace blocking unavailable: " << static_cast<int>(method);
        EXPECT_TRUE(*failed) << static_cast<int>(method);
        EXPECT_EQ(fileBytes(file("k")), old) << static_cast<int>(method);
        EXPECT_TRUE(tempFilesIn(f).empty()) << static_cast<int>(method);
        EXPECT_EQ(store.read(f, "k"), "old");
    }
    // Unblocked, the same write goes through.
    store.write(f, "k", "new", false);
    EXPECT_EQ(store.read(f, "k"), "new");
}

TEST_F(SealedFiles, TheMasterKeyIsCreatedOnceAndNeverReplaced) {
    const std::string f = folder();
    EXPECT_FALSE(fs::exists(store.masterKeyPath())) << "preparing the folder makes no key";
    EXPECT_FALSE(store.read(f, "k").has_value());
    EXPECT_FALSE(fs::exists(store.masterKeyPath())) << "reading nothing makes no key";
    store.write(f, "k", "v", false);
    const ByteString key = fileBytes(store.masterKeyPath());
    SecretFileStore again(home);
    EXPECT_EQ(again.read(f, "k"), "v") << "a second store of the same user shares the key";
    EXPECT_EQ(fileBytes(store.masterKeyPath()), key);
    // The key file lives one level above the sealed files, so its leftovers would be here and not
    // in the folder.
    EXPECT_TRUE(tempFilesIn(home + "/Vostel/Mail").empty());

    // A damaged key file fails every sealed operation and is left alone.
    putFile(store.masterKeyPath(), ByteString(31, 1));
    EXPECT_TRUE(fails([&] { store.read(f, "k"); }));
    // "other" has no file yet, so the damaged key alone has to stop this write, and it must not be
    // replaced by a new key.
    EXPECT_TRUE(fails([&] { store.write(f, "other", "v", false); }));
    EXPECT_EQ(fileBytes(store.masterKeyPath()), ByteString(31, 1));
    // A key file behind a symbolic link is not used.
    fs::remove(store.masterKeyPath());
    // The right key bytes, so the link is the only thing wrong with what the store finds.
    putFile(home + "/planted.key", key);
    fs::create_symlink(home + "/planted.key", store.masterKeyPath());
    EXPECT_TRUE(fails([&] { store.read(f, "k"); }));
    // The link has to go first: putFile follows links and would otherwise write into planted.key.
    fs::remove(store.masterKeyPath());
    putFile(store.masterKeyPath(), key);
    ::chmod(store.masterKeyPath().c_str(), 0644);
    // The read both succeeds and restores the mode; no write is needed for that.
    EXPECT_EQ(store.read(f, "k"), "v");
    EXPECT_EQ(mode(store.masterKeyPath()), 0600u) << "loosened access is tightened again";
}

TEST_F(SealedFiles, RandomSuffixIsThirtyTwoLowercaseHexDigits) {
    const std::string a = SecretFileStore::randomHexSuffix();
    // Thirty-two hex digits carry 16 bytes, so two equal suffixes are not to be expected.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, SecretFileStore::randomHexSuffix());
}

TEST_F(SealedFiles, TheChannelReachesTheSealedFiles) {
    using namespace vostel::engine;
    Messenger messenger;
    // Both ends must use the same channel name for a call to reach the handler.
    MethodChannel hostEnd(messenger.hostSide(), "vostel.mail/windows");
    MethodChannel appEnd(messenger.appSide(), "vostel.mail/windows");
    // Stands in for the window, which the secret calls made here do not need.
    struct NoWindow : HostWindow {
        void setAppReady() override {}
        void setCloseApproved() override {}
        void showAndActivate() override {}
        void postClose() override {}
    } window;
    // The handler captures the window and the store by reference, so both must outlive the calls
    // below.
    hostEnd.setMethodCallHandler([&](const MethodCall& call, std::function<void(MethodReply)> reply) {
        handleHostCall(call, window, &store, reply);
    });
    // Sends one call from the app side and waits for its result, so the checks can follow in
    // order.
    auto call = [&](const std::string& method, EncodableMap arg) {
        return vostel::test::run(appEnd.invokeMethod(method, EncodableValue(std::move(arg))));
    };
    // Spelled out instead of taken from folder(), which would create the folder and make the check
    // for it below meaningless.
    const std::string f = home + "/Vostel/Mail/Secrets-v1";
    EXPECT_EQ(call("whatever", {{"key", "a"}}).kind, ChannelResult::Kind::NotImplemented);
    EXPECT_TRUE(fs::is_directory(f)) << "the folder is prepared for any call with a valid key";

    // Over the channel an absent secret is null, while a stored empty string comes back as an
    // empty string.
    EXPECT_TRUE(call("readSecret", {{"key", "a"}}).value.isNull());
    EXPECT_EQ(call("writeSecret", {{"key", "a"}, {"value", ""}}).kind, ChannelResult::Kind::Success);
    EXPECT_EQ(call("readSecret", {{"key", "a"}}).value, EncodableValue(""));
    // One byte over the limit of 524288.
    const ChannelResult tooBig = call("writeSecret", {{"key", "a"}, {"value", std::string(524289, 'x')}});
    EXPECT_EQ(tooBig.error.code, "storage_unavailable");
    EXPECT_EQ(call("readSecret", {{"key", "a"}}).value, EncodableValue(""))
        << "a failed write changes nothing";
    // Key "a" is kept in a.sealed. Emptying that file damages it without removing it.
    putFile(f + "/a.sealed", {});
    // A damaged file has its own answer: storage works, this secret cannot be read.
    const ChannelResult damaged = call("readSecret", {{"key", "a"}});
    EXPECT_EQ(damaged.error.code, "stored_data_unreadable");
    EXPECT_EQ(damaged.error.message, "Stored data could not be read");
    EXPECT_EQ(call("writeSecret", {{"key", "a"}, {"value", "x"}}).error.code, "stored_data_unreadable");
    // Deleting clears the damaged file, after which the key reads as absent again.
    EXPECT_EQ(call("deleteSecret", {{"key", "a"}}).kind, ChannelResult::Kind::Success);
    EXPECT_TRUE(call("readSecret", {{"key", "a"}}).value.isNull());
}
