// brindova-svg: draws SVG pages for the program, one after another, each on
// request (svg_pixels.h says how they talk). The program keeps it ready,
// bounds the CPU time, memory and time of each page, and ends it (and
// starts another) when a page runs over, is no longer wanted, or it
// misbehaves: the library cannot be stopped once it draws, a process can.
//
// The page comes prepared (its root sized WIDTH x HEIGHT) in a folder of its
// own that the program made for that drawing, with the pictures of the book
// it names beside it as files. The library resolves references against the
// page's file and loads only files in its folder (and data: URIs): nothing
// outside that folder, nothing from an address. A picture beside the page
// that cannot be read ends the page: the library would draw the page
// without it and say nothing. What fails is said on
// standard error, and the helper ends with a status other than 0. No Qt:
// what it loads is what it costs.
#include "svg_drawer/svg_limits.h"
#include "svg_drawer/svg_pixels.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string &message, int status = 1)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(status);
}

int side(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 1
        || value > SvgLimits::kMaxSide)
        fail("not a size in pixels: " + text, 2);
    return int(value);
}

// The next request line without its newline; false at the end of the input.
bool readRequest(std::string &line)
{
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got == 0) {
            if (line.empty())
                return false;
            fail("a request ended without its newline", 2);
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(std::string("the request could not be read: ") + std::strerror(errno), 2);
        }
        if (c == '\n')
            return true;
        if (line.size() + 1 >= SvgPixels::kMaxRequestBytes)
            fail("a request is longer than " + std::to_string(SvgPixels::kMaxRequestBytes)
                     + " bytes",
                 2);
        line.push_back(c);
    }
}

std::string readPage(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        fail("the page could not be opened: " + std::string(std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        fail("the page is not a file");
    if (std::size_t(info.st_size) > SvgLimits::kMaxPageBytes)
        fail("the page is larger than " + std::to_string(SvgLimits::kMaxPageBytes) + " bytes");
    std::string page(std::size_t(info.st_size), '\0');
    std::size_t done = 0;
    while (done < page.size()) {
        const ssize_t got = ::read(fd, page.data() + done, page.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fail("the page could not be read: " + std::string(got < 0 ? std::strerror(errno)
                                                                        : "it ended early"));
        done += std::size_t(got);
    }
    ::close(fd);
    return page;
}

// The names of the files beside the page (the pictures it may draw), and
// their bytes in all.
std::vector<std::string> pictureFiles(const std::string &folder, const std::string &pageName,
                                      std::size_t &bytes)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        fail("the page's folder could not be read: " + std::string(std::strerror(errno)));
    std::vector<std::string> names;
    bytes = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == pageName)
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISREG(info.st_mode)) {
            bytes += std::size_t(info.st_size);
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// The picture at `path` read as the library reads a picture a page names
// (a loader of gdk-pixbuf, fed its bytes): the library leaves out one it
// cannot read and draws the rest, so the helper refuses the page instead.
void checkPicture(const std::string &path, const std::string &name)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        fail("a picture it shows could not be opened: " + name, SvgPixels::kPictureUnreadableStatus);
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
    // Read whole, but kept small: a loader that can (JPEG's) reads it at
    // that size, and no copy of its full size stays.
    g_signal_connect(loader, "size-prepared",
                     G_CALLBACK(+[](GdkPixbufLoader *self, gint width, gint height, gpointer) {
                         const gint side = 64;
                         if (width > side || height > side)
                             gdk_pixbuf_loader_set_size(self, std::min(width, side),
                                                        std::min(height, side));
                     }),
                     nullptr);
    GError *error = nullptr;
    bool read = true;
    std::vector<unsigned char> buffer(1024 * 1024);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            read = false;
            break;
        }
        if (got == 0)
            break;
        if (!gdk_pixbuf_loader_write(loader, buffer.data(), gsize(got), &error)) {
            read = false;
            break;
        }
    }
    ::close(fd);
    // Closed whatever happened (an error of its own then not asked for).
    const bool closed = gdk_pixbuf_loader_close(loader, read ? &error : nullptr);
    const bool whole = read && closed && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
    g_object_unref(loader);
    if (!whole) {
        const std::string why = error && error->message ? error->message : "it cannot be read";
        if (error)
            g_error_free(error);
        fail("a picture it shows cannot be read: " + name + ": " + why,
             SvgPixels::kPictureUnreadableStatus);
    }
    malloc_trim(0);
}

// How deeply the elements of `page` nest (the root is 1), its comments,
// character data, processing instructions, declarations and quoted values
// passed over; counting stops past `limit`.
int nestingDepth(const std::string &page, int limit)
{
    int depth = 0;
    int deepest = 0;
    std::size_t at = 0;
    const auto skipTo = [&page](std::size_t from, const char *end) {
        const std::size_t found = page.find(end, from);
        return found == std::string::npos ? page.size() : found + std::strlen(end);
    };
    while (at < page.size()) {
        const std::size_t open = page.find('<', at);
        if (open == std::string::npos)
            break;
        if (page.compare(open, 4, "<!--") == 0) {
            at = skipTo(open + 4, "-->");
            continue;
        }
        if (page.compare(open, 9, "<![CDATA[") == 0) {
            at = skipTo(open + 9, "]]>");
            continue;
        }
        if (page.compare(open, 2, "<?") == 0) {
            at = skipTo(open + 2, "?>");
            continue;
        }
        // A tag or a declaration, to its ">" outside quotes (and, for a
        // declaration, outside its internal subset).
        const bool declaration = page.compare(open, 2, "<!") == 0;
        char quote = 0;
        int brackets = 0;
        std::size_t close = open + 1;
        for (; close < page.size(); ++close) {
            const char c = page[close];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (declaration && c == '[') {
                ++brackets;
            } else if (declaration && c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                break;
            }
        }
        if (close >= page.size())
            break;
        at = close + 1;
        if (declaration)
            continue;
        if (page[open + 1] == '/') {
            depth = std::max(0, depth - 1);
            continue;
        }
        deepest = std::max(deepest, depth + 1);
        if (deepest > limit)
            return deepest;
        if (page[close - 1] != '/')
            ++depth;
    }
    return deepest;
}

