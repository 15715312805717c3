// The display commands of the management protocol: screen dumps of a
// console into PPM or PNG files, and the remote-display commands, which
// fail because no remote-display server is built into this program.
#include "ui/ui-zmp-cmds.h"

#include "hw/pci/pci.h"
#include "io/channel-file.h"
#include "ui/console-priv.h"
#include "trace/trace-ui.h"
#include "util/cutils.h"
#include "util/osdep-host.h"
#include "util/error.h"
#include "zapi/zapi-commands-ui.h"

#include <png.h>

#include <fcntl.h>

#include <csetjmp>
#include <cstdio>
#include <ctime>
#include <vector>

namespace
{

// Saves a console's picture to a file and handles the remote-display requests. A screendump picks
// a console, waits for its update, takes its own reference to the picture and opens the file; one
// of two writers then owns the descriptor and closes it. Both writers convert the picture row by
// row through a line buffer. The password, reload, update and SPICE commands end in an error,
// while adding a D-Bus client goes through a function table whose default entry fails too. The
// last two functions build the PCI path of a console's display device.
const char vnc_missing[] = "vnc is invalid, missing 'CONFIG_VNC'";

// How many bytes of converted rows go to the file in one write.
constexpr size_t PPM_WRITE_CHUNK = 256 * 1024;

// Writes every row of IMAGE as R, G, B bytes: each row is converted through
// one line buffer and gathered with the rows after it, so that the file
// takes a few large writes instead of one per row.
bool ppm_save(int fd, pixman_image_t *image, Error **errp)
{
    int width = pixman_image_get_width(image);
    int height = pixman_image_get_height(image);
    trace_ppm_save(fd, image);

    ZIOChannelFile *ioc = zio_channel_file_new_fd(fd);
    ZIOChannel *chan = ZIO_CHANNEL(ioc);
    char *header = g_strdup_printf("P6\n%d %d\n%d\n", width, height, 255);
    // A failed write skips the row loop but not the cleanup below, so the line buffer and the
    // channel are released on both paths.
    bool ok = zio_channel_write_all(chan, header, strlen(header), errp) == 0;
    g_free(header);
    size_t row_bytes = size_t(width) * 3;
    // As many whole rows as fit the chunk, but at least one. A width of 1024 gives rows of 3072
    // bytes, so 85 rows or 261120 bytes go into one write; a row larger than the chunk gets a
    // buffer of its own size.
    size_t rows_per_chunk = MAX(size_t(1), PPM_WRITE_CHUNK / MAX(row_bytes, size_t(1)));
    std::vector<char> chunk(rows_per_chunk * row_bytes);
    // This pixman format keeps red in the lowest byte, so on a little-endian host the line buffer
    // holds R, G, B in memory, the order that PPM asks for.
    pixman_image_t *linebuf = zuvo_pixman_linebuf_create(PIXMAN_b8g8r8, width);
    size_t filled = 0;
    for (int y = 0; ok && y < height; y++) {
        zuvo_pixman_linebuf_fill(linebuf, image, width, 0, y);
        memcpy(chunk.data() + filled, pixman_image_get_data(linebuf), row_bytes);
        filled += row_bytes;
        // The last row flushes what is left: with 768 rows and 85 to a chunk, nine full writes are
        // followed by one of 3 rows.
        if (filled == chunk.size() || y == height - 1) {
            ok = zio_channel_write_all(chan, chunk.data(), filled, errp) == 0;
            filled = 0;
        }
    }
    pixman_image_unref(linebuf);
    object_unref(ioc); // closes the descriptor
    return ok;
}

// libpng reports a failed write through its error handler; it returns to
// the writer instead of ending the process.
void png_error_return(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

// By default libpng prints warnings to stderr; this empty handler keeps them quiet, and the save
// goes on.
void png_warning_ignore(png_structp, png_const_charp) {}

// The header, every row and the end; false when libpng failed.  Nothing
// here needs cleaning up when the error handler jumps back.
bool png_write_image(png_structp png, png_infop info, pixman_image_t *image,
                     pixman_image_t *linebuf)
{
    // setjmp returns 0 on the first pass. When a libpng call below fails, png_error_return jumps
    // back here with 1. The line buffer belongs to the caller, outside the jump, and can still be
    // released there.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    int width = pixman_image_get_width(image);
    int height = pixman_image_get_height(image);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; y++) {
        zuvo_pixman_linebuf_fill(linebuf, image, width, 0, y);
        png_write_row(png, reinterpret_cast<png_const_bytep>(pixman_image_get_data(linebuf)));
    }
    png_write_end(png, nullptr);
    return true;
}

// Takes over fd: it is closed by hand when fdopen fails, and through fclose on each later path.
// The fdopen error is recorded before close, which could change errno.
bool png_save(int fd, pixman_image_t *image, Error **errp)
{
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        error_setg_errno(errp, errno, "Failed to create file from file descriptor");
        close(fd);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_return,
                                              png_warning_ignore);
    if (!png) {
        error_setg(errp, "PNG creation failed. Unable to write struct");
        fclose(f);
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        error_setg(errp, "PNG creation failed. Unable to write info");
        png_destroy_write_struct(&png, nullptr);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    pixman_image_t *linebuf =
        zuvo_pixman_linebuf_create(PIXMAN_b8g8r8, pixman_image_get_width(image));
    bool ok = png_write_image(png, info, image, linebuf);
    pixman_image_unref(linebuf);
    png_destroy_write_struct(&png, &info);
    if (!ok) {
        error_setg(errp, "PNG creation failed. Unable to write image");
        fclose(f);
        return false;
    }
    // Buffered data may reach the file as late as fclose, so a full disk can show up here first
    // and has to count as a failed save.
    if (fclose(f) != 0) {
        error_setg_errno(errp, errno, "PNG creation failed. Unable to close file");
        return false;
    }
    return true;
}

// "now", "never", "+N" (seconds from now) or "N" (seconds since 1970).
bool parse_expire_time(const char *whenstr, int64_t *when, Error **errp)
{
    if (!strcmp(whenstr, "now")) {
        *when = 0;
        return true;
    }
    if (!strcmp(whenstr, "never")) {
        *when = INT64_MAX;
        return true;
    }
    bool relative = whenstr[0] == '+';
    const char *digits = whenstr + (relative ? 1 : 0);
    uint64_t n = 0;
    // The digit test refuses what a number parser may accept, such as a second sign or leading
    // blanks: "+-5" leaves "-5", of which strspn matches nothing. The upper limit keeps the value
    // within int64_t.
    bool ok = digits[0] != '\0' && strspn(digits, "0123456789") == strlen(digits) &&
              zuvo_strtou64(digits, nullptr, 10, &n) == 0 && n <= uint64_t(INT64_MAX);
    if (ok && relative) {
        uint64_t now = uint64_t(time(nullptr));
        // Tested by subtraction, because the sum could pass INT64_MAX. With the clock at 1000,
        // "+60" gives 1060.
        ok = n <= uint64_t(INT64_MAX) - now;
        n += now;
    }
    if (!ok) {
        error_setg(errp, "Parameter 'time' doesn't take value '%s'", whenstr);
        return false;
    }
    *when = int64_t(n);
    return true;
}

bool dbus_display_add_client_disabled(int, Error **errp)
{
    error_setg(errp, "D-Bus display isn't enabled");
    return false;
}

} // namespace

