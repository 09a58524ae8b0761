/*
 * Defines the logging category accessors through one macro, so that they differ only in function
 * name and category string.
 */
#include "logging.h"

namespace vostel::log {

// The static is built on the first call, so a category is ready even when another file's static
// initialisation logs to it.
#define VOSTEL_CATEGORY(fn, name)                                                                            \
    const QLoggingCategory& fn() {                                                                           \
        static const QLoggingCategory category(name, QtWarningMsg);                                          \
        return category;                                                                                     \
    }

VOSTEL_CATEGORY(imap, "vostel.imap")
VOSTEL_CATEGORY(smtp, "vostel.smtp")
VOSTEL_CATEGORY(https, "vostel.https")
VOSTEL_CATEGORY(mime, "vostel.mime")
VOSTEL_CATEGORY(gateway, "vostel.gateway")
VOSTEL_CATEGORY(alerts, "vostel.alerts")
VOSTEL_CATEGORY(ui, "vostel.ui")
VOSTEL_CATEGORY(host, "vostel.host")

#undef VOSTEL_CATEGORY

} // namespace vostel::log
