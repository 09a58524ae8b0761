/*
 * Checks the reduction of a sender's file name to one plain path segment with a length limit,
 * falling back to "attachment" when nothing usable is left.
 */
#include "app/net/mime/safe_file_name.h"

#include <gtest/gtest.h>

using vostel::mime::safeFileName;

TEST(SafeFileName, KeepsTheLastSegmentWithoutControls) {
    // Both slash styles separate segments. Only "." and ".." are refused as names; "..." is kept.
    // Controls from 0x80 to 0x9F go, but 0xA0, a printing space, stays.
    const std::pair<QString, QString> cases[] = {
        {"report.pdf", "report.pdf"},
        {"C:\\Users\\ann\\report.pdf", "report.pdf"},
        {"/etc/passwd", "passwd"},
        {"dir/sub\\mixed/name.txt", "name.txt"},
        {"/", "attachment"},
        {"folder/", "attachment"},
        {"", "attachment"},
        {"   ", "attachment"},
        {"..", "attachment"},
        {"a/..", "attachment"},
        {".", "attachment"},
        {"  spaced name.txt  ", "spaced name.txt"},
        {QString("bad\r\nname") + QChar(0x7F) + QChar(0) + ".txt", "badname.txt"},
        {QString("c1") + QChar(0x80) + QChar(0x85) + QChar(0x9F) + ".txt", "c1.txt"},
        {QString("kept") + QChar(0xA0) + "nbsp.txt", QString("kept") + QChar(0xA0) + "nbsp.txt"},
        {"r\u00E9sum\u00E9.pdf", "r\u00E9sum\u00E9.pdf"},
        {"...", "..."},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(safeFileName(in), out) << in.toStdString();
}

TEST(SafeFileName, CutsTo160UnitsWithoutSplittingACharacter) {
    EXPECT_EQ(safeFileName(QString(300, 'a')), QString(160, 'a'));
    EXPECT_EQ(safeFileName(QString(160, 'b')), QString(160, 'b'));
    // 159 letters, then an emoji (two UTF-16 units) straddling the limit.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x93\x8E");
    // The emoji would end at unit 161, so it is dropped whole instead of leaving half a surrogate
    // pair; after 158 letters it ends exactly at 160 and stays.
    const QString cut = safeFileName(QString(159, 'c') + emoji + "tail");
    EXPECT_EQ(cut, QString(159, 'c'));
    EXPECT_EQ(safeFileName(QString(158, 'c') + emoji + "tail"), QString(158, 'c') + emoji);
}
