// fuzz-links: vostel_mailto_intent
// Mail links come from whatever program handed them to us: parsing must never crash, and whatever
// it accepts must already satisfy every rule the composer relies on.
#include "app/services/mailto_intent/mailto_intent.h"

#include <cstdlib>

using vostel::services::MailtoIntent;
namespace model = vostel::model;

namespace {
void require(bool ok) {
    if (!ok)
        std::abort();
}

void checkRecipients(const QString& field) {
    if (field.isEmpty())
        return;
    const QStringList pieces = field.split(QStringLiteral(", "));
    require(pieces.size() <= MailtoIntent::maxRecipientsPerField);
    for (const QString& p : pieces)
        require(model::validEmail(p));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString link = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto intent = MailtoIntent::parse(link);
    if (!intent)
        return 0;
    require(link.size() <= MailtoIntent::maxLinkLength && !model::hasControls(link));
    checkRecipients(intent->to());
    checkRecipients(intent->cc());
    checkRecipients(intent->bcc());
    require(intent->subject().size() <= MailtoIntent::maxSubjectLength &&
            !model::hasControls(intent->subject()));
    require(!intent->body().contains(QChar(u'\0')));
    const auto draft = intent->draftFor(QStringLiteral("0123456789abcdef0123456789abcdef"));
    require(draft.to == intent->to() && draft.body == intent->body() && draft.attachments.isEmpty());
    return 0;
}
