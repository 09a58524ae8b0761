/*
 * Drives the host over one method channel and logs every answer as a named fact. The constructor
 * turns a comma-separated option string into flags, and start() registers the handler for calls
 * from the host and queues the chosen work as steps. Each step gets a continuation and the next
 * one runs only when that is called, so channel calls are answered one at a time and in order.
 * Calls from the host and the window checks on the first frame arrive outside that chain and may
 * fall between two steps.
 */
#include "test_application.h"

#include "test_log.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

namespace vostel::test::wine {

using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodCall;
using engine::MethodReply;
using engine::StandardCodec;

namespace {

constexpr char channelName[] = "vostel.mail/windows";

// Entries are appended in the order given and duplicate keys are not merged.
EncodableValue mapOf(std::initializer_list<std::pair<const char*, EncodableValue>> entries) {
    EncodableMap map;
    for (const auto& [k, v] : entries)
        map.emplace_back(EncodableValue(k), v);
    return EncodableValue(std::move(map));
}

// Text up to 64 bytes is logged in full as hex, longer text only by its size: the 524288-byte case
// value becomes "string(524288 bytes)".
std::string describeValue(const EncodableValue& v) {
    if (v.isNull())
        return "null";
    if (const auto* s = v.get<std::string>())
        return s->size() > 64 ? "string(" + std::to_string(s->size()) + " bytes)" : "string:" + hex(*s);
    return "other";
}

bool secretsFolderExists() {
    PWSTR known = nullptr;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)))
        return false;
    std::wstring path = std::wstring(known) + L"\\Vostel\\Mail\\Secrets-v1";
    ::CoTaskMemFree(known);
    // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would report a missing
    // path as a folder. Both tests are needed.
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

struct Expect {
    Outcome::Kind kind;
    EncodableValue value; // for Success
};
// Success carrying null, which matches() keeps apart from success carrying text.
const Expect nullReply{Outcome::Kind::Success, EncodableValue()};
// Holds only the kind; the one accepted code and message are spelled out in matches().
const Expect storageError{Outcome::Kind::Error, EncodableValue()};
const Expect notImplemented{Outcome::Kind::NotImplemented, EncodableValue()};
Expect text(std::string s) {
    return {Outcome::Kind::Success, EncodableValue(std::move(s))};
}

// The kinds must agree first. Success then compares the whole value, while an error must carry
// exactly the fixed code and message and no details, whatever caused it. The expected value is
// ignored for anything but Success.
bool matches(const Outcome& got, const Expect& want) {
    if (got.kind != want.kind)
        return false;
    if (got.kind == Outcome::Kind::Success)
        return got.value == want.value;
    if (got.kind == Outcome::Kind::Error)
        return got.error.code == "storage_unavailable" && got.error.message == "Secure storage unavailable" &&
               got.error.details.isNull();
    return true;
}

struct Tally {
    int passed = 0;
    int total = 0;
};

} // namespace

// Error details are only flagged with "+details"; their content is not logged.
std::string describeOutcome(const Outcome& o) {
    switch (o.kind) {
    case Outcome::Kind::Success:
        return "success " + describeValue(o.value);
    case Outcome::Kind::Error:
        return "error " + o.error.code + "/" + o.error.message +
               (o.error.details.isNull() ? "" : " +details");
    case Outcome::Kind::NotImplemented:
        return "not-implemented";
    case Outcome::Kind::NoHandler:
        return "no-handler";
    case Outcome::Kind::Malformed:
        return "malformed";
    }
    // Reached only if kind holds something outside the enumerators.
    return "?";
}

TestApplication::TestApplication(BinaryMessenger& messenger, HWND view, std::vector<std::string> arguments)
    : _messenger(messenger), _view(view), _arguments(std::move(arguments)) {
    const std::string options = environment(testAppVariable);
    std::size_t start = 0;
    // The bound is inclusive so that the last piece is handled like the others. For
    // "ready,approve-close=2" (21 characters) the first pass takes 0 to 5 and sets start to 6, the
    // second finds no comma, takes 6 to 21 and sets start to 22, which ends the loop. Empty pieces
    // are ignored.
    while (start <= options.size()) {
        std::size_t end = options.find(',', start);
        if (end == std::string::npos)
            end = options.size();
        const std::string flag = options.substr(start, end - start);
        // rfind with position 0 tests only for a prefix, and 14 is the length of "approve-close=".
        // Text that is not a number gives 0, which no request count equals, so nothing is
        // approved. This option does not enter _flags.
        if (flag.rfind("approve-close=", 0) == 0)
            _approveClose = std::atoi(flag.c_str() + 14);
        else if (!flag.empty())
            _flags.insert(flag);
        start = end + 1;
    }
}

