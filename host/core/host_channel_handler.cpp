/*
 * Answers one call from the application by its method name. Window calls are matched first and
 * need neither a key nor storage. Whatever else arrives must carry a valid key, find files
 * non-null and get a prepared folder before its name is compared with the secret methods. Storage
 * failures leave as fixed error replies, so no exception text reaches the caller.
 */
#include "host_channel_handler.h"

#include "secret_key_rule.h"
#include "start_message.h"

namespace vostel::host {

using engine::EncodableValue;
using engine::MethodReply;

// Writing through a volatile pointer keeps the zeros from being optimised away. The loop must run
// before clear(), which sets the size to 0 and would leave nothing to overwrite.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

namespace {
MethodReply storageError() {
    return MethodReply::failure(storageErrorCode, storageErrorMessage, EncodableValue());
}
} // namespace

void handleHostCall(const engine::MethodCall& call, HostWindow& window, SecretFiles* files,
                    const std::function<void(MethodReply)>& reply) {
    const std::string& name = call.method;
    if (name == "ready") {
        window.setAppReady();
        reply(MethodReply::success(EncodableValue()));
        return;
    }
    if (name == "showWindow") {
        // An optional {"activation_token": text}; a token that breaks the rules is not used.
        const EncodableValue* tokenValue = call.argument.find("activation_token");
        const std::string* token = tokenValue ? tokenValue->get<std::string>() : nullptr;
        if (token && acceptableActivationToken(*token))
            window.activateWithToken(*token);
        else
            window.showAndActivate();
        reply(MethodReply::success(EncodableValue()));
        return;
    }
    if (name == "closeWindow") {
        // Approval comes first because MainWindow::closeEvent ignores an unapproved close once the
        // application is ready. The close is posted after the reply, since closing drops the
        // channel this call arrived on.
        window.setCloseApproved();
        reply(MethodReply::success(EncodableValue()));
        window.postClose();
        return;
    }

    const EncodableValue* keyValue = call.argument.find("key");
    const std::string* key = keyValue ? keyValue->get<std::string>() : nullptr;
    if (!key || !validSecretKey(*key)) {
        reply(storageError());
        return;
    }
    if (!files) {
        reply(storageError());
        return;
    }
    try {
        const std::string folder = files->prepareFolder();
        if (name == "readSecret") {
            std::optional<std::string> secret = files->read(folder, *key);
            // A key with nothing stored is a success with an empty value, not an error.
            if (!secret) {
                reply(MethodReply::success(EncodableValue()));
                return;
            }
            // The reply holds its own copy; ours is wiped at once.
            reply(MethodReply::success(EncodableValue(*secret)));
            wipe(*secret);
            return;
        }
        if (name == "writeSecret") {
            const EncodableValue* value = call.argument.find("value");
            const std::string* text = value ? value->get<std::string>() : nullptr;
            if (!text) {
                reply(storageError());
                return;
            }
            files->write(folder, *key, *text, false);
            reply(MethodReply::success(EncodableValue()));
            return;
        }
        if (name == "deleteSecret") {
            files->remove(folder, *key);
            reply(MethodReply::success(EncodableValue()));
            return;
        }
    } catch (const StoredDataUnreadable&) {
        reply(MethodReply::failure(unreadableErrorCode, unreadableErrorMessage, EncodableValue()));
        return;
    } catch (...) {
        reply(storageError());
        return;
    }
    // Reached with a valid key and a prepared folder when the name matches no secret method.
    reply(MethodReply::notImplemented());
}

} // namespace vostel::host
