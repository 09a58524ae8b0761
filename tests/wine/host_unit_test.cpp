// Windows host pieces that need no second process: text conversion, the start plan, scaling, the
// title-bar preference, the report line, the SID, the window class lifetime and the host channel.
#include "core/start_arguments.h"
#include "engine_window.h"
#include "host_method_channel.h"
#include "process_start.h"
#include "secret_self_test.h"
#include "text_conversion.h"
#include "win32_window.h"
#include "wine_check.h"

#include <optional>

using namespace vostel::host;
using namespace vostel::host::win;
using vostel::engine::EncodableValue;
using vostel::engine::MethodCall;
using vostel::engine::MethodReply;
using vostel::engine::StandardCodec;
using vostel::test::wine::Scope;

// Each row feeds UTF-16 to utf16ToUtf8 and compares the whole optional, so a refused text
// (nullopt) and an empty result stay distinct. An implementation that puts a replacement character
// in place of a lone surrogate fails the last four rows.
WINE_TEST(utf16_to_utf8_is_strict) {
    struct Case {
        const char* name;
        std::wstring in;
        // nullopt means the conversion refuses the text. An empty input is valid and must give an
        // engaged, empty string.
        std::optional<std::string> out;
    };
    // The pair D83D DD11 stands for 0x10000 + (0x3D << 10) + 0x111 = U+1F511, which takes the four
    // bytes F0 9F 94 91. The failing rows put an unpaired half at the start, in the middle and at
    // the end, because a converter may check the next unit only when there is one.
    const Case cases[] = {
        {"empty", L"", std::string()},
        {"ascii", L"mailto:a@b.example", std::string("mailto:a@b.example")},
        {"latin", L"Z\u00fcrich", std::string("Z\xC3\xBCrich")},
        {"surrogate pair", std::wstring{0xD83D, 0xDD11}, std::string("\xF0\x9F\x94\x91")},
        {"lone high surrogate", std::wstring{L'a', 0xD800, L'b'}, std::nullopt},
        {"lone low surrogate", std::wstring{0xDC00}, std::nullopt},
        {"reversed pair", std::wstring{0xDD11, 0xD83D}, std::nullopt},
        {"high surrogate at the end", std::wstring{L'a', 0xDBFF}, std::nullopt},
    };
    for (const Case& c : cases) {
        Scope scope(c.name);
        CHECK_EQ(utf16ToUtf8(c.in), c.out);
    }
}

// The reverse direction must refuse malformed bytes as a whole. The text before the fault is not
// returned either: "ab" followed by a cut sequence gives nullopt, not "ab".
WINE_TEST(utf8_to_utf16_is_strict) {
    struct Case {
        const char* name;
        std::string in;
        std::optional<std::wstring> out;
    };
    // C0 AF would spell '/' (2F) in two bytes where one is enough, ED A0 80 would spell the
    // surrogate D800, and F4 90 80 80 would spell 110000, one past the last code point. In C3 28
    // the second byte lacks the 10xxxxxx form of a continuation byte.
    const Case cases[] = {
        {"empty", "", std::wstring()},
        {"path", "C:\\reports\\r.json", std::wstring(L"C:\\reports\\r.json")},
        {"four bytes", "\xF0\x9F\x94\x91", std::wstring{0xD83D, 0xDD11}},
        {"bad continuation", "\xC3\x28", std::nullopt},
        {"overlong slash", "\xC0\xAF", std::nullopt},
        {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
        {"truncated", "ab\xE2\x82", std::nullopt},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"lone continuation", "\x80", std::nullopt},
    };
    for (const Case& c : cases) {
        Scope scope(c.name);
        const std::optional<std::wstring> got = utf8ToUtf16(c.in);
        // Success or refusal is compared first. The texts are compared only when both sides hold
        // one, since dereferencing an empty optional is undefined.
        CHECK_EQ(got.has_value(), c.out.has_value());
        if (got && c.out)
            CHECK_EQ(*got, *c.out);
    }
}

