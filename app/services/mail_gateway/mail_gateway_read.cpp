// Reading messages and downloading attachments.
//
// NOT BUILT YET: placeholders until the reading operations are written; each fails with the
// gateway's connection text and sends nothing. Replace this file's bodies, keeping the names.
#include "provider_mail_gateway.h"

namespace vostel::services {

QCoro::Task<model::MessageBody> ProviderMailGateway::read(model::MailAccount, model::MessageKey) {
    throw model::MailFailure(connectionFailureText);
    co_return model::MessageBody();
}

QCoro::Task<QByteArray> ProviderMailGateway::download(model::MailAccount, model::RemoteAttachment) {
    throw model::MailFailure(connectionFailureText);
    co_return QByteArray();
}

} // namespace vostel::services
