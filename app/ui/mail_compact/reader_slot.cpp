// The reader the compact layout embeds: the shared reader pane, with its back button in narrow mode.
#include "mail_compact.h"

#include "app/ui/reader_pane/reader_pane.h"

namespace vostel::ui {

CompactReader makeCompactReader(MailHome& home, QWidget* parent, std::function<void()> onBack) {
    auto* pane = new ReaderPane(home, parent);
    QObject::connect(pane, &ReaderPane::backRequested, pane, [onBack]() { onBack(); });
    return {pane, [pane](bool show) { pane->setShowBack(show); }};
}

} // namespace vostel::ui