// The limit counts UTF-16 units before conversion, not the UTF-8 bytes that come out, so the
// result may be longer than 32767 bytes.
WINE_TEST(arguments_are_converted_over_at_most_32767_units) {
    CHECK_EQ(rawArgument(std::wstring(32767, L'a')).size(), 32767u);
    // One unit over the limit is cut off silently; the argument is neither refused nor emptied.
    CHECK_EQ(rawArgument(std::wstring(32768, L'a')), std::string(32767, 'a'));
    // Of 40000 units 32767 are kept, and each U+00E9 becomes two bytes, which makes 65534.
    CHECK_EQ(rawArgument(std::wstring(40000, L'\u00e9')).size(), 2u * 32767u);
    // A pair that ends exactly at the limit survives.
    std::wstring whole(32765, L'a');
    // 32765 + 2 = 32767 units, so both halves of the pair lie within the limit.
    whole += std::wstring{0xD83D, 0xDD11};
    CHECK_EQ(rawArgument(whole), std::string(32765, 'a') + "\xF0\x9F\x94\x91");
    // The limit cuts a surrogate pair in half: what is left is not valid text.
    std::wstring split(32766, L'a');
    // 32766 + 2 = 32768 units, so the cut falls after the high surrogate and the low one is lost.
    split += std::wstring{0xD83D, 0xDD11};
    // rawArgument reports the broken text by returning bytes that are not valid UTF-8. The exact
    // bytes are left open here; planStart acts on the invalidity, as the next test shows.
    CHECK(!validUtf8(rawArgument(split)));
}

// Runs the two start steps in sequence: rawArgument converts each argument by itself, then
// planStart sees the whole list and decides. Invalid text in an ordinary argument is tolerated,
// but after the self-test switch it changes the mode.
WINE_TEST(broken_arguments_become_empty_and_a_broken_switch_is_refused) {
    using Mode = StartPlan::Mode;
    const std::wstring lone{0xD800};
    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
        Mode mode;
        // Compared only for Mode::Normal; rows with another mode leave it empty and do not state
        // what the plan holds.
        std::vector<std::string> forApplication;
        std::string report;
    };
    // The broken argument keeps its place as "", so the ones after it do not move up: a, broken, b
    // gives three entries. The last row has an ordinary argument before the switch, which shows
    // that the switch is found at a later position too.
    const Case cases[] = {
        {"text in order",
         {L"mailto:a@b.example", L"Z\u00fcrich"},
         Mode::Normal,
         {"mailto:a@b.example", "Z\xC3\xBCrich"},
         ""},
        {"unpaired surrogate becomes empty",
         {L"a", L"x" + lone + L"y", L"b"},
         Mode::Normal,
         {"a", "", "b"},
         ""},
        {"switch with a path",
         {L"--vostel-dpapi-self-test=C:\\r \u00e9.json"},
         Mode::SelfTest,
         {},
         "C:\\r \xC3\xA9.json"},
        {"switch with broken text", {L"--vostel-dpapi-self-test=r" + lone}, Mode::InvalidSelfTest, {}, ""},
        {"switch with nothing after it",
         {L"mailto:x@y.example", L"--vostel-dpapi-self-test="},
         Mode::InvalidSelfTest,
         {},
         ""},
    };
    for (const Case& c : cases) {
        Scope scope(c.name);
        std::vector<std::string> raw;
        for (const std::wstring& a : c.arguments)
            raw.push_back(rawArgument(a));
        const StartPlan plan = planStart(raw);
        CHECK_EQ(plan.mode, c.mode);
        // Checked in every mode: the report path is filled for a valid switch and stays empty for
        // a refused one as well as for a normal start.
        CHECK_EQ(plan.selfTestReport, c.report);
        if (c.mode == Mode::Normal) {
            // The sizes must agree before the loop, which indexes both lists by the same i.
            REQUIRE(plan.arguments.size() == c.forApplication.size());
            for (std::size_t i = 0; i < plan.arguments.size(); ++i)
                CHECK_EQ(plan.arguments[i], c.forApplication[i]);
        }
    }
}

// runSelfTestSwitch checks its parameter itself and does not rely on planStart having sorted out
// bad text before.
WINE_TEST(self_test_switch_refuses_empty_or_invalid_text) {
    for (const std::string& parameter :
         {std::string(), std::string("\xC3\x28.json"), std::string("r\xED\xA0\x80")}) {
        // describe makes the parameter printable, since two of the values are not valid text.
        Scope scope(vostel::test::wine::describe(parameter));
        CHECK_EQ(runSelfTestSwitch(parameter), exitFailure);
    }
}

