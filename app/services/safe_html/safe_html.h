// Message HTML is never shown as received: it is parsed with the standard fragment rules and
// rebuilt from a small allow-list into a tree of our own, then serialized again. Nothing that
// loads, runs or styles survives; the only way out of a message is an HTTPS link.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace vostel::services {

// The rebuilt fragment (inner HTML of a fresh div) and its plain text.
class SafeMailHtml {
public:
    SafeMailHtml(QString html, QString text) : _html(std::move(html)), _text(std::move(text)) {}

    const QString& html() const { return _html; }
    const QString& text() const { return _text; }

private:
    QString _html;
    QString _text;
};

namespace safe_html {
inline constexpr qsizetype maxInputLength = 1'000'000;
inline constexpr int maxVisitedNodes = 3'000;
inline constexpr int maxDepth = 30;
inline constexpr qsizetype maxAltLength = 100;
inline constexpr qsizetype maxLinkLength = 4'096;

extern const QString tooLongText;
extern const QString tooComplexText;
} // namespace safe_html

// Throws MailFailure with tooLongText or tooComplexText; there is no partial result.
SafeMailHtml sanitizeMailHtml(const QString& html);

// An absolute https address on port 443 with a host and no user-info, at most 4,096 characters and
// free of control characters; none for anything else. The address comes back normalized (default
// port dropped), so writing it with linkText and checking it again gives the same address.
std::optional<QUrl> allowedExternalLink(const QString& text);

// The text form of an address accepted by allowedExternalLink (ASCII, percent-encoded).
QString linkText(const QUrl& url);

// How a link's host is named to the user so that it cannot be mistaken for another: the Unicode
// form only when Qt decodes it (its IDN allow-list) and all of its letters, over every label, are
// of one script (the single-script rule of UTS #39, with the Han-based combinations it allows);
// otherwise, or for anything unusual, the ASCII form ("xn--..."). When the Unicode form is shown
// and differs, the ASCII form follows it in parentheses.
QString shownHost(const QString& host);

} // namespace vostel::services
