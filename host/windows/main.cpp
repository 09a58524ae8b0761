// vostel_mail on Windows.
#include "process_start.h"

#include <windows.h>

// The parameters go unused: commandLineArguments asks the system for the command line itself.
int APIENTRY wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return vostel::host::win::runHost();
}
