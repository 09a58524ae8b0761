/*
 * Checks the binary codec in two directions: values, method calls and reply envelopes are encoded
 * and decoded back, then the decoder is fed bytes that it must refuse. Refusal shows as an empty
 * result, not as an exception. One nested value from sample() serves both the round-trip and the
 * truncation tests, so what is known to decode whole is also known to fail when cut.
 */
#include "standard_codec.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vostel::engine;

namespace {
// Builds one list with null, both booleans, both integer widths, a double, a non-ASCII string, raw
// bytes and a map. The 300-character string is longer than a one-byte length can express, so the
// truncation tests also cut through a longer length field.
EncodableValue sample() {
    EncodableMap inner{{EncodableValue("key"), EncodableValue("accounts.v1")},
                       {EncodableValue("value"), EncodableValue(std::string(300, 'x'))}};
    EncodableList list{EncodableValue(),
                       EncodableValue(true),
                       EncodableValue(false),
                       EncodableValue(std::int32_t(-7)),
                       EncodableValue(std::int64_t(1) << 40),
                       EncodableValue(3.25),
                       EncodableValue("\xc3\xa9t\xc3\xa9"),
                       EncodableValue(ByteList{0, 1, 255}),
                       EncodableValue(std::move(inner))};
    return EncodableValue(std::move(list));
}
} // namespace

TEST(StandardCodec, RoundTripsEveryValueKind) {
    // The sizes exercise the length field: 300 does not fit in one byte, and 70000 does not fit in
    // two, whose limit is 65535. The integer cases sit at the extremes of their types.
    for (const EncodableValue& v :
         {EncodableValue(), EncodableValue(true),
          EncodableValue(std::int32_t(std::numeric_limits<int>::min())),
          EncodableValue(std::numeric_limits<std::int64_t>::max()), EncodableValue(-0.5), EncodableValue(""),
          EncodableValue(std::string(70000, 'a')), EncodableValue(ByteList(300, 9)), sample()}) {
        auto bytes = StandardCodec::encodeValue(v);
        auto back = StandardCodec::decodeValue(bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, v);
    }
}

TEST(StandardCodec, IntegerWidthsStayDistinct) {
    // The number is 5 all three times, so the decoder can only pick the right type from what the
    // encoder recorded. A 64-bit 5 must not shrink to 32 bits just because it would fit.
    auto a = StandardCodec::decodeValue(StandardCodec::encodeValue(EncodableValue(std::int32_t(5))));
    auto b = StandardCodec::decodeValue(StandardCodec::encodeValue(EncodableValue(std::int64_t(5))));
    auto c = StandardCodec::decodeValue(StandardCodec::encodeValue(EncodableValue(5.0)));
    EXPECT_TRUE(a->is<std::int32_t>());
    EXPECT_TRUE(b->is<std::int64_t>());
    EXPECT_TRUE(c->is<double>());
}

TEST(StandardCodec, MethodCallsAndEnvelopesRoundTrip) {
    EncodableMap arg{{EncodableValue("key"), EncodableValue("a.b")}};
    auto call =
        StandardCodec::decodeMethodCall(StandardCodec::encodeMethodCall({"readSecret", EncodableValue(arg)}));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->method, "readSecret");
    EXPECT_EQ(*call->argument.find("key"), EncodableValue("a.b"));

    auto ok =
        StandardCodec::decodeReply(StandardCodec::encodeReply(MethodReply::success(EncodableValue("v"))));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->kind, MethodReply::Kind::Success);
    EXPECT_EQ(ok->value, EncodableValue("v"));

    auto err = StandardCodec::decodeReply(StandardCodec::encodeReply(
        MethodReply::failure("storage_unavailable", "Secure storage unavailable")));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, MethodReply::Kind::Error);
    EXPECT_EQ(err->error.code, "storage_unavailable");
    EXPECT_EQ(err->error.message, "Secure storage unavailable");
    // No details were passed to failure(), and they have to decode as null without spoiling the
    // envelope.
    EXPECT_TRUE(err->error.details.isNull());

    auto none = StandardCodec::decodeReply(StandardCodec::encodeReply(MethodReply::notImplemented()));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, MethodReply::Kind::NotImplemented);
}

TEST(StandardCodec, EveryTruncationIsRejected) {
    auto call = StandardCodec::encodeMethodCall({"writeSecret", sample()});
    // Tries lengths from 0 to size - 1, so the cut falls at each byte position in turn. The full
    // size is left out because it is the one length that must decode.
    for (std::size_t n = 0; n < call.size(); ++n) {
        std::span<const std::uint8_t> cut(call.data(), n);
        EXPECT_FALSE(StandardCodec::decodeMethodCall(cut)) << "length " << n;
    }
    auto reply = StandardCodec::encodeReply(MethodReply::success(sample()));
    // Starts at 1, unlike the loop above: the shortest piece tried holds just the envelope byte,
    // and an empty reply is not judged here.
    for (std::size_t n = 1; n < reply.size(); ++n)
        EXPECT_FALSE(StandardCodec::decodeReply(std::span<const std::uint8_t>(reply.data(), n)))
            << "length " << n;
}

TEST(StandardCodec, MalformedInputIsRejected) {
    // Claimed sizes must be checked against the bytes that are left. In the string case 255
    // announces a four-byte length, read low byte first as 0x7fffffff, with no content behind it.
    const std::vector<Bytes> cases = {
        {99},                             // unknown type
        {7, 255, 0xff, 0xff, 0xff, 0x7f}, // string claims 2 GB
        {12, 200},                        // list claims more elements than bytes
        {13, 3, 0},                       // map claims 3 pairs
        {0, 0},                           // trailing byte after a value
        {6, 0, 0},                        // truncated double
    };
    for (const auto& c : cases)
        EXPECT_FALSE(StandardCodec::decodeValue(c));
    // Reply envelopes other than 0 and 1, and an error whose code is not a string.
    EXPECT_FALSE(StandardCodec::decodeReply(Bytes{2, 0}));
    EXPECT_FALSE(StandardCodec::decodeReply(Bytes{1, 3, 1, 0, 0, 0, 0, 0}));
    // A method name must be a string.
    EXPECT_FALSE(StandardCodec::decodeMethodCall(Bytes{3, 1, 0, 0, 0, 0}));
}

TEST(StandardCodec, DeepNestingIsRefusedNotRecursedForever) {
    // The pairs 12, 1 make 50000 nested lists out of 100000 bytes. The decoder has to give up at
    // its depth limit, before recursion exhausts the stack.
    Bytes deep(100000, 12);
    for (std::size_t i = 1; i < deep.size(); i += 2)
        deep[i] = 1; // list of one element, nested
    EXPECT_FALSE(StandardCodec::decodeValue(deep));
    // Wraps null in exactly maxDepth lists, the deepest nesting this test requires to decode, so a
    // limit that is off by one on the strict side fails here.
    EncodableValue ok;
    for (int i = 0; i < StandardCodec::maxDepth; ++i)
        ok = EncodableValue(EncodableList{ok});
    EXPECT_TRUE(StandardCodec::decodeValue(StandardCodec::encodeValue(ok)));
}