void writeAll(const void *data, std::size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(std::string("the picture could not be written: ") + std::strerror(errno));
        }
        bytes += written;
        size -= std::size_t(written);
    }
}

std::string said(GError *error)
{
    return error && error->message ? error->message : "no reason given";
}

// Draws the page at `path` at `width` x `height` pixels and writes the
// answer; ends the process when it cannot.
void drawPage(int width, int height, const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 >= path.size())
        fail("not a page's path: " + path, 2);
    const std::string page = readPage(path);
    const std::string folder = path.substr(0, slash);
    std::size_t bytes = 0;
    const std::vector<std::string> pictures = pictureFiles(folder, path.substr(slash + 1), bytes);
    if (bytes > SvgLimits::kMaxPictureBytes)
        fail("its pictures are larger than " + std::to_string(SvgLimits::kMaxPictureBytes)
             + " bytes");
    if (nestingDepth(page, SvgLimits::kMaxNestingDepth) > SvgLimits::kMaxNestingDepth)
        fail("the page nests elements deeper than " + std::to_string(SvgLimits::kMaxNestingDepth)
             + " levels");
    // An SVG beside it (made ready as a page of its own) the library reads
    // as it reads the page; a name starting with a dot is no picture (the
    // program's lock on the folder).
    for (const std::string &name : pictures) {
        if (name[0] != '.' && (name.size() < 4 || name.compare(name.size() - 4, 4, ".svg") != 0))
            checkPicture(folder + "/" + name, name);
    }

    GError *error = nullptr;
    GFile *base = g_file_new_for_path(path.c_str());
    GInputStream *stream = g_memory_input_stream_new_from_data(page.data(), gssize(page.size()),
                                                               nullptr);
    // The page's limits are ours (above, and the program's own): the XML
    // reader's default ones would refuse pages the program shows.
    RsvgHandle *handle = rsvg_handle_new_from_stream_sync(stream, base, RSVG_HANDLE_FLAG_UNLIMITED,
                                                          nullptr, &error);
    g_object_unref(stream);
    g_object_unref(base);
    if (!handle)
        fail("the page could not be read: " + said(error));
    rsvg_handle_set_dpi(handle, 96);

    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        fail("out of memory for a picture of " + std::to_string(width) + " x "
             + std::to_string(height));
    cairo_t *cairo = cairo_create(surface);
    const RsvgRectangle viewport {0, 0, double(width), double(height)};
    const bool drawn = rsvg_handle_render_document(handle, cairo, &viewport, &error);
    const cairo_status_t status = cairo_status(cairo);
    cairo_destroy(cairo);
    g_object_unref(handle);
    if (!drawn)
        fail("the page could not be drawn: " + said(error));
    if (status == CAIRO_STATUS_NO_MEMORY)
        fail("out of memory while drawing");
    cairo_surface_flush(surface);

    const std::size_t row = std::size_t(width) * 4;
    SvgPixels::Header header {};
    std::memcpy(header.magic, SvgPixels::kMagic, sizeof header.magic);
    header.width = std::uint32_t(width);
    header.height = std::uint32_t(height);
    header.stride = std::uint32_t(row);
    writeAll(&header, sizeof header);
    const unsigned char *pixels = cairo_image_surface_get_data(surface);
    const std::size_t stride = std::size_t(cairo_image_surface_get_stride(surface));
    if (stride == row) {
        writeAll(pixels, row * std::size_t(height));
    } else {
        for (int y = 0; y < height; ++y)
            writeAll(pixels + stride * std::size_t(y), row);
    }
    cairo_surface_destroy(surface);
}

} // namespace

int main(int argc, char **)
{
    if (argc != 1)
        fail("usage: brindova-svg (requests on standard input, see svg_pixels.h)", 2);
    // The pictures are megabytes: in a larger pipe they go in a few large
    // pieces rather than many of 64 KiB, each of which wakes the program.
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1024 * 1024);
    std::string request;
    while (readRequest(request)) {
        const std::size_t first = request.find(' ');
        const std::size_t second
            = first == std::string::npos ? std::string::npos : request.find(' ', first + 1);
        if (second == std::string::npos)
            fail("not a request: " + request, 2);
        const int width = side(request.substr(0, first));
        const int height = side(request.substr(first + 1, second - first - 1));
        drawPage(width, height, request.substr(second + 1));
        // What the page took goes back before the next: the process's
        // address space is bounded for every page alike.
        malloc_trim(0);
    }
    return 0;
}
