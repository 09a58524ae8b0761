// Subcommands over the mail records, mail links and the stored account list.
#include "devtool.h"

#include "app/model/mail_models.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/mailto_intent/mailto_intent.h"

#include <QDateTime>

namespace vostel::devtool {
namespace {

using model::MessageSummary;

// Turns JSON lines into calls on the mail model and services, and their results back into JSON.
// Each handler reads its fields through the require helpers, which throw on a missing or mistyped
// field, and returns just its own keys, since the driver adds the id. Thread grouping first
// converts each message through summaryOf and parseDate, so one bad message refuses the whole line
// before grouping starts. The handlers keep no state between lines, and the driver reaches them
// through the registrations at the end.
Json validateEmail(const Json& line) {
    const QString text = requireString(line, "text");
    return {{"validEmail", model::validEmail(text)}, {"hasControls", model::hasControls(text)}};
}

Json mailto(const Json& line) {
    const auto intent = services::MailtoIntent::parse(requireString(line, "link"));
    // A link that yields no intent is a normal answer, null, and does not change the exit status.
    if (!intent)
        return {{"intent", nullptr}};
    return {{"intent",
             {{"to", utf8(intent->to())},
              {"cc", utf8(intent->cc())},
              {"bcc", utf8(intent->bcc())},
              {"subject", utf8(intent->subject())},
              {"body", utf8(intent->body())}}}};
}

// An instant must say where it is: a text without "Z" or an offset would be read as local time.
std::optional<QDateTime> parseDate(const Json& message) {
    auto it = message.find("date");
    // A missing date and an explicit null both mean "no date"; neither is an error.
    if (it == message.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw BadLine("\"date\" must be an ISO 8601 text with an offset, or null");
    const QDateTime d =
        QDateTime::fromString(QString::fromStdString(it->get_ref<const std::string&>()), Qt::ISODateWithMs);
    if (!d.isValid() || (d.timeSpec() != Qt::UTC && d.timeSpec() != Qt::OffsetFromUTC))
        throw BadLine("\"date\" must be an ISO 8601 text with an offset, or null");
    // Accepted instants are moved to UTC, so 12:00 with offset +02:00 becomes 10:00 UTC.
    return d.toUTC();
}

MessageSummary summaryOf(const Json& message) {
    if (!message.is_object())
        throw BadLine("each message must be an object");
    MessageSummary::Fields f;
    f.key = model::MessageKey(requireString(message, "accountId"), requireString(message, "folderPath"),
                              requireInteger(message, "uidValidity"), requireInteger(message, "uid"));
    f.date = parseDate(message);
    f.seen = requireBool(message, "seen");
    // Optional means the key may be absent. A null still reaches requireString and is refused,
    // unlike a null date.
    if (message.contains("messageId"))
        f.messageId = requireString(message, "messageId");
    if (message.contains("references"))
        for (const Json& r : requireArray(message, "references")) {
            if (!r.is_string())
                throw BadLine("\"references\" must hold only strings");
            f.references.push_back(QString::fromStdString(r.get_ref<const std::string&>()));
        }
    return MessageSummary(std::move(f));
}

Json threads(const Json& line) {
    QList<MessageSummary> messages;
    for (const Json& m : requireArray(line, "messages"))
        messages.push_back(summaryOf(m));
    Json groups = Json::array();
    Json unread = Json::array();
    for (const auto& t : model::groupThreads(messages)) {
        // Each key pushed below is a nested array of four values in fixed order. The braces would
        // become an object only if each element were itself a two-element array starting with a
        // string.
        Json keys = Json::array();
        for (const auto& m : t.messages())
            keys.push_back({utf8(m.key().accountId()), utf8(m.key().folderPath()), m.key().uidValidity(),
                            m.key().uid()});
        groups.push_back(std::move(keys));
        // Pushed in the same pass as the group, so unread[1] belongs to threads[1].
        unread.push_back(t.unread());
    }
    return {{"threads", std::move(groups)}, {"unread", std::move(unread)}};
}

Json accountJson(const Json& line) {
    // Read outside the try: a missing or non-string field refuses the line, while a MailFailure
    // from decoding becomes an ordinary result with an "error" key.
    const QString text = requireString(line, "json");
    try {
        Json accounts = Json::array();
        for (const auto& a : services::SecureAccountVault::decodeAccounts(text))
            accounts.push_back(a.toJson());
        return {{"accounts", std::move(accounts)}};
    } catch (const model::MailFailure& f) {
        return {{"error", utf8(f.message())}};
    }
}

} // namespace

// Runs during static initialization, so the command is in the table before main looks it up.
DEVTOOL_COMMAND("validate-email", "{\"id\", \"text\"} -> {\"id\", \"validEmail\", \"hasControls\"}",
                validateEmail);
DEVTOOL_COMMAND("mailto", "{\"id\", \"link\"} -> {\"id\", \"intent\": {to, cc, bcc, subject, body} | null}",
                mailto);
DEVTOOL_COMMAND(
    "threads",
    "{\"id\", \"messages\": [{accountId, folderPath, uidValidity, uid, date|null, seen, messageId?, "
    "references?}]} -> {\"id\", \"threads\": [[[accountId, folderPath, uidValidity, uid], ...]], "
    "\"unread\": [...]}",
    threads);
DEVTOOL_COMMAND("account-json",
                "{\"id\", \"json\": \"<stored list>\"} -> {\"id\", \"accounts\"} | {\"id\", \"error\"}",
                accountJson);

} // namespace vostel::devtool
