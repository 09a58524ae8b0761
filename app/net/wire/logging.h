// The application's logging categories, one per layer. All are quiet by default (warnings and
// above only); turn one on with QT_LOGGING_RULES, for example "vostel.imap.debug=true".
#pragma once

#include <QLoggingCategory>

namespace vostel::log {

const QLoggingCategory& imap();
const QLoggingCategory& smtp();
const QLoggingCategory& https();
const QLoggingCategory& mime();
const QLoggingCategory& gateway(); // mail gateway, admission, vault
const QLoggingCategory& alerts();  // background checks and desktop notices
const QLoggingCategory& ui();
const QLoggingCategory& host();

} // namespace vostel::log
