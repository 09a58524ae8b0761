// fuzz-links: vostel_imap vostel_mime
// A server's BODYSTRUCTURE straight into the structure reader (the whole-response target reaches it
// only behind a well-formed FETCH): never a crash, and what it reads is a tree whose section
// numbers follow from its shape.
#include "app/net/imap/imap_data.h"
#include "app/net/imap/imap_error.h"
#include "app/net/imap/imap_parser.h"

#include <cstdlib>

using namespace vostel;

namespace {
void require(bool ok) {
    if (!ok)
        std::abort();
}

// `numbered`: outside an attached message, where a child's section is its parent's plus its place.
void check(const imap::BodyPart& part, int depth, bool numbered) {
    require(depth < 64);
    require(part.type == part.type.toLower() && part.subtype == part.subtype.toLower());
    for (std::size_t i = 0; i < part.children.size(); ++i) {
        const QString expected =
            (part.section.isEmpty() ? QString() : part.section + u'.') + QString::number(i + 1);
        require(!numbered || part.children[i].section == expected);
        check(part.children[i], depth + 1, numbered);
    }
    if (part.messageBody)
        check(*part.messageBody, depth + 1, false);
    (void)part.hasAttachment();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    imap::ParserLimits limits;
    limits.maxLiteral = 64 * 1024;
    limits.maxResponse = 256 * 1024;
    limits.maxDepth = 32;
    imap::ResponseParser parser(limits);
    try {
        parser.feed("* 1 FETCH (BODYSTRUCTURE ");
        parser.feed(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
        parser.feed(")\r\n");
        while (auto r = parser.next()) {
            if (r->data.size() < 3 || r->data[2].list.size() < 2)
                continue;
            check(imap::readBodyStructure(r->data[2].list[1]), 0, true);
        }
    } catch (const imap::ImapError&) {
    }
    return 0;
}
