// What sits in the workspace's reader slot.
#include "workspace_parts.h"

#include "app/ui/reader_pane/reader_pane.h"

namespace vostel::ui::detail {

Reader makeReader(MailHome& home, QWidget* parent, std::function<void()> onBack) {
    auto* reader = new ReaderPane(home, parent);
    seeThrough(reader); // the content area shows behind it
    QObject::connect(reader, &ReaderPane::backRequested, reader, std::move(onBack));
    return Reader{reader, [reader](bool show) { reader->setShowBack(show); }};
}

} // namespace vostel::ui::detail
