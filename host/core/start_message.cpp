/*
 * Writes and reads the text message that carries a later start to the running instance: a header
 * line, at most one token line, argument lines and a closing line. The encoder leaves out what the
 * decoder would refuse, so both rest on the same limits and text checks. The last two functions
 * interpret the arguments, mapping the compose switch to an empty mail link.
 */
#include "start_message.h"

#include "start_arguments.h"

namespace vostel::host {

namespace {

constexpr std::string_view header = "vostel-mail-start 1\n";
constexpr std::string_view tokenField = "token ";
constexpr std::string_view argumentField = "arg ";
constexpr std::string_view trailer = "end\n";

bool startsMailLink(std::string_view text) {
    constexpr std::string_view scheme = "mailto:";
    if (text.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

} // namespace

bool plainLineText(std::string_view text) {
    for (const char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and fail as
        // control characters, refusing non-ASCII text.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return false;
    }
    return validUtf8(text);
}

bool acceptableActivationToken(std::string_view token) {
    if (token.empty() || token.size() > maxActivationTokenBytes)
        return false;
    for (const char c : token) {
        // Refuses the space as well, and bytes from 0x80 up whether char is signed or not.
        if (c < 0x21 || c > 0x7E)
            return false;
    }
    return true;
}

std::string encodeStartMessage(const ForwardedStart& start) {
    std::string message(header);
    if (acceptableActivationToken(start.activationToken))
        message.append(tokenField).append(start.activationToken).push_back('\n');
    std::size_t count = 0;
    for (const std::string& arg : start.arguments) {
        if (count == maxForwardedArguments)
            break;
        if (arg.size() > maxForwardedArgumentBytes || !plainLineText(arg))
            continue;
        // Counts the line break and keeps room for the trailer. After one argument of 32768 bytes
        // and no token the message has 20 + 4 + 32768 + 1 = 32793 bytes; a second one would make
        // 65570 with the trailer, over 65536, so it and all later arguments are left out.
        if (message.size() + argumentField.size() + arg.size() + 1 + trailer.size() > maxStartMessageBytes)
            break;
        message.append(argumentField).append(arg).push_back('\n');
        ++count;
    }
    message.append(trailer);
    return message;
}

// Looks at the ending only; decodeStartMessage still judges the content. The leading line break
// keeps "arg end" from passing as the closing line.
bool startMessageComplete(std::string_view bytes) {
    // No field holds a line break, so "\nend\n" only ever stands at a line boundary.
    return bytes.ends_with("\nend\n");
}

std::optional<ForwardedStart> decodeStartMessage(std::string_view bytes) {
    if (bytes.size() > maxStartMessageBytes || !bytes.starts_with(header))
        return std::nullopt;
    bytes.remove_prefix(header.size());
    ForwardedStart start;
    bool sawToken = false;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = bytes.substr(0, end);
        bytes.remove_prefix(end + 1);
        // The trailer without its line break, as line has none. Bytes after the closing line
        // refuse the message.
        if (line == trailer.substr(0, trailer.size() - 1))
            return bytes.empty() ? std::optional<ForwardedStart>(std::move(start)) : std::nullopt;
        if (line.starts_with(tokenField)) {
            const std::string_view token = line.substr(tokenField.size());
            // The token may come once and only before the first argument, the order
            // encodeStartMessage writes.
            if (sawToken || !start.arguments.empty() || !acceptableActivationToken(token))
                return std::nullopt;
            sawToken = true;
            start.activationToken = std::string(token);
        } else if (line.starts_with(argumentField)) {
            const std::string_view arg = line.substr(argumentField.size());
            if (start.arguments.size() == maxForwardedArguments || arg.size() > maxForwardedArgumentBytes ||
                !plainLineText(arg))
                return std::nullopt;
            start.arguments.emplace_back(arg);
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt; // no closing line
}

// Position decides: a compose switch ahead of a mail link gives the empty message. A link is
// returned with its case unchanged.
std::optional<std::string> mailLinkOf(const std::vector<std::string>& arguments) {
    for (const std::string& arg : arguments) {
        if (startsMailLink(arg))
            return arg;
        if (arg == composeSwitch)
            return std::string("mailto:");
    }
    return std::nullopt;
}

std::vector<std::string> applicationArguments(std::vector<std::string> arguments) {
    for (std::string& arg : arguments) {
        if (arg == composeSwitch)
            arg = "mailto:";
    }
    return arguments;
}

} // namespace vostel::host
