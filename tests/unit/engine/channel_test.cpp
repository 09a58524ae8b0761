/*
 * Exercises the in-process message path at two levels: raw bytes between the two sides of a
 * Messenger, then the method calls and replies that a MethodChannel carries over it. A handler is
 * registered on the host side, the app side sends, and the answer comes back on a later turn. Each
 * test therefore waits, through spinUntil or run, before it judges a result. Two channels reach
 * each other only when they share a messenger and a name.
 */
#include "support/async_test.h"

#include "method_channel.h"

#include <gtest/gtest.h>

using namespace vostel::engine;
using vostel::test::run;

TEST(Messenger, DeliversCopiesOnALaterTurnNeverReentrantly) {
    Messenger m;
    QByteArray received;
    m.hostSide()->setMessageHandler("c", [&](const QByteArray& msg, MessengerReply reply) {
        received = msg;
        reply(QByteArray("pong"));
    });
    QByteArray sent("ping");
    std::optional<QByteArray> reply;
    bool replied = false;
    m.appSide()->send("c", sent, [&](std::optional<QByteArray> r) {
        reply = r;
        replied = true;
    });
    // Delivery has not happened yet, so this shows that send took a copy: the handler must still
    // see "ping", not "Xing".
    sent[0] = 'X'; // the sender's buffer changes after the send
    EXPECT_TRUE(received.isEmpty()) << "delivered inside send()";
    ASSERT_TRUE(vostel::test::spinUntil([&] { return replied; }));
    EXPECT_EQ(received, QByteArray("ping"));
    EXPECT_EQ(reply, QByteArray("pong"));
}

TEST(Messenger, NoHandlerAnswersNoHandlerAndKeepsOrder) {
    Messenger m;
    std::vector<int> order;
    m.hostSide()->setMessageHandler("c", [&](const QByteArray& msg, MessengerReply reply) {
        order.push_back(msg.toInt());
        reply(QByteArray());
    });
    for (int i = 0; i < 5; ++i)
        m.appSide()->send("c", QByteArray::number(i));
    bool none = false;
    // Sent last, so its answer also marks the point by which the five earlier messages must have
    // been delivered. The missing optional means that no handler was found; an empty QByteArray,
    // as the handler of "c" replies, still counts as a value.
    m.appSide()->send("other", "x", [&](std::optional<QByteArray> r) { none = !r.has_value(); });
    ASSERT_TRUE(vostel::test::spinUntil([&] { return none; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MethodChannel, RepliesArriveDecoded) {
    Messenger m;
    MethodChannel host(m.hostSide(), "vostel.mail/windows");
    MethodChannel app(m.appSide(), "vostel.mail/windows");
    host.setMethodCallHandler([](const MethodCall& call, std::function<void(MethodReply)> reply) {
        if (call.method == "echo")
            reply(MethodReply::success(call.argument));
        else if (call.method == "fail")
            reply(MethodReply::failure("storage_unavailable", "Secure storage unavailable"));
        else
            reply(MethodReply::notImplemented());
    });
    auto echo = run(app.invokeMethod("echo", EncodableValue("hi")));
    EXPECT_EQ(echo.kind, ChannelResult::Kind::Success);
    EXPECT_EQ(echo.value, EncodableValue("hi"));
    auto fail = run(app.invokeMethod("fail"));
    EXPECT_EQ(fail.kind, ChannelResult::Kind::Error);
    EXPECT_EQ(fail.error.message, "Secure storage unavailable");
    EXPECT_EQ(run(app.invokeMethod("unknown")).kind, ChannelResult::Kind::NotImplemented);

    // Nobody listens under this name, which gives NoHandler. NotImplemented above is different: a
    // handler ran and declined the method.
    MethodChannel nobody(m.appSide(), "nobody");
    EXPECT_EQ(run(nobody.invokeMethod("x")).kind, ChannelResult::Kind::NoHandler);
}

TEST(MethodChannel, AHandlerThatAnswersTwiceIsHeardOnce) {
    Messenger m;
    MethodChannel host(m.hostSide(), "c");
    MethodChannel app(m.appSide(), "c");
    host.setMethodCallHandler([](const MethodCall&, std::function<void(MethodReply)> reply) {
        reply(MethodReply::success(EncodableValue(std::int32_t(1))));
        // This second answer must be dropped, so the caller still reads 1.
        reply(MethodReply::success(EncodableValue(std::int32_t(2))));
    });
    auto r = run(app.invokeMethod("x"));
    EXPECT_EQ(r.value, EncodableValue(std::int32_t(1)));
}

TEST(MethodChannel, MalformedReplyBytesAreReportedAsSuch) {
    Messenger m;
    // A raw handler replaces the host's MethodChannel to put a bad envelope byte on the wire: 5 is
    // neither 0 nor 1.
    m.hostSide()->setMessageHandler(
        "c", [](const QByteArray&, MessengerReply reply) { reply(QByteArray("\x05", 1)); });
    MethodChannel app(m.appSide(), "c");
    EXPECT_EQ(run(app.invokeMethod("x")).kind, ChannelResult::Kind::Malformed);
}
