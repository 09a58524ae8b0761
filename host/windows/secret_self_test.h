// The storage self-test: twelve checks of the secret file protocol in a scratch folder of its own,
// a one-line JSON report written to a new file, exit code 0 only when every check passed.
// It never touches the real secrets folder and takes no single-instance lock.
#pragma once

#include "core/self_test_report.h"
#include "secret_file_store.h"

#include <string>

namespace vostel::host::win {

inline constexpr wchar_t selfTestScratchPrefix[] = L"Vostel-Mail-Synthetic-";

// Runs the test against `store` and returns the process exit code (0 or 1).
int runSecretStorageSelfTest(const std::wstring& reportPath, SecretFileStore& store);

} // namespace vostel::host::win