// The scale factor is dpi / 96 and the fraction is dropped. At 100 dpi, 60 * 100 / 96 = 62.5 must
// give 62, and 940 gives 979.17 and so 979; at 175 dpi, 60 gives 109.375 and so 109.
WINE_TEST(positions_and_sizes_scale_and_truncate) {
    struct Case {
        unsigned dpi;
        int logical;
        int physical;
    };
    const Case cases[] = {
        {96, 80, 80},     {96, 1440, 1440}, {144, 80, 120}, {144, 60, 90},  {144, 1440, 2160},
        {144, 940, 1410}, {120, 60, 75},    {100, 80, 83},  {100, 60, 62},  {100, 1440, 1500},
        {100, 940, 979},  {168, 940, 1645}, {175, 60, 109}, {72, 940, 705},
    };
    for (const Case& c : cases) {
        Scope scope(std::to_string(c.dpi) + " dpi, " + std::to_string(c.logical));
        // Dividing by 96.0 keeps the fraction. An integer division would turn 100 / 96 into 1 and
        // 72 / 96 into 0.
        CHECK_EQ(scaleToDpi(c.logical, c.dpi / 96.0), c.physical);
    }
}

namespace {
constexpr wchar_t personalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
// The result is not looked at, because deleting a value that is already absent fails and that is
// the state wanted here.
void clearThemeValue() {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, personalize, L"AppsUseLightTheme");
}
} // namespace

