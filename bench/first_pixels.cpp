// What an X server shows of a program's first window, read back from its pixels: starts PROGRAM,
// finds its window by title, and from the moment the server reports it viewable reads the window's
// pixels in a tight loop for SETTLE ms. Prints one line:
//   mapped MS first MS content MS blank N frames N uss KB pss KB rss KB
// mapped: the window became viewable; first: the first frame read that is not one flat colour;
// content: the first frame that matches the last frame read (fewer than 1 % of sampled pixels
// differ: a blinking caret is not a change of content); blank: frames read while the window was
// one flat colour; uss/pss/rss: the program's memory at the end (/proc/PID/smaps_rollup). Times are
// milliseconds from just before the program's exec. The program is ended afterwards.
// Usage: first_pixels TITLE SETTLE_MS PROGRAM [ARGS...]   (DISPLAY names the server)
#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name) {
    auto cookie = xcb_get_property(c, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply)
        return {};
    std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                      size_t(xcb_get_property_value_length(reply)));
    free(reply);
    return value;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
}

// A viewable top-level window titled `title` (no window manager: children of the root).
std::optional<xcb_window_t> findWindow(xcb_connection_t* c, xcb_window_t root, xcb_atom_t netName,
                                       const std::string& title) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree)
        return std::nullopt;
    std::optional<xcb_window_t> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        const xcb_window_t w = children[i];
        if (property(c, w, netName) != title && property(c, w, XCB_ATOM_WM_NAME) != title)
            continue;
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE)
            found = w;
        free(attrs);
    }
    free(tree);
    return found;
}

int sampledWidth = 0;

// Every fourth pixel of every fourth line.
std::vector<uint32_t> sample(xcb_connection_t* c, xcb_window_t w) {
    xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (!geo)
        return {};
    const uint16_t width = geo->width, height = geo->height;
    free(geo);
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u), nullptr);
    if (!image)
        return {};
    std::vector<uint32_t> pixels;
    const int length = xcb_get_image_data_length(image);
    sampledWidth = (width + 3) / 4;
    if (length >= int(width) * height * 4) {
        const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
        for (int y = 0; y < height; y += 4)
            for (int x = 0; x < width; x += 4)
                pixels.push_back(data[size_t(y) * width + size_t(x)] & 0xFFFFFFu);
    }
    free(image);
    return pixels;
}

bool flat(const std::vector<uint32_t>& p) {
    for (uint32_t v : p)
        if (v != p.front())
            return false;
    return true;
}

bool matches(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size() || a.empty())
        return false;
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differ += a[i] != b[i];
    return differ * 100 < a.size();
}

long smapsKb(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0, total = 0;
    std::string unit;
    while (in >> key) {
        if (key.back() == ':' && in >> value >> unit && key == std::string(field) + ":")
            total += value;
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: first_pixels TITLE SETTLE_MS PROGRAM [ARGS...]\n");
        return 2;
    }
    const std::string title = argv[1];
    const long settle = std::atol(argv[2]);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "first_pixels: no X server at DISPLAY\n");
        return 2;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t netName = atom(c, "_NET_WM_NAME");

    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    std::optional<xcb_window_t> window;
    long mapped = -1;
    while (!window) {
        if (msSince(start) > 20000 || waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "first_pixels: no window titled \"%s\"\n", title.c_str());
            kill(pid, SIGTERM);
            return 1;
        }
        window = findWindow(c, root, netName, title);
    }
    mapped = msSince(start);
    struct Frame {
        long at;
        std::vector<uint32_t> pixels;
    };
    std::vector<Frame> frames;
    while (msSince(start) < mapped + settle) {
        std::vector<uint32_t> p = sample(c, *window);
        if (p.empty())
            continue;
        if (!frames.empty() && frames.back().pixels == p)
            continue; // the same frame again
        frames.push_back({msSince(start), std::move(p)});
    }
    // FIRST_PIXELS_DUMP=DIR: every distinct frame read, as binary PPM at a quarter of the size.
    if (const char* dir = std::getenv("FIRST_PIXELS_DUMP")) {
        for (size_t i = 0; i < frames.size(); ++i) {
            const std::string name = std::string(dir) + "/frame-" + std::to_string(i) + "-" +
                                     std::to_string(frames[i].at) + "ms.ppm";
            std::ofstream out(name, std::ios::binary);
            const size_t w = size_t(sampledWidth), h = frames[i].pixels.size() / w;
            out << "P6\n" << w << " " << h << "\n255\n";
            for (uint32_t v : frames[i].pixels) {
                const char rgb[3] = {char(v >> 16), char(v >> 8), char(v)};
                out.write(rgb, 3);
            }
        }
    }
    long first = -1, content = -1;
    int blank = 0;
    for (const Frame& f : frames) {
        if (flat(f.pixels)) {
            ++blank;
            continue;
        }
        if (first < 0)
            first = f.at;
        if (content < 0 && matches(f.pixels, frames.back().pixels))
            content = f.at;
    }
    std::printf("mapped %ld first %ld content %ld blank %d frames %zu uss %ld pss %ld rss %ld\n", mapped,
                first, content, blank, frames.size(),
                smapsKb(pid, "Private_Clean") + smapsKb(pid, "Private_Dirty"), smapsKb(pid, "Pss"),
                smapsKb(pid, "Rss"));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    xcb_disconnect(c);
    return 0;
}