// Looked up on each call, not stored, because the view is created before the host puts it into the
// main window.
HWND TestApplication::mainWindow() const {
    return ::GetAncestor(_view, GA_ROOT);
}

void TestApplication::start() {
    logFact("app_arguments", static_cast<long long>(_arguments.size()));
    for (const std::string& a : _arguments)
        logFact("app_argument", hex(a));

    // Registered before the first step runs, so a call from the host that follows the first
    // message finds a handler.
    _messenger.setMessageHandler(
        channelName, [this](const BinaryMessenger::Bytes& message, BinaryMessenger::Reply reply) {
            std::optional<MethodCall> call = StandardCodec::decodeMethodCall(message);
            if (!call) {
                logFact("host_call", "undecodable");
                // An empty reply is still a reply: the sender's callback gets empty bytes, not the
                // nullopt that marks a channel without a handler.
                reply(BinaryMessenger::Bytes());
                return;
            }
            // Runs before the reply is sent, so a "closeWindow" triggered here is posted ahead of
            // the answer to "closeRequested".
            onHostCall(*call);
            reply(StandardCodec::encodeReply(MethodReply::success(EncodableValue())));
        });

    if (_flags.count("ready")) {
        _steps.push_back([this](std::function<void()> next) {
            // next() is called whatever the outcome, so a failed "ready" is logged and the
            // remaining steps still run.
            call("ready", EncodableValue(), [next](Outcome o) {
                logFact("ready", describeOutcome(o));
                next();
            });
        });
    }
    if (_flags.count("channel-cases"))
        addChannelCases();
    if (_flags.count("roundtrip"))
        addRoundtrip();
    // The list must be complete by now: steps are called in place inside the vector, and adding
    // one during the run could move the function being executed. With no steps, "done" is logged
    // at once.
    runSteps(0);
}

// Each step must call its continuation exactly once. Without the call the run stops before "done"
// is logged; a second call would run all later steps again. Steps that wait for a channel reply
// resume from the message loop, so the stack does not grow with the number of cases.
void TestApplication::runSteps(std::size_t index) {
    if (index >= _steps.size()) {
        logFact("steps", "done");
        return;
    }
    _steps[index]([this, index]() { runSteps(index + 1); });
}

// Encodes the call, sends it and turns the raw reply into an Outcome for the callback. The
// messenger posts both message and reply, so the callback never runs before this method has
// returned.
void TestApplication::call(const std::string& method, EncodableValue argument,
                           std::function<void(Outcome)> then) {
    _messenger.send(channelName, StandardCodec::encodeMethodCall({method, std::move(argument)}),
                    [then = std::move(then)](std::optional<BinaryMessenger::Bytes> bytes) {
                        Outcome o;
                        // Must be tested before decoding, which dereferences the optional. No
                        // bytes means no handler on the channel; bytes that do not decode mean
                        // Malformed.
                        if (!bytes) {
                            o.kind = Outcome::Kind::NoHandler;
                        } else if (std::optional<MethodReply> reply = StandardCodec::decodeReply(*bytes);
                                   !reply) {
                            o.kind = Outcome::Kind::Malformed;
                        } else if (reply->kind == MethodReply::Kind::Success) {
                            // The reply declared in the condition above stays in scope for the
                            // remaining branches, where it is known to hold a value.
                            o.kind = Outcome::Kind::Success;
                            o.value = std::move(reply->value);
                        } else if (reply->kind == MethodReply::Kind::Error) {
                            o.kind = Outcome::Kind::Error;
                            o.error = std::move(reply->error);
                        } else {
                            o.kind = Outcome::Kind::NotImplemented;
                        }
                        then(std::move(o));
                    });
}