// The preference has three outcomes: dark for a DWORD of 0, light for any other DWORD tried, and
// nullopt when the value is absent or has another type.
WINE_TEST(title_bar_preference_follows_apps_use_light_theme) {
    struct Case {
        const char* name;
        DWORD type; // 0: value absent
        DWORD dword;
        std::optional<bool> dark;
    };
    const Case cases[] = {
        {"absent", 0, 0, std::nullopt},
        {"zero is dark", REG_DWORD, 0, true},
        {"one is light", REG_DWORD, 1, false},
        {"any other value is light", REG_DWORD, 2, false},
        {"text is not read", REG_SZ, 0, std::nullopt},
        {"binary is not read", REG_BINARY, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        Scope scope(c.name);
        // Each row starts without the value, so the "absent" row does not see an older setting and
        // no row inherits the type written before it.
        clearThemeValue();
        // Type 0 matches none of the branches, which leaves the value absent.
        if (c.type == REG_DWORD) {
            REQUIRE(::RegSetKeyValueW(HKEY_CURRENT_USER, personalize, L"AppsUseLightTheme", REG_DWORD,
                                      &c.dword, sizeof c.dword) == ERROR_SUCCESS);
        } else if (c.type == REG_SZ) {
            // The size covers the digit and its terminator: 2 * 2 = 4 bytes, as many as a DWORD
            // has. Only the type tells the two apart.
            REQUIRE(::RegSetKeyValueW(HKEY_CURRENT_USER, personalize, L"AppsUseLightTheme", REG_SZ, L"0",
                                      2 * sizeof(wchar_t)) == ERROR_SUCCESS);
        } else if (c.type == REG_BINARY) {
            // The same four bytes as a DWORD of 0, so a reader that ignored the registry type
            // would report dark.
            const unsigned char bytes[4] = {0, 0, 0, 0};
            REQUIRE(::RegSetKeyValueW(HKEY_CURRENT_USER, personalize, L"AppsUseLightTheme", REG_BINARY, bytes,
                                      sizeof bytes) == ERROR_SUCCESS);
        }
        CHECK_EQ(darkTitleBarPreference(), c.dark);
    }
    clearThemeValue();
}

WINE_TEST(current_user_sid_has_the_standard_form) {
    const std::optional<std::wstring> sid = currentUserSid();
    REQUIRE(sid.has_value());
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    CHECK(sid->rfind(L"S-1-", 0) == 0);
    CHECK(sid->find_first_not_of(L"S-0123456789") == std::wstring::npos);
}

namespace {
class PlainWindow : public Win32Window {};
// Asks the system for the class under this program's module, independently of the host's own
// record in windowClassRegistered().
bool classExists() {
    WNDCLASSEXW info{};
    // GetClassInfoExW expects the structure size to be set before the call.
    info.cbSize = sizeof info;
    return ::GetClassInfoExW(::GetModuleHandleW(nullptr), windowClassName, &info) != 0;
}
// Empties this thread's message queue and tells whether WM_QUIT was in it. The messages are
// removed without being dispatched, so a second call reports only what was posted since the first.
bool quitPosted() {
    MSG message;
    bool quit = false;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        quit = quit || message.message == WM_QUIT;
    return quit;
}
} // namespace

// The class is tied to window objects, not to a single window: the first create registers it, and
// it goes away with the last object. The nested blocks end the two lifetimes one after the other.
WINE_TEST(window_class_lives_from_first_creation_to_last_window_object) {
    // Needs a start without live window objects; one left over from an earlier test would keep the
    // class registered.
    REQUIRE(!classExists());
    {
        PlainWindow first;
        CHECK(!classExists()); // registered on the first creation, not before
        REQUIRE(first.create(L"first", {80, 60}, {300, 200}));
        CHECK(classExists());
        {
            PlainWindow second;
            REQUIRE(second.create(L"second", {80, 60}, {300, 200}));
            CHECK_EQ(liveWin32WindowCount(), 2);
            wchar_t title[32] = {};
            ::GetWindowTextW(second.handle(), title, 32);
            CHECK_EQ(std::wstring(title), std::wstring(L"second"));
            // create makes the window but leaves it hidden.
            CHECK(!::IsWindowVisible(second.handle()));
        }
        CHECK(classExists()); // one window object is still alive
        CHECK(::IsWindow(first.handle()));
        // Neither window had setQuitOnClose(true), so destroying the second one must not end the
        // message loop.
        CHECK(!quitPosted());
    }
    // Checked after the block, when both objects are destroyed. The host's counter and flag must
    // agree with what the system reports.
    CHECK_EQ(liveWin32WindowCount(), 0);
    CHECK(!windowClassRegistered());
    CHECK(!classExists());
}

WINE_TEST(destroying_a_window_with_quit_on_close_ends_the_loop) {
    // Discards messages left by earlier tests, so a quit found below comes from this window.
    quitPosted();
    PlainWindow window;
    REQUIRE(window.create(L"quit", {80, 60}, {300, 200}));
    window.setQuitOnClose(true);
    ::DestroyWindow(window.handle());
    // DestroyWindow was called from outside the object, so the object must have noticed the
    // destruction and dropped its handle.
    CHECK(window.handle() == nullptr);
    // This call also takes WM_QUIT out of the queue, which the check on the second window relies
    // on.
    CHECK(quitPosted());

    PlainWindow silent;
    REQUIRE(silent.create(L"silent", {80, 60}, {300, 200}));
    ::DestroyWindow(silent.handle());
    CHECK(!quitPosted());
}

namespace {
// A messenger that keeps the handler so the test can call it directly.
class CapturingMessenger final : public BinaryMessenger {
public:
    // The reply callback is dropped, so a call sent through this messenger is never answered.
    void send(const std::string& channel, Bytes message, Reply) override {
        sent.emplace_back(channel, std::move(message));
    }
    // Setting an empty handler goes through here as well, which is how the test sees that a
    // channel was closed.
    void setMessageHandler(const std::string& channel, Handler h) override {
        lastChannel = channel;
        handler = std::move(h);
    }
    std::vector<std::pair<std::string, Bytes>> sent;
    std::string lastChannel;
    Handler handler;
};
} // namespace

// Plays the engine's side: the test calls the captured handler with encoded bytes and decodes what
// comes back. The inner block ends the channel while the messenger still lives.
WINE_TEST(host_channel_decodes_calls_and_answers_once) {
    CapturingMessenger messenger;
    std::vector<std::string> seen;
    {
        HostMethodChannel channel(messenger, "vostel.mail/windows");
        channel.setMethodCallHandler([&](const MethodCall& call, std::function<void(MethodReply)> reply) {
            seen.push_back(call.method);
            reply(MethodReply::success(EncodableValue("first")));
            reply(MethodReply::success(EncodableValue("second"))); // ignored
        });
        // Setting a method handler on the channel must have installed a byte handler in the
        // messenger.
        REQUIRE(static_cast<bool>(messenger.handler));
        CHECK_EQ(messenger.lastChannel, std::string("vostel.mail/windows"));

        std::vector<std::optional<BinaryMessenger::Bytes>> replies;
        messenger.handler(StandardCodec::encodeMethodCall({"ping", EncodableValue()}),
                          [&](std::optional<BinaryMessenger::Bytes> r) { replies.push_back(std::move(r)); });
        // Two replies were given but one arrives. The callback runs during the handler call, so
        // nothing has to be waited for.
        REQUIRE(replies.size() == 1u);
        std::optional<MethodReply> decoded = StandardCodec::decodeReply(*replies[0]);
        REQUIRE(decoded.has_value());
        CHECK(decoded->value == EncodableValue("first"));

        // Bytes that are no method call get the empty (not implemented) reply, and reach no handler.
        replies.clear();
        messenger.handler(BinaryMessenger::Bytes{0xff, 0x00},
                          [&](std::optional<BinaryMessenger::Bytes> r) { replies.push_back(std::move(r)); });
        REQUIRE(replies.size() == 1u);
        // The reply is present but holds zero bytes, which is different from a missing reply
        // (nullopt).
        CHECK(replies[0].has_value() && replies[0]->empty());
        CHECK_EQ(seen.size(), 1u);

        // The opposite direction: the call leaves through send, and its recorded bytes must decode
        // to the same method with a null argument.
        channel.invokeMethod("closeRequested", EncodableValue());
        REQUIRE(messenger.sent.size() == 1u);
        std::optional<MethodCall> out = StandardCodec::decodeMethodCall(messenger.sent[0].second);
        REQUIRE(out.has_value());
        CHECK_EQ(out->method, std::string("closeRequested"));
        CHECK(out->argument.isNull());
    }
    CHECK(!messenger.handler); // closing the channel removed its handler
}

namespace {
// Builds the path of the program that lies beside the running test. Adding 1 to the position of
// the last backslash keeps it in the folder part; without a backslash, npos + 1 wraps to 0 and the
// bare file name remains.
std::wstring testHostPath() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L'\\') + 1) + L"vostel_mail_testhost.exe";
}
} // namespace

