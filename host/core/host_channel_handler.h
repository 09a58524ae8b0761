// The host's handler of the channel "vostel.mail/windows". Plain C++ so Linux and Windows hosts share it.
#pragma once

#include "standard_codec.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vostel::host {

inline constexpr const char* hostChannelName = "vostel.mail/windows";
inline constexpr const char* storageErrorCode = "storage_unavailable";
inline constexpr const char* storageErrorMessage = "Secure storage unavailable";

inline constexpr const char* unreadableErrorCode = "stored_data_unreadable";
inline constexpr const char* unreadableErrorMessage = "Stored data could not be read";

// Any failure of the secret files; the handler answers them all with the one storage error.
class SecretStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The storage works, but a stored secret cannot be opened on this device: its file is damaged,
// or it was sealed under a key this device no longer has. Answered with its own error, so the
// application can offer to remove what cannot be read instead of reporting storage as down.
class StoredDataUnreadable : public SecretStorageError {
public:
    StoredDataUnreadable() : SecretStorageError(unreadableErrorMessage) {}
};

// The protected per-user secret files (one file per key).
class SecretFiles {
public:
    virtual ~SecretFiles() = default;
    virtual std::string prepareFolder() = 0;
    virtual std::optional<std::string> read(const std::string& folder, const std::string& key) = 0;
    virtual void write(const std::string& folder, const std::string& key, const std::string& value,
                       bool abandonBeforeCommit) = 0;
    virtual void remove(const std::string& folder, const std::string& key) = 0;
};

// What the handler may do to the main window. The two flags are only ever set.
class HostWindow {
public:
    virtual ~HostWindow() = default;
    virtual void setAppReady() = 0;
    virtual void setCloseApproved() = 0;
    virtual void showAndActivate() = 0;
    // Raises the window with the focus a launcher or a notice click handed over; a host without
    // such tokens just raises it.
    virtual void activateWithToken(const std::string& activationToken) {
        (void)activationToken;
        showAndActivate();
    }
    // Posts a close request handled after the handler has returned.
    virtual void postClose() = 0;
};

// Answers one call through `reply`, exactly once, before returning. `files` may be null when no
// storage could be set up; secret calls then get the storage error.
void handleHostCall(const engine::MethodCall& call, HostWindow& window, SecretFiles* files,
                    const std::function<void(engine::MethodReply)>& reply);

// Overwrites a buffer with zeros in a way the compiler may not drop.
void wipe(std::string& s);

} // namespace vostel::host
