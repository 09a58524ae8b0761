// Driver of vostel-devtool: subcommand lookup, the JSON-lines loop and the exit status.
#include "devtool.h"

#include <QApplication>

#include <cstdio>
#include <iostream>
#include <string>

namespace vostel::devtool {

namespace {
// Keeps the table of subcommands and runs one of them over stdin. Registrations fill the table
// before main starts; main then picks a command by name, parses each line, calls the handler and
// merges its keys behind the id. The require helpers and the loop work as a pair: a helper throws
// BadLine, and the loop turns that into an error reply and remembers it for the exit status.
std::vector<Command>& registry() {
    // Built on first use, because registrations in other source files may run before this file's
    // own statics are initialized.
    static std::vector<Command> all;
    return all;
}

// The pointer leads into the object, so it holds only while that object lives unchanged.
const Json* field(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
} // namespace

bool registerCommand(Command command) {
    registry().push_back(command);
    return true;
}

const std::vector<Command>& commands() {
    return registry();
}

QString requireString(const Json& object, const char* key) {
    const Json* v = field(object, key);
    if (!v || !v->is_string())
        throw BadLine(std::string("\"") + key + "\" must be a string");
    return QString::fromStdString(v->get_ref<const std::string&>());
}

std::int64_t requireInteger(const Json& object, const char* key) {
    const Json* v = field(object, key);
    // Values above INT64_MAX are stored as unsigned and would turn negative in the conversion:
    // 9223372036854775807 passes, 9223372036854775808 is refused. A number written as 3.0 is a
    // float and is refused too.
    if (!v || !v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        throw BadLine(std::string("\"") + key + "\" must be an integer");
    return v->get<std::int64_t>();
}

bool requireBool(const Json& object, const char* key) {
    const Json* v = field(object, key);
    if (!v || !v->is_boolean())
        throw BadLine(std::string("\"") + key + "\" must be true or false");
    return v->get<bool>();
}

// Returns a reference into the object, not a copy, so the object must outlive its use.
const Json& requireArray(const Json& object, const char* key) {
    const Json* v = field(object, key);
    if (!v || !v->is_array())
        throw BadLine(std::string("\"") + key + "\" must be an array");
    return *v;
}

} // namespace vostel::devtool

namespace {

using vostel::devtool::Json;

void usage() {
    std::fprintf(stderr, "usage: vostel-devtool <subcommand> < lines.jsonl\n"
                         "Reads one JSON object per line, writes one JSON line per input line.\n"
                         "Exit status 2 when any line was refused.\n\nsubcommands:\n");
    for (const auto& c : vostel::devtool::commands())
        std::fprintf(stderr, "  %-16s %s\n", c.name, c.usage);
}

void emit(const Json& out) {
    // Replace rather than throw: an output line must come out whatever a handler put in it.
    const std::string line = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

int main(int argc, char** argv) {
    // Some subcommands lay out widgets ("render"); they never need a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Comes after the platform default, which is read during construction, and before argc is
    // checked, because Qt removes the options it recognizes from argc and argv.
    QApplication app(argc, argv);
    const vostel::devtool::Command* command = nullptr;
    const std::string name = argc >= 2 ? argv[1] : "";
    // There is no early exit, so if two commands shared a name the later registration would win.
    for (const auto& c : vostel::devtool::commands())
        if (name == c.name)
            command = &c;
    if (argc != 2) {
        usage();
        return 2;
    }
    if (!command)
        usage(); // and every line is answered with an error below

    bool refused = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        Json out = Json::object();
        // Set before parsing, so the id comes first in the reply and is null when the line is not
        // JSON.
        out["id"] = nullptr;
        try {
            Json in;
            try {
                in = Json::parse(line);
            } catch (const Json::exception& e) {
                throw vostel::devtool::BadLine(std::string("not JSON: ") + e.what());
            }
            if (!in.is_object())
                throw vostel::devtool::BadLine("each line must be a JSON object");
            // Copied before the command check and the handler call, so their errors still carry
            // the caller's id.
            if (auto id = in.find("id"); id != in.end())
                out["id"] = *id;
            if (!command)
                throw vostel::devtool::BadLine("unknown subcommand \"" + name + "\"");
            const Json result = command->handler(in);
            // Merged only after the handler has returned, so a throwing handler leaves no partial
            // keys. An "error" key returned here does not set refused.
            for (auto it = result.begin(); it != result.end(); ++it)
                out[it.key()] = it.value();
        } catch (const std::exception& e) {
            refused = true;
            out["error"] = e.what();
        } catch (...) {
            refused = true;
            out["error"] = "the line could not be processed";
        }
        emit(out);
    }
    std::fflush(stdout);
    // An unknown subcommand gives 2 even when stdin is empty.
    return refused || !command ? 2 : 0;
}
