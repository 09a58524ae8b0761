// Which screen modules the home screen opens.
#include "app/main/app_main.h"

#include "app/ui/mail_home/mail_home.h"

namespace vostel::app {

ui::MailHomeSurfaces screenSurfaces() {
    ui::MailHomeSurfaces surfaces;
    return surfaces;
}

} // namespace vostel::app
