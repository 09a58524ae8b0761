// File names of attachments, whether they arrive in a message or are attached in the composer:
// never a path, never control characters, never empty.
#pragma once

#include <QString>

namespace vostel::mime {

constexpr qsizetype maxFileNameLength = 160;

// The last path segment (after "/" or "\"), without controls (C0, DEL and C1), trimmed, at most 160 UTF-16
// units; "attachment" when nothing usable remains.
QString safeFileName(const QString& name);

} // namespace vostel::mime
