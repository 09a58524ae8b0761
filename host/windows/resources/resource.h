// Resource identifiers of vostel_mail.exe.
#pragma once

#define IDI_APP_ICON 101
