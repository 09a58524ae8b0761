// fuzz-links: vostel_mime
// Stored drafts read back into the composer: whatever a Drafts folder holds, reading never crashes,
// the text has "\n" line ends, and every attachment name is safe to show and save.
#include "app/net/mime/draft_reading.h"
#include "app/net/mime/safe_file_name.h" // maxFileNameLength

#include <cstdlib>

using namespace vostel::mime;

namespace {
void require(bool ok) {
    if (!ok)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray raw(reinterpret_cast<const char*>(data), qsizetype(size));
    const DraftContent draft = readDraft(raw);
    require(!draft.body.contains(u'\r'));
    for (const auto& a : draft.attachments) {
        require(!a.name().isEmpty() && a.name().size() <= maxFileNameLength);
        require(!a.name().contains(u'/') && !a.name().contains(u'\\'));
    }
    for (const QString& id : draft.references)
        require(id.startsWith(u'<') && id.endsWith(u'>'));
    return 0;
}