// zmp_add_client_dbus_display calls through this table when zuvo_dbus_display_in_use is set; until
// an entry is replaced, the call fails with its own error.
ZuvoDBusDisplayOps zuvo_dbus_display = {.add_client = dbus_display_add_client_disabled};
bool zuvo_dbus_display_in_use;

// Without a device the console with index 0 is used, and a head alone is refused. The file is
// opened after the surface is known, so a failure up to that point neither creates nor truncates
// it.
void coroutine_fn zmp_screendump(const char *filename, const char *device, bool has_head,
                                 int64_t head, bool has_format, ImageFormat format, Error **errp)
{
    ZuvoConsole *con;
    if (device) {
        con = zuvo_console_lookup_by_device_name(device, has_head ? uint32_t(head) : 0, errp);
        if (!con) {
            return;
        }
    } else {
        if (has_head) {
            error_setg(errp, "'head' must be specified together with 'device'");
            return;
        }
        con = zuvo_console_lookup_by_index(0);
        if (!con) {
            error_setg(errp, "There is no console to take a screendump from");
            return;
        }
    }

    // The console may go away while this waits for the device.
    object_ref(con);
    zuvo_console_co_wait_update(con);
    DisplaySurface *surface = zuvo_console_surface(con);
    if (!surface) {
        error_setg(errp, "no surface");
        object_unref(con);
        return;
    }
    // The image gets its own reference, so it outlives both the console reference dropped next and
    // a change of surface while the file is written.
    pixman_image_t *image = pixman_image_ref(surface->image);
    object_unref(con);

    int fd = zuvo_create(filename, O_WRONLY | O_TRUNC, 0666, errp);
    if (fd >= 0) {
        // PPM is the default when no format is given. Either writer closes fd, on failure too, so
        // it must not be closed again here.
        bool ok = has_format && format == IMAGE_FORMAT_PNG ? png_save(fd, image, errp)
                                                           : ppm_save(fd, image, errp);
        if (!ok) {
            zuvo_unlink(filename);
        }
    }
    pixman_image_unref(image);
}