void TestApplication::onHostCall(const MethodCall& hostCall) {
    if (hostCall.method != "closeRequested") {
        logFact("host_call", hostCall.method);
        return;
    }
    ++_closeRequests;
    logFact("closeRequested", _closeRequests);
    logFact("close_argument_null", hostCall.argument.isNull() ? 1 : 0);
    // Equality, not a minimum: with approve-close=2 the first request is only logged, the second
    // sends "closeWindow" and a third is only logged again. The default 0 never matches, as the
    // count is already 1 here.
    if (_closeRequests != _approveClose)
        return;
    // The real application closes its services first; here only the answer matters. Any argument
    // must do, so one is sent.
    call("closeWindow", mapOf({{"reason", EncodableValue("test")}}), [this](Outcome o) {
        logFact("closeWindow", describeOutcome(o));
        // Tells whether the main window still exists when the reply arrives. If the view is gone
        // too, the lookup gives null and 0 is logged.
        logFact("window_alive_at_reply", ::IsWindow(mainWindow()) ? 1 : 0);
    });
}

// Builds the table, then one step per row. The rows share the host's stored secrets, so their
// order matters: many reads expect what an earlier row wrote, deleted or failed to write.
void TestApplication::addChannelCases() {
    struct Case {
        std::string name;
        std::string method;
        EncodableValue argument;
        Expect expect;
    };
    std::vector<Case> cases;
    const auto add = [&](std::string name, std::string method, EncodableValue argument, Expect expect) {
        cases.push_back({std::move(name), std::move(method), std::move(argument), std::move(expect)});
    };
    const auto key = [](std::string k) { return mapOf({{"key", EncodableValue(std::move(k))}}); };
    const auto keyValue = [](std::string k, EncodableValue v) {
        return mapOf({{"key", EncodableValue(std::move(k))}, {"value", std::move(v)}});
    };

    // Window methods take any argument.
    add("ready_no_argument", "ready", EncodableValue(), nullReply);
    add("ready_text_argument", "ready", EncodableValue("anything"), nullReply);
    add("ready_map_argument", "ready", key("../x"), nullReply);
    add("show_window_no_argument", "showWindow", EncodableValue(), nullReply);
    add("show_window_map_argument", "showWindow", key("a"), nullReply);

    // These rows expect the key to be checked before the method name: an unknown method with a
    // missing or invalid key is a storage error, and only a valid key brings out "not
    // implemented".
    add("unknown_without_key", "unknownMethod", EncodableValue(), storageError);
    add("unknown_with_invalid_key", "unknownMethod", key("a/b"), storageError);
    add("unknown_with_valid_key", "unknownMethod", key("valid.key"), notImplemented);
    // Method names are expected to be case-sensitive.
    add("wrong_case_method", "ReadSecret", key("valid.key"), notImplemented);

    add("read_never_written", "readSecret", key("never.written"), nullReply);
    add("delete_never_written", "deleteSecret", key("never.written"), nullReply);
    add("write_empty_value", "writeSecret", keyValue("empty.value", EncodableValue("")), nullReply);
    add("read_empty_value", "readSecret", key("empty.value"), text(""));

    // 160 characters is the longest key expected to pass; the refused list below holds 161, so the
    // two pin down the limit from both sides.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"one_letter_key", "a"}, {"longest_key", std::string(160, 'k')}, {"mixed_key", "Mixed.key_09-Z"}};
    // The last read expects null, which proves that the delete removed the value and did not
    // merely report success.
    for (const auto& [name, k] : accepted) {
        add(name + "_write", "writeSecret", keyValue(k, EncodableValue("value of " + name)), nullReply);
        add(name + "_read", "readSecret", key(k), text("value of " + name));
        add(name + "_delete", "deleteSecret", key(k), nullReply);
        add(name + "_read_after_delete", "readSecret", key(k), nullReply);
    }

    // The key with the zero byte needs its explicit length of 8. Built from the literal alone, the
    // string would end after "nul" and be an ordinary three-letter key.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"empty", ""},
        {"too_long", std::string(161, 'k')},
        {"dot", "."},
        {"two_dots", ".."},
        {"slash", "a/b"},
        {"backslash", "a\\b"},
        {"space", "a b"},
        {"non_ascii", "caf\xC3\xA9"},
        {"parent", "..\\escape"},
        {"nul_byte", std::string("nul\0byte", 8)},
        {"colon_stream", "a:b"}};
    for (const auto& [name, k] : refused) {
        add("refused_" + name + "_read", "readSecret", key(k), storageError);
        add("refused_" + name + "_write", "writeSecret", keyValue(k, EncodableValue("x")), storageError);
        add("refused_" + name + "_delete", "deleteSecret", key(k), storageError);
    }

    add("argument_not_a_map", "readSecret", EncodableValue("valid.key"), storageError);
    add("argument_null", "readSecret", EncodableValue(), storageError);
    add("map_without_key", "readSecret", mapOf({{"value", EncodableValue("x")}}), storageError);
    add("key_not_text", "readSecret", mapOf({{"key", EncodableValue(std::int32_t{5})}}), storageError);
    add("write_without_value", "writeSecret", key("no.value"), storageError);
    add("write_value_not_text", "writeSecret", keyValue("no.value", EncodableValue(std::int32_t{7})),
        storageError);
    add("write_value_null", "writeSecret", keyValue("no.value", EncodableValue()), storageError);
    // Null here shows that none of the three refused writes to this key left anything behind.
    add("nothing_stored_by_refused_writes", "readSecret", key("no.value"), nullReply);

    // 524288 bytes is the largest value expected to be stored. One more byte must be refused and
    // must leave the earlier value readable in full.
    const std::string largest(524288, 'x');
    add("largest_value_write", "writeSecret", keyValue("large.value", EncodableValue(largest)), nullReply);
    add("largest_value_read", "readSecret", key("large.value"), text(largest));
    add("oversized_value_write", "writeSecret", keyValue("large.value", EncodableValue(largest + "y")),
        storageError);
    add("oversized_value_left_previous", "readSecret", key("large.value"), text(largest));
    add("large_value_delete", "deleteSecret", key("large.value"), nullReply);

    // Contains UTF-8 sequences of two, three and four bytes, so a lossy conversion would change
    // the text read back.
    const std::string unicode = "p\xC3\xA4sswort \xE2\x9C\x93 \xF0\x9F\x94\x91";
    add("unicode_value_write", "writeSecret", keyValue("unicode.value", EncodableValue(unicode)), nullReply);
    add("unicode_value_read", "readSecret", key("unicode.value"), text(unicode));
    add("overwrite_first", "writeSecret", keyValue("unicode.value", EncodableValue("first")), nullReply);
    add("overwrite_second", "writeSecret", keyValue("unicode.value", EncodableValue("second")), nullReply);
    add("overwrite_read", "readSecret", key("unicode.value"), text("second"));

    // Shared ownership, because the steps run after this function has returned.
    auto tally = std::make_shared<Tally>();
    // Paired with the check after "unknown_with_valid_key": together they show whether the calls
    // before any real secret method made the folder appear.
    _steps.push_back([](std::function<void()> next) {
        logFact("secrets_folder_before", secretsFolderExists() ? 1 : 0);
        next();
    });
    for (Case& c : cases) {
        // Captures a copy of the row, since the local table is gone when the step runs.
        _steps.push_back([this, c, tally](std::function<void()> next) {
            call(c.method, c.argument, [c, tally, next](Outcome o) {
                ++tally->total;
                if (matches(o, c.expect)) {
                    ++tally->passed;
                    logFact("case", c.name + ":ok");
                } else {
                    logFact("case", c.name + ":FAIL got " + describeOutcome(o));
                }
                if (c.name == "unknown_with_valid_key")
                    logFact("secrets_folder_after_unknown", secretsFolderExists() ? 1 : 0);
                next();
            });
        });
    }
    _steps.push_back([tally](std::function<void()> next) {
        // The table has 76 rows, so a full pass logs "76/76".
        logFact("channel_cases", std::to_string(tally->passed) + "/" + std::to_string(tally->total));
        next();
    });
}

