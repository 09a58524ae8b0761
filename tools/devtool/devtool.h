// vostel-devtool: pure functions of the application library behind JSON lines, for benchmarks,
// corpus checks and debugging. Each subcommand lives in its own file and registers itself:
//
//     Json myCommand(const Json& line) { ... return {{"result", ...}}; }
//     DEVTOOL_COMMAND("my-command", "{\"id\", \"text\"} -> {\"id\", \"result\"}", myCommand);
//
// The driver reads one JSON object per line from stdin, calls the handler and writes "id" (echoed,
// null when absent) followed by the handler's keys as one compact line. A handler throws BadLine
// for input it cannot take; that line gets {"id", "error"} and the run exits with status 2.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vostel::devtool {

using Json = nlohmann::ordered_json;

class BadLine : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Handler = Json (*)(const Json& line);

struct Command {
    const char* name;
    const char* usage;
    Handler handler;
};

bool registerCommand(Command command);
const std::vector<Command>& commands();

// Field access that turns a missing or mistyped field into BadLine naming the field.
QString requireString(const Json& object, const char* key);
std::int64_t requireInteger(const Json& object, const char* key);
bool requireBool(const Json& object, const char* key);
const Json& requireArray(const Json& object, const char* key);

inline std::string utf8(const QString& text) {
    return text.toStdString();
}

} // namespace vostel::devtool

#define DEVTOOL_CONCAT_(a, b) a##b
#define DEVTOOL_CONCAT(a, b) DEVTOOL_CONCAT_(a, b)
#define DEVTOOL_COMMAND(name, usage, handler)                                                                \
    [[maybe_unused]] static const bool DEVTOOL_CONCAT(devtoolRegistered_, __LINE__) =                        \
        ::vostel::devtool::registerCommand({name, usage, handler})
