/*
 * Checks how the raw bytes of a mail part become text: the transfer encoding is undone first, then
 * the charset is applied, with line breaks and control characters normalised in the result. The
 * early tests take these steps one at a time, with tables of input and expected output; the
 * parameter and content type tests cover the header values that supply a charset or file name. The
 * last tests run whole parts through decodePartText and decodePartBytes, including HTML that names
 * its charset in the body. The tests share no state.
 */
#include "app/net/mime/charset_decoding.h"
#include "app/net/mime/mime_decode.h"
#include "app/net/mime/rfc2231.h"

#include <gtest/gtest.h>

using namespace vostel::mime;

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must sit in the
// namespace of the Qt types. The macro opens that namespace when Qt is built with one and expands
// to nothing otherwise.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QByteArray& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

TEST(TransferEncoding, Base64SkipsWhatIsNotInTheAlphabet) {
    // Padding ends a piece and drops its spare bits: "QQ" holds 12 bits, giving "A" and four bits
    // that must not run into "QUI", which then gives "AB". Without padding, the seven letters of
    // "SGVsbG8" hold 42 bits: five bytes, with two bits left over and dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
        {"SGVs\r\nbG8s\r\nIHdv\r\ncmxk\r\nIQ==\r\n", "Hello, world!"},
        {"  SGVsbG8 \t", "Hello"}, // no padding
        {"QQ==QUI=", "AAB"},       // two encoded pieces glued together
        {"Q*Q=!=", "A"},           // junk and repeated padding
        {"", ""},
        {"====", ""},
        {"Q", ""}, // six bits make no byte
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(decodeTransferEncoding(in, "base64"), QByteArray(out)) << in;
    // The length is passed because the expected data starts with a zero byte, where a C string
    // would end. The upper-case name shows that the encoding is matched without regard to case.
    EXPECT_EQ(decodeTransferEncoding("AAEC/w==", "BASE64"), QByteArray("\x00\x01\x02\xff", 4));
}

