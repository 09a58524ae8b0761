// What a later start of the program hands to the running instance over the instance socket: its
// arguments and the activation token its launcher gave it. Plain C++ so it is tested on its own.
// The running instance reads the bytes as outside input: any line that breaks a rule (size, count,
// UTF-8, control characters, unknown field) makes it drop the whole message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostel::host {

inline constexpr std::size_t maxStartMessageBytes = 65536;
inline constexpr std::size_t maxForwardedArguments = 64;
inline constexpr std::size_t maxForwardedArgumentBytes = 32768;
inline constexpr std::size_t maxActivationTokenBytes = 512;
// The switch that opens an empty composer ("New message" in the desktop file).
inline constexpr std::string_view composeSwitch = "--compose";

struct ForwardedStart {
    std::vector<std::string> arguments;
    // XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11; empty when none was given.
    std::string activationToken;
};

// Text that may cross: valid UTF-8 without control characters (U+0000-U+001F, U+007F).
bool plainLineText(std::string_view text);
// Printable ASCII, 1 to 512 bytes: what launchers hand out as tokens and startup ids.
bool acceptableActivationToken(std::string_view token);

// The message, leaving out arguments and a token that could not cross (the running instance would
// refuse them anyway), and the arguments that no longer fit the size bound.
std::string encodeStartMessage(const ForwardedStart& start);
// The request, or none when `bytes` is not exactly one well-formed message.
std::optional<ForwardedStart> decodeStartMessage(std::string_view bytes);
// True once `bytes` holds a complete message (its last line), so a reader can stop early.
bool startMessageComplete(std::string_view bytes);

// The link the application composes to: the first argument that is a mail link (any case of
// "mailto:") or the compose switch, which asks for an empty message ("mailto:").
std::optional<std::string> mailLinkOf(const std::vector<std::string>& arguments);
// The arguments handed to the application at first start: the compose switch becomes "mailto:".
std::vector<std::string> applicationArguments(std::vector<std::string> arguments);

} // namespace vostel::host
