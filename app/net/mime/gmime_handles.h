// Owning handles for GMime objects and the library's one-time start, shared by the builder and the
// draft reader.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace vostel::mime::detail {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

inline void ensureGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

} // namespace vostel::mime::detail