TEST(TransferEncoding, QuotedPrintableFollowsRfc2045) {
    // White space before a line break or the end of the input is dropped, while the break keeps
    // its own form, CRLF or LF. An "=" that starts neither a soft break nor two hex digits is left
    // in the text, so "=XY" and a final "=4" survive; a lone "=" at the very end counts as a soft
    // break.
    const std::pair<const char*, const char*> cases[] = {
        {"caf=E9", "caf\xE9"},
        {"caf=e9", "caf\xE9"}, // lower-case hex, as some senders write it
        {"soft=\r\nbreak", "softbreak"},
        {"soft=\nbreak", "softbreak"},
        {"soft= \t\r\nbreak", "softbreak"}, // padding after the soft break's "="
        {"trailing   \r\nnext", "trailing\r\nnext"},
        {"trailing\t\nnext", "trailing\nnext"},
        {"inner  space", "inner  space"},
        {"end=", "end"},
        {"a=3Db", "a=b"},
        {"stray = sign", "stray = sign"},
        {"bad=XYhex", "bad=XYhex"},
        {"half=4", "half=4"},
        {"=\r\n", ""},
        {"last line  ", "last line"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(decodeTransferEncoding(in, "quoted-printable"), QByteArray(out)) << in;
}

TEST(TransferEncoding, IdentityForOtherEncodings) {
    // The sample holds a quoted-printable escape, a space before a line break and a base64 group,
    // so running either decoder by mistake would change it.
    for (const char* e : {"7bit", "8bit", "binary", "", "x-unknown", " 7BIT "})
        EXPECT_EQ(decodeTransferEncoding("a=E9 \r\nQQ==", e), QByteArray("a=E9 \r\nQQ==")) << e;
}

TEST(Charset, DecodesByNameWithADefinedFallback) {
    // For a missing, unknown or us-ascii name, the bytes are read as UTF-8 if they are valid and
    // as a single-byte Western charset if not: C3 A9 gives one letter, and so does a lone E9. A
    // declared utf-8 gets no such second try, and its broken bytes become U+FFFD. The byte order
    // mark literal is split because the "b" of "bom" would otherwise extend the hex escape.
    const struct {
        QByteArray bytes;
        const char* charset;
        QString text;
    } cases[] = {
        {"caf\xC3\xA9", "utf-8", u"caf\u00E9"_qs},
        {"caf\xC3\xA9", "UTF8", u"caf\u00E9"_qs},
        {"caf\xC3\xA9", "\"utf-8\"", u"caf\u00E9"_qs},
        {"caf\xE9", "iso-8859-1", u"caf\u00E9"_qs},
        {"\x93quoted\x94", "ISO-8859-1", u"\u201Cquoted\u201D"_qs}, // read as Windows-1252
        {"\xA4", "iso-8859-15", u"\u20AC"_qs},
        {"\xB9", "iso-8859-2", u"\u0161"_qs},
        {"\xC1\xC2", "koi8-r", u"\u0430\u0431"_qs},
        {"\x82\xA0", "shift_jis", u"\u3042"_qs},
        {"\xD6\xD0", "gb2312", u"\u4E2D"_qs},
        {"plain", "us-ascii", "plain"},
        {"caf\xC3\xA9", "us-ascii", u"caf\u00E9"_qs}, // mislabelled UTF-8
        {"caf\xE9", "us-ascii", u"caf\u00E9"_qs},     // mislabelled Latin-1
        {"caf\xC3\xA9", "", u"caf\u00E9"_qs},
        {"caf\xE9", "", u"caf\u00E9"_qs},
        {"caf\xC3\xA9", "x-no-such-charset", u"caf\u00E9"_qs},
        {"caf\xE9", "x-no-such-charset", u"caf\u00E9"_qs},
        {"bad\xFFutf8", "utf-8", u"bad\uFFFDutf8"_qs},
        {"cut\xC3", "utf-8", u"cut\uFFFD"_qs}, // a sequence cut off at the end
        {"\xEF\xBB\xBF"
         "bom",
         "utf-8", "bom"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeCharset(c.bytes, c.charset), c.text)
            << c.charset << " " << c.bytes.toHex().toStdString();
}

TEST(MimeParameters, ReadsHeaderParameters) {
    // Names are lowered, quoted values lose their backslashes, and a quote left open runs to the
    // end. An entry without "=", such as "flag", is dropped, whereas an empty quoted value is
    // kept.
    const MimeParameters p = parseMimeParameters(
        R"( filename="a \"quoted\" name.txt"; SIZE=1234;flag; name=plain ; empty=""; x="unterminated)");
    const MimeParameters expected = {{"filename", R"(a "quoted" name.txt)"},
                                     {"size", "1234"},
                                     {"name", "plain"},
                                     {"empty", ""},
                                     {"x", "unterminated"}};
    EXPECT_EQ(p, expected);
    EXPECT_TRUE(parseMimeParameters("").isEmpty());
    EXPECT_TRUE(parseMimeParameters(";;  ;").isEmpty());
}

TEST(MimeParameters, DecodesRfc2231AndEncodedWords) {
    // No value means the parameter is absent. Numbered pieces are joined by number, not by
    // position, and the charset given in piece 0 also covers the later starred ones. Percent
    // escapes are decoded even when the charset is empty or the quotes are missing.
    const struct {
        MimeParameters parameters;
        std::optional<QString> filename;
    } cases[] = {
        {{{"filename", "report.pdf"}}, "report.pdf"},
        {{{"filename*", "UTF-8''r%C3%A9sum%C3%A9.pdf"}}, u"r\u00E9sum\u00E9.pdf"_qs},
        {{{"filename*", "iso-8859-1'fr'caf%E9.txt"}}, u"caf\u00E9.txt"_qs},
        {{{"FILENAME*", "utf-8'en'a%20b"}}, "a b"},
        {{{"filename*", "''plain%41"}}, "plainA"},
        {{{"filename*", "no-quotes%20here"}}, "no-quotes here"},
        {{{"filename*0", "long "}, {"filename*1", "name"}, {"filename*2", ".txt"}}, "long name.txt"},
        {{{"filename*1*", "%C3%A9.pdf"}, {"filename*0*", "UTF-8''r%C3%A9sum"}}, u"r\u00E9sum\u00E9.pdf"_qs},
        {{{"filename*0*", "UTF-8''a%20"}, {"filename*1", "b%20c"}},
         "a b%20c"},                                       // unstarred pieces are literal
        {{{"filename*0", "a"}, {"filename*2", "c"}}, "a"}, // stops at the gap
        {{{"filename", "=?UTF-8?B?csOpc3Vtw6kucGRm?="}}, u"r\u00E9sum\u00E9.pdf"_qs},
        {{{"filename", "=?iso-8859-1?Q?caf=E9?= menu.txt"}}, u"caf\u00E9 menu.txt"_qs},
        {{{"filename", "caf\xC3\xA9.txt"}}, u"caf\u00E9.txt"_qs}, // raw UTF-8
        {{{"filename*", "UTF-8''new"}, {"filename", "old"}}, "new"},
        {{{"name", "other"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mimeParameter(c.parameters, "filename"), c.filename);
}

TEST(ContentType, ParsesTypeAndParameters) {
    // The media type is lowered for comparison, but a parameter value keeps its case.
    const ContentType html = parseContentType("Text/HTML; charset=\"ISO-8859-1\"; format=flowed");
    EXPECT_EQ(html.mediaType(), "text/html");
    EXPECT_EQ(mimeParameter(html.parameters, "charset"), "ISO-8859-1");
    // A type without both halves falls back to text/plain, so callers get a usable media type even
    // from an empty header.
    EXPECT_EQ(parseContentType("").mediaType(), "text/plain");
    EXPECT_EQ(parseContentType("garbage").mediaType(), "text/plain");
    EXPECT_EQ(parseContentType("text/").mediaType(), "text/plain");
    EXPECT_EQ(parseContentType(" multipart/alternative ; boundary=\"=_b\"").mediaType(),
              "multipart/alternative");
    EXPECT_EQ(mimeParameter(parseContentType("text/plain; charset*=utf-8''x").parameters, "charset"), "x");
}

TEST(PartDecoding, TextThroughEncodingAndCharset) {
    // The soft break joins "=\r\n und" into " und", and FC and DF become letters once the charset
    // is applied. The remaining CRLF pairs come out as single line feeds.
    MimePart qp{parseContentType("text/plain; charset=iso-8859-1"), "quoted-printable",
                "Gr=FC=DFe aus M=FCnchen=\r\n und K=F6ln\r\nZeile 2\r\n"};
    EXPECT_EQ(decodePartText(qp), u"Gr\u00FC\u00DFe aus M\u00FCnchen und K\u00F6ln\nZeile 2\n"_qs);
    // decodePartBytes stops after the transfer encoding, so the accented letter is still the two
    // bytes C3 A9 there, while decodePartText goes on to the charset.
    MimePart b64{parseContentType("text/html; charset=UTF-8"), "Base64", "PHA+Y2Fmw6k8L3A+\r\n"};
    EXPECT_EQ(decodePartText(b64), u"<p>caf\u00E9</p>"_qs);
    EXPECT_EQ(decodePartBytes(b64), QByteArray("<p>caf\xC3\xA9</p>"));
    MimePart bare{ContentType{}, "", "line\rbreaks\r\nmixed\n"};
    EXPECT_EQ(decodePartText(bare), "line\nbreaks\nmixed\n");
    MimePart binary{parseContentType("application/octet-stream"), "binary", QByteArray("\x00\xFF", 2)};
    EXPECT_EQ(decodePartBytes(binary), QByteArray("\x00\xFF", 2));
}

TEST(PartDecoding, HtmlDeclaresItsOwnCharsetNearTheTop) {
    const QByteArray padding(1000, ' ');
    // An empty expected charset means that no usable declaration was found. Otherwise the result
    // is the lower-case name of the charset to decode with, which can differ from the one written.
    // In the first padded case the tag is 21 bytes long and ends at 1,021, just inside the limit.
    const struct {
        QByteArray html;
        QByteArray charset;
    } cases[] = {
        {"<meta charset=koi8-r><p>x", "koi8-r"},
        {"<!DOCTYPE html><html><head><META CHARSET=\"ISO-8859-2\">", "iso-8859-2"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">", "windows-1251"},
        {"<meta content='text/html;charset=\"koi8-r\"' http-equiv='content-type'>", "koi8-r"},
        {"<meta name=x charset='latin1'/>", "windows-1252"},  // the aliases bodies use
        {"<meta charset=utf-16le>", "utf-8"},                 // bytes cannot be UTF-16
        {"<meta content=\"text/html; charset=koi8-r\">", ""}, // no http-equiv: not a declaration
        {"<!-- <meta charset=koi8-r> --><p>", ""},            // inside a comment
        {"<title><meta charset=koi8-r></title>", "koi8-r"},   // the prescan does not know titles
        {"<meta charset=no-such-charset>", ""},
        {"<meta charset=\"\">", ""},
        {"<metax charset=koi8-r>", ""},
        {padding + "<meta charset=koi8-r>", "koi8-r"},       // within the first 1,024 bytes
        {padding + "<meta             charset=koi8-r>", ""}, // running past them
        {padding + padding + "<meta charset=koi8-r>", ""},
        {"<p>no declaration</p>", ""},
        {"<meta charset=", ""},
        {"", ""},
    };
    // Only the last 60 bytes are printed, since the padded cases would fill the log with spaces.
    for (const auto& c : cases)
        EXPECT_EQ(htmlDeclaredCharset(c.html), c.charset) << c.html.right(60).toStdString();

    // "Привет" in KOI8-R.
    const QByteArray koi8 = "<meta charset=koi8-r><p>\xF0\xD2\xC9\xD7\xC5\xD4</p>";
    // With no charset in the header, the one in the document decides. The markup itself comes back
    // unchanged. Further down, right(13) keeps "<p>", six letters and "</p>" (3 + 6 + 4), enough
    // to tell the two readings of the same bytes apart.
    EXPECT_EQ(decodePartText({parseContentType("text/html"), "", koi8}),
              u"<meta charset=koi8-r><p>\u041F\u0440\u0438\u0432\u0435\u0442</p>"_qs);
    // The header's charset wins over the document's.
    EXPECT_EQ(decodePartText({parseContentType("text/html; charset=windows-1252"), "", koi8}).right(13),
              u"<p>\u00F0\u00D2\u00C9\u00D7\u00C5\u00D4</p>"_qs);
    // Plain text is never sniffed.
    EXPECT_EQ(decodePartText({parseContentType("text/plain"), "", koi8}).right(13),
              u"<p>\u00F0\u00D2\u00C9\u00D7\u00C5\u00D4</p>"_qs);
}

// The check has to work on decoded characters, not on bytes: byte 0x93 is a printable quotation
// mark in Windows-1252, but the character U+0093 is a control and is replaced.
TEST(PartDecoding, C1ControlsNeverReachTheText) {
    // U+0093 written as UTF-8, and 0x81, which Windows-1252 leaves undefined.
    EXPECT_EQ(decodePartText({parseContentType("text/plain; charset=utf-8"), "", "a\xC2\x93z"}),
              u"a\uFFFDz"_qs);
    EXPECT_EQ(decodePartText({parseContentType("text/plain; charset=windows-1252"), "", "a\x81\x93z"}),
              u"a\uFFFD\u201Cz"_qs);
}