void zmp_set_password(SetPasswordOptions *opts, Error **errp)
{
    if (opts->protocol == DISPLAY_PROTOCOL_SPICE) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "SPICE is not in use");
        return;
    }
    if (opts->has_connected && opts->connected != SET_PASSWORD_ACTION_KEEP) {
        error_setg(errp, "parameter 'connected' must be 'keep' when 'protocol' is 'vnc'");
        return;
    }
    error_setg(errp, vnc_missing);
}

// The time is parsed first, so a malformed one is reported whatever the protocol.
void zmp_expire_password(ExpirePasswordOptions *opts, Error **errp)
{
    int64_t when;
    if (!parse_expire_time(opts->time, &when, errp)) {
        return;
    }
    if (opts->protocol == DISPLAY_PROTOCOL_SPICE) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "SPICE is not in use");
        return;
    }
    error_setg(errp, vnc_missing);
}

void zmp_display_reload(DisplayReloadOptions *, Error **errp)
{
    error_setg(errp, vnc_missing);
}

void zmp_display_update(DisplayUpdateOptions *, Error **errp)
{
    error_setg(errp, vnc_missing);
}

void zmp_client_migrate_info(const char *protocol, const char *, bool, int64_t, bool, int64_t,
                             const char *, Error **errp)
{
    if (strcmp(protocol, "spice")) {
        error_setg(errp, "Parameter '%s' expects %s", "protocol", "'spice'");
        return;
    }
    error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "SPICE is not in use");
}

bool zmp_add_client_spice(int, bool, bool, bool, bool, Error **errp)
{
    error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "SPICE is not in use");
    return false;
}

bool zmp_add_client_dbus_display(int fd, bool, bool, bool, bool, Error **errp)
{
    if (zuvo_dbus_display_in_use) {
        return zuvo_dbus_display.add_client(fd, errp);
    }
    error_set(errp, ERROR_CLASS_DEVICE_NOT_ACTIVE, "D-Bus display is not in use");
    return false;
}

// Appends one "/slot.function" step per device, going up to the root bus first so that the path
// reads from the root down. A device at 02.0 behind a bridge at 1c.0 turns "pci/0000" into
// "pci/0000/1c.0/02.0". buf must already hold a terminated string, because strlen finds its end.
bool append_pci_address(char *buf, size_t size, PCIDevice *dev)
{
    PCIBus *bus = pci_get_bus(dev);
    if (!pci_bus_is_root(bus) && bus->parent_dev &&
        !append_pci_address(buf, size, bus->parent_dev)) {
        return false;
    }
    size_t len = strlen(buf);
    int n = snprintf(buf + len, size - len, "/%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
    // snprintf returns the length it wanted to write; a value that reaches the space left means
    // the step was cut off.
    return n >= 0 && size_t(n) < size - len;
}

bool zuvo_console_fill_device_address(ZuvoConsole *con, char *buf, size_t size, Error **errp)
{
    Object *dev = nullptr;
    if (ZUVO_IS_GRAPHIC_CONSOLE(con)) {
        dev = ZUVO_GRAPHIC_CONSOLE(con)->device;
    }
    // The cast checks the type at run time and gives null for a device that is not PCI. A console
    // that is not graphic, or has no device, ends in the same error.
    PCIDevice *pci =
        dev ? reinterpret_cast<PCIDevice *>(object_dynamic_cast(dev, TYPE_PCI_DEVICE)) : nullptr;
    if (!pci) {
        error_setg(errp, "Setting device address of a display device: Not a PCI device.");
        return false;
    }
    // The prefix has 8 characters, so a size of 8 already fails for lack of a terminator. On
    // failure buf may hold part of the path.
    if (size == 0 || g_strlcpy(buf, "pci/0000", size) >= size ||
        !append_pci_address(buf, size, pci)) {
        error_setg(
            errp, "Setting device address of a display device: Too many PCI devices in the chain.");
        return false;
    }
    return true;
}
