// The storage self-test: twelve checks of the secret file protocol in a scratch folder of its own,
// a one-line JSON report in a new file, exit code 0 when all passed. It never touches the real
// secrets folder, takes no lock and opens no window, so it may run beside a running instance.
#pragma once

#include "secret_file_store.h"

#include <optional>
#include <string>

namespace vostel::host {

// How the self-test makes the final rename of a write fail for real while the old file stays
// readable (an open file does not block a rename on Linux):
//  - MountNamespace: in a child process with a private mount namespace (inside a new user
//    namespace unless it runs as root) the test file is bind-mounted onto itself; a rename onto a
//    mount point fails with EBUSY. The mount disappears with the child.
//  - ImmutableAttribute: the file gets the immutable attribute (needs CAP_LINUX_IMMUTABLE, so in
//    practice root); a rename onto it fails with EPERM. The attribute is cleared again at once.
enum class ReplaceBlock { MountNamespace, ImmutableAttribute };

// Runs `store.write(folder, key, value)` while renames onto the key's file are blocked by `method`.
// Returns whether the write failed, or none when the method cannot be used here. Forks for
// MountNamespace: call it only while the process has a single thread.
std::optional<bool> writeWithReplaceBlocked(SecretFileStore& store, const std::string& folder,
                                            const std::string& key, const std::string& value,
                                            ReplaceBlock method);

// Runs the self-test with the current user's master key and writes the report to `reportPath`.
// Returns the process exit code.
int runSecretSelfTest(const std::string& reportPath, SecretFileStore& store);

} // namespace vostel::host
