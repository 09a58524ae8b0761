// The application library's one exported entry: the engine calls it with the arguments, the
// application's end of the messenger and the view to fill.
#include "app/main/app_main.h"
#include "engine/app_entry_abi.h"

extern "C" __attribute__((visibility("default"))) int vostel_app_main(const VostelAppContext* context) {
    if (!context || context->abiVersion != vostelAppAbiVersion || !context->messenger || !context->view)
        return 1;
    QStringList arguments;
    for (int i = 0; i < context->argc; ++i)
        arguments << QString::fromUtf8(context->argv[i]);
    vostel::app::startApplication(arguments, context->messenger, context->view);
    return 0;
}
