// fuzz-links: vostel_imap vostel_mime
// The response parser reads whatever a server sends, split wherever the network splits it: it must
// never crash, hang or grow without bound, whatever it returns must read the same however the
// bytes were split, and the typed readers and header decoding must cope with any parsed value.
#include "app/net/imap/imap_data.h"
#include "app/net/imap/imap_error.h"
#include "app/net/imap/imap_parser.h"
#include "app/net/imap/imap_utf7.h"
#include "app/net/mime/header_decoding.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace vostel;

namespace {

// Small caps so that the fuzzer reaches them.
imap::ParserLimits limits() {
    imap::ParserLimits l;
    l.maxLiteral = 64 * 1024;
    l.maxResponse = 256 * 1024;
    l.maxDepth = 32;
    return l;
}

void readTyped(const imap::Response& r) {
    try {
        if (r.data.size() >= 2 && r.data[1].isAtom("FETCH")) {
            const imap::FetchedMessage m = imap::readFetch(r);
            if (m.envelope) {
                (void)mime::decodeHeaderText(m.envelope->subject);
                (void)mime::parseHeaderDate(m.envelope->date);
                for (const auto& a : m.envelope->from)
                    (void)mime::decodeHeaderText(a.name);
            }
            if (m.body)
                (void)m.body->hasAttachment();
            for (const auto& s : m.sections)
                if (s.data) {
                    const auto fields = mime::parseHeaderFields(*s.data);
                    for (const auto& f : fields)
                        (void)mime::parseAddressList(f.value);
                }
        } else if (!r.data.empty() && r.data[0].isAtom("LIST")) {
            const imap::ListedMailbox m = imap::readListEntry(r);
            if (auto decoded = imap::decodeMailboxName(m.encodedPath))
                if (imap::encodeMailboxName(*decoded) != m.encodedPath)
                    std::abort(); // a name that decodes must encode back to the same bytes
        } else if (!r.data.empty() && r.data[0].isAtom("SEARCH")) {
            (void)imap::readSearch(r);
        }
    } catch (const imap::ImapError&) {
    }
}

// Every response the parser gives for the input fed in the given pieces; stops at the first error.
std::vector<imap::Response> parse(const std::uint8_t* data, std::size_t size, std::size_t step,
                                  bool& failed) {
    imap::ResponseParser p(limits());
    std::vector<imap::Response> out;
    failed = false;
    try {
        for (std::size_t at = 0; at < size; at += step) {
            const std::size_t n = std::min(step, size - at);
            p.feed(QByteArrayView(reinterpret_cast<const char*>(data) + at, static_cast<qsizetype>(n)));
            while (auto r = p.next())
                out.push_back(std::move(*r));
        }
    } catch (const imap::ImapError&) {
        failed = true;
    }
    return out;
}

bool same(const imap::Value& a, const imap::Value& b) {
    if (a.kind != b.kind || a.text != b.text || a.literal != b.literal || a.list.size() != b.list.size())
        return false;
    for (std::size_t i = 0; i < a.list.size(); ++i)
        if (!same(a.list[i], b.list[i]))
            return false;
    return true;
}

bool same(const std::vector<imap::Value>& a, const std::vector<imap::Value>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i]))
            return false;
    return true;
}

bool same(const imap::Response& a, const imap::Response& b) {
    return a.type == b.type && a.tag == b.tag && a.status == b.status && a.code == b.code &&
           a.text == b.text && same(a.codeData, b.codeData) && same(a.data, b.data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks how the rest arrives.
    const std::size_t step = 1 + data[0] % 17;
    ++data;
    --size;

    bool wholeFailed = false;
    const auto whole = parse(data, size, size == 0 ? 1 : size, wholeFailed);
    bool splitFailed = false;
    const auto split = parse(data, size, step, splitFailed);
    // However the bytes were split, the same responses come out and the same fault ends them.
    if (wholeFailed != splitFailed || whole.size() != split.size())
        std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (!same(whole[i], split[i]))
            std::abort();
    for (const auto& r : whole)
        readTyped(r);
    return 0;
}
