// fuzz-links: engine_codec
// The channel decoder takes whatever bytes the other side sends: it must never crash or over-read,
// and whatever it accepts must survive encoding and decoding again unchanged.
#include "standard_codec.h"

#include <cstdlib>

using vostel::engine::StandardCodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    if (auto call = StandardCodec::decodeMethodCall(in)) {
        // Compared as canonical bytes: a NaN double never equals itself as a value.
        const auto once = StandardCodec::encodeMethodCall(*call);
        auto again = StandardCodec::decodeMethodCall(once);
        if (!again || StandardCodec::encodeMethodCall(*again) != once)
            std::abort();
    }
    if (auto reply = StandardCodec::decodeReply(in))
        (void)StandardCodec::encodeReply(*reply);
    (void)StandardCodec::decodeValue(in);
    return 0;
}
