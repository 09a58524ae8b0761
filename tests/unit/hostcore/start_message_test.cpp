/*
 * Checks the text message that carries a list of arguments and an activation token from a sender
 * to a receiver. The sender is lenient: it leaves out an argument or token that could not cross
 * and still sends the rest. The receiver is strict: one broken rule makes it refuse the whole
 * message. The last test covers the step after that, where a mail link is picked out of the
 * arguments.
 */
#include "core/start_message.h"

#include <gtest/gtest.h>

using namespace vostel::host;

TEST(StartMessage, ArgumentsAndTokenCrossUnchanged) {
    // The empty argument must arrive as an argument of its own, or those after it would move up
    // one place.
    const ForwardedStart start{{"mailto:bob@vostel.test?subject=Hi%20there", "--compose", "", "caf\xC3\xA9"},
                               "host-1234-_TIME99"};
    const std::optional<ForwardedStart> back = decodeStartMessage(encodeStartMessage(start));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->arguments, start.arguments);
    EXPECT_EQ(back->activationToken, start.activationToken);
    EXPECT_TRUE(startMessageComplete(encodeStartMessage(start)));
    EXPECT_TRUE(startMessageComplete(encodeStartMessage({})));
    // The last line here is an argument whose text is "end", so looking only at the final bytes
    // would wrongly report a complete message.
    EXPECT_FALSE(startMessageComplete("vostel-mail-start 1\narg end\n"));
}

TEST(StartMessage, TheSenderLeavesOutWhatCouldNotCross) {
    // One byte over the limit, the smallest size that has to be left out.
    const std::string huge(maxForwardedArgumentBytes + 1, 'a');
    // A line feed would split the argument's line in two, \xFF cannot occur in UTF-8, and a tab is
    // a control character.
    const ForwardedStart start{{"a\nb", "\xFF", huge, "kept", "tab\there"}, "has space"};
    const std::optional<ForwardedStart> back = decodeStartMessage(encodeStartMessage(start));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->arguments, std::vector<std::string>{"kept"});
    EXPECT_EQ(back->activationToken, "");

    // The whole message stays within its bound: later arguments that no longer fit are dropped.
    ForwardedStart many;
    // 100 arguments of 3000 bytes carry 300,000 bytes. At least 11 of them must survive, so the
    // bound has to leave room for 33,000 bytes of text.
    for (int i = 0; i < 100; ++i)
        many.arguments.push_back(std::string(3000, static_cast<char>('a' + i % 26)));
    const std::string bytes = encodeStartMessage(many);
    EXPECT_LE(bytes.size(), maxStartMessageBytes);
    const std::optional<ForwardedStart> cut = decodeStartMessage(bytes);
    ASSERT_TRUE(cut);
    EXPECT_GT(cut->arguments.size(), 10u);
    EXPECT_EQ(cut->arguments[0], many.arguments[0]);
}

TEST(StartMessage, TheReceiverDropsAnyMessageThatBreaksARule) {
    const std::string head = "vostel-mail-start 1\n";
    std::string tooMany = head;
    // The <= adds one line more than allowed. The lines themselves are valid, so the count alone
    // is at fault.
    for (std::size_t i = 0; i <= maxForwardedArguments; ++i)
        tooMany += "arg x\n";
    tooMany += "end\n";
    const std::string cases[] = {
        "",
        "activate\n",
        "vostel-mail-start 2\nend\n",
        head,                                // no closing line
        head + "arg mailto:a@vostel.test\n", // cut short
        head + "end\nend\n",                 // bytes after the end
        head + "args x\nend\n",              // unknown field
        head + "arg a\rb\nend\n",            // control character
        head + "arg \xC3\nend\n",            // not UTF-8
        head + "token a\ntoken b\nend\n",    // two tokens
        head + "arg x\ntoken a\nend\n",      // token after the arguments
        head + "token \nend\n",              // empty token
        head + "token " + std::string(maxActivationTokenBytes + 1, 't') + "\nend\n",
        head + "arg " + std::string(maxForwardedArgumentBytes + 1, 'a') + "\nend\n",
        head + "arg " + std::string(maxStartMessageBytes, 'a') + "\nend\n",
        tooMany,
    };
    for (const std::string& bytes : cases)
        EXPECT_FALSE(decodeStartMessage(bytes)) << testing::PrintToString(bytes.substr(0, 80));
    // The shortest valid message: it shows that the refusals above come from what was added to
    // head, not from head itself.
    EXPECT_TRUE(decodeStartMessage(head + "end\n"));
}

TEST(StartMessage, TheLinkIsTheFirstMailLinkOrTheComposeSwitch) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> link;
    };
    // The scheme matches in either case and the link keeps its spelling. The switch stands for a
    // bare "mailto:", and whichever comes first wins, so "--compose" beats a later link.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"--other", "https://vostel.test"}, std::nullopt},
        {{"x", "MAILTO:Bob@vostel.test", "mailto:second@vostel.test"}, "MAILTO:Bob@vostel.test"},
        {{"--compose"}, "mailto:"},
        {{"--compose", "mailto:bob@vostel.test"}, "mailto:"},
        {{"--compose=x", "mailto"}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailLinkOf(c.arguments), c.link) << testing::PrintToString(c.arguments);
    // The switch is replaced where it stands; the other arguments keep their text and order.
    EXPECT_EQ(applicationArguments({"a", "--compose", "mailto:x@vostel.test"}),
              (std::vector<std::string>{"a", "mailto:", "mailto:x@vostel.test"}));
}