// Reads the resources of the built program from disk without starting it.
WINE_TEST(program_carries_its_version_manifest_and_icon) {
    const std::wstring program = testHostPath();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), &ignored);
    REQUIRE(size > 0);
    std::vector<unsigned char> info(size);
    REQUIRE(::GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // The block "\\" is the root with the fixed numbers. The returned pointer leads into info,
    // which must therefore stay alive and unchanged while it is used.
    REQUIRE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) && fixed);
    // Each number packs two 16-bit parts: 0x00010001 is 1.1 and 0x00000003 is 0.3, together
    // 1.1.0.3. The text form below writes the same version as 1.1.0+3, so both must change
    // together.
    CHECK_EQ(fixed->dwFileVersionMS, 0x00010001u);
    CHECK_EQ(fixed->dwFileVersionLS, 0x00000003u);
    CHECK_EQ(fixed->dwProductVersionMS, 0x00010001u);
    CHECK_EQ(fixed->dwProductVersionLS, 0x00000003u);
    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"CompanyName", L"Vostel"},
        {L"ProductName", L"Vostel Mail"},
        {L"FileDescription", L"Vostel Mail"},
        {L"InternalName", L"vostel_mail"},
        {L"OriginalFilename", L"vostel_mail.exe"},
        {L"FileVersion", L"1.1.0+3"},
        {L"ProductVersion", L"1.1.0+3"},
    };
    for (const auto& [name, expected] : strings) {
        Scope scope(vostel::test::wine::describe(name));
        wchar_t* text = nullptr;
        UINT length = 0;
        // The strings sit under a block named by language and code page in hex; resources built
        // with another pair are not found, even if the texts are right.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        REQUIRE(::VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &length) &&
                text);
        CHECK_EQ(std::wstring(text), std::wstring(expected));
    }

    // Loaded as data: the resources can be read, but no code of the program runs.
    HMODULE module =
        ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    REQUIRE(module != nullptr);
    CHECK(::FindResourceW(module, MAKEINTRESOURCEW(windowIconResource), RT_GROUP_ICON) != nullptr);
    HRSRC manifest = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    REQUIRE(manifest != nullptr);
    const auto* bytes = static_cast<const char*>(::LockResource(::LoadResource(module, manifest)));
    // The resource is bytes with a separate size and need not end in a zero, so the length is
    // passed. The copy also makes the text independent of the module.
    const std::string text(bytes, ::SizeofResource(module, manifest));
    // The angle brackets around PerMonitorV2 require it to be the whole content of its element; a
    // list of several modes would not match.
    for (const char* needle : {"level=\"asInvoker\"", "uiAccess=\"false\"", ">PerMonitorV2<",
                               "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
        Scope scope(needle);
        CHECK(text.find(needle) != std::string::npos);
    }
    ::FreeLibrary(module);
}
