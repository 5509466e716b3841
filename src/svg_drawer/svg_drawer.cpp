// brindova-svg WIDTH HEIGHT: draws the SVG page on its standard input at
// WIDTH x HEIGHT pixels and writes the pixels to its standard output
// (svg_pixels.h). The program runs it for every SVG page it shows, under
// bounds on its CPU time and address space, and ends it when the page is no
// longer wanted: the library cannot be stopped once it draws, a process can.
//
// The page comes prepared (its pictures written in as data: URIs, its root
// sized WIDTH x HEIGHT) and is loaded with no base file or address, so the
// library reads no other file. What fails is said on standard error, with a
// status other than 0. No Qt: the helper starts once per page, and what it
// loads is what it costs.
#include "svg_drawer/svg_pixels.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string &message, int status = 1)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(status);
}

int side(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > SvgPixels::kMaxSide)
        fail(std::string("not a size in pixels: ") + text, 2);
    return int(value);
}

std::string readPage()
{
    std::string page;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got == 0)
            return page;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail(std::string("the page could not be read: ") + std::strerror(errno));
        }
        if (page.size() + std::size_t(got) > SvgPixels::kMaxSvgBytes)
            fail("the page is larger than " + std::to_string(SvgPixels::kMaxSvgBytes) + " bytes");
        page.append(chunk, std::size_t(got));
    }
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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        fail("usage: brindova-svg WIDTH HEIGHT < page.svg > pixels", 2);
    const int width = side(argv[1]);
    const int height = side(argv[2]);
    const std::string page = readPage();

    GError *error = nullptr;
    RsvgHandle *handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8 *>(page.data()),
                                                   gsize(page.size()), &error);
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
    if (!drawn)
        fail("the page could not be drawn: " + said(error));
    if (status == CAIRO_STATUS_NO_MEMORY)
        fail("out of memory while drawing");
    cairo_surface_flush(surface);

    const std::size_t row = std::size_t(width) * 4;
    // The picture is megabytes: in a larger pipe it goes in a few large
    // pieces rather than many of 64 KiB, each of which wakes the program.
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1024 * 1024);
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
    // The process ends here: what it holds goes with it.
    return 0;
}