// The read is sent from the write's callback, so it cannot overtake the write, and it is sent even
// if the write failed. The value is left stored for the driver. At 33 bytes it is short enough to
// be logged in full as hex.
void TestApplication::addRoundtrip() {
    _steps.push_back([this](std::function<void()> next) {
        call("writeSecret",
             mapOf({{"key", EncodableValue(roundtripKey)}, {"value", EncodableValue(roundtripValue)}}),
             [this, next](Outcome written) {
                 logFact("roundtrip_write", describeOutcome(written));
                 call("readSecret", mapOf({{"key", EncodableValue(roundtripKey)}}), [next](Outcome read) {
                     logFact("roundtrip_read", describeOutcome(read));
                     next();
                 });
             });
    });
}

// Frames count from 1, so the checks run once, after the first frame's callbacks.
void TestApplication::onFrame(int frame) {
    if (frame != 1 || !_flags.count("window-checks"))
        return;
    windowChecks();
}

void TestApplication::windowChecks() {
    HWND main = mainWindow();
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    // A view without a parent window would be its own root, hence the second test.
    logFact("view_parent_is_main", ::GetParent(_view) == main && main != _view ? 1 : 0);
    logFact("class_style", static_cast<long long>(::GetClassLongPtrW(main, GCL_STYLE)));
    logFact("class_background", ::GetClassLongPtrW(main, GCLP_HBRBACKGROUND) ? 1 : 0);
    logFact("class_menu", ::GetClassLongPtrW(main, GCLP_MENUNAME) ? 1 : 0);
    logFact("class_cursor_arrow", reinterpret_cast<HCURSOR>(::GetClassLongPtrW(main, GCLP_HCURSOR)) ==
                                          ::LoadCursorW(nullptr, IDC_ARROW)
                                      ? 1
                                      : 0);
    HICON icon = ::LoadIconW(instance, MAKEINTRESOURCEW(101));
    // LoadIconW hands back the existing handle for a resource already loaded, so handles can be
    // compared. The null test keeps a missing icon from matching a class without one.
    logFact("class_icon_101",
            icon && reinterpret_cast<HICON>(::GetClassLongPtrW(main, GCLP_HICON)) == icon ? 1 : 0);
    logFact("window_ex_style",
            static_cast<long long>(::GetWindowLongPtrW(main, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE));

    // The view's screen rectangle is mapped into client coordinates before comparing: a client
    // origin of (108,131) turns (108,131,792,592) into (0,0,684,461). The size test rejects two
    // empty rectangles, which would also be equal.
    const auto viewFillsClient = [&]() {
        RECT client{}, view{};
        ::GetClientRect(main, &client);
        ::GetWindowRect(_view, &view);
        ::MapWindowPoints(HWND_DESKTOP, main, reinterpret_cast<POINT*>(&view), 2);
        return client.right > 0 && client.bottom > 0 && ::EqualRect(&client, &view);
    };
    logFact("view_fills_client", viewFillsClient() ? 1 : 0);
    logFact("focus_on_view", ::GetFocus() == _view ? 1 : 0);

    ::SetWindowPos(main, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Checked with no message loop turn in between, so the host must resize the view while it
    // handles the size change itself.
    logFact("resized_view_fills_client", viewFillsClient() ? 1 : 0);

    // Left, top, right, bottom: a host that adopts this rectangle is logged as "150,100,800,600".
    RECT suggested{150, 100, 950, 700};
    ::SendMessageW(main, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT now{};
    ::GetWindowRect(main, &now);
    logFact("dpi_changed_rect", std::to_string(now.left) + "," + std::to_string(now.top) + "," +
                                    std::to_string(now.right - now.left) + "," +
                                    std::to_string(now.bottom - now.top));
    logFact("dpi_changed_view_fills_client", viewFillsClient() ? 1 : 0);

    // Gives consumedResult only if the host offers the message to the controller and returns its
    // answer. The font message after it has no check here; its effect shows as "reload_fonts" from
    // the controller.
    logFact("consumed_result", static_cast<long long>(::SendMessageW(main, consumedMessage, 0, 0)));
    ::SendMessageW(main, WM_FONTCHANGE, 0, 0);
    logFact("window_checks", "done");
}

} // namespace vostel::test::wine
