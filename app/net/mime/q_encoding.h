// RFC 2047 "Q" encoded words for header text we write (GMime would choose B on its own), and the
// folding of unstructured header values.
#pragma once

#include <QByteArray>
#include <QString>

namespace vostel::mime {

// Lines holding encoded words stay within this length (RFC 2047, section 2).
constexpr int maxEncodedLineLength = 76;
// Header lines we fold plain text to when spaces allow it.
constexpr int preferredLineLength = 78;
constexpr int maxLineLength = 998;

// Whether unstructured text cannot travel as it is: non-ASCII or control characters, or a "=?"
// that a reader would take for the start of an encoded word.
bool headerTextNeedsEncoding(const QString& text);

// The text as UTF-8 Q encoded words, each line at most 76 characters counting `firstLineUsed`
// characters already on the first line (for "Subject: " that is 9). Lines are joined with "\n ".
// A character is never split between two words. Empty text gives one empty word.
QByteArray encodeQWords(const QString& text, int firstLineUsed);

// The raw value of a header field named `fieldName` holding `text` as it is, ready to follow its
// colon: a leading space, the text folded before spaces that start a word (so unfolding gives it
// back unchanged), lines joined with "\n", and a final "\n". `longestLine` receives the longest
// line including "Name: " on the first.
QByteArray foldedHeaderValue(const QString& text, QByteArrayView fieldName, int* longestLine = nullptr);

// The raw value of an unstructured header field named `fieldName`, ready to follow its colon:
// a leading space, the text folded before spaces (or as Q encoded words when it needs encoding or
// a line could not be kept under 998 characters), lines joined with "\n ", and a final "\n".
QByteArray unstructuredHeaderValue(const QString& text, QByteArrayView fieldName);

} // namespace vostel::mime
