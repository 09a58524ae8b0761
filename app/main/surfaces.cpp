// Which screen modules the home screen opens.
#include "app/main/app_main.h"

#include "app/ui/compose_page/compose_page.h"
#include "app/ui/desktop_mail_workspace/desktop_mail_workspace.h"
#include "app/ui/mail_compact/mail_compact.h"
#include "app/ui/mail_home/mail_home.h"

#include <stdexcept>

namespace vostel::app {

ui::MailHomeSurfaces screenSurfaces() {
    ui::MailHomeSurfaces surfaces;
    surfaces.compact = [](ui::MailHome& home) -> QWidget* { return new ui::CompactMailLayout(home); };
    surfaces.workspace = [](ui::MailHome& home) -> QWidget* { return new ui::DesktopMailWorkspace(home); };
    // The home screen opens the composer over itself, so the context leads to its controller.
    surfaces.composer = [](QWidget* context, std::shared_ptr<model::ComposeDraft> draft) {
        ui::MailHome* home = nullptr;
        for (QWidget* w = context; w && !home; w = w->parentWidget())
            home = qobject_cast<ui::MailHome*>(w);
        if (!home)
            throw std::logic_error("the composer opens only over the home screen");
        return ui::showComposePage(context, home->controller(), std::move(draft));
    };
    return surfaces;
}

} // namespace vostel::app
