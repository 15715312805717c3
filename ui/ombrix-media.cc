// The glue between the overlay's media dialogs and the block layer.  A CUE
// sheet is parsed (and its track files opened) before the drive is
// touched, so that a broken sheet never replaces a good disc; the sheet
// itself then goes in as a raw node and the CD-ROM reads its tracks.  An
// ISO 9660 image is raw by definition and goes in as raw too: probing it
// would let the downloaded file's contents pick an image format, and with
// it a backing file on the host.  Floppy images are probed, as the dialog
// says; the block layer keeps a probed raw image's first sector from being
// rewritten into something that probes otherwise.
#include "util/osdep.h"
#include "ui/ombrix-media.h"

#include "hw/ide/cdrom-cue.h"
#include "util/error.h"

namespace
{

const OmbrixMediaDouble *media_double;

// The text of ERR (freed) as a new message, or null when it has none.
char *message_of(Error *err)
{
    const char *text = err ? error_get_pretty(err) : nullptr;
    char *m = text && *text ? g_strdup(text) : nullptr;
    error_free(err);
    return m;
}

bool result(Error *err, char **error_message)
{
    bool ok = !err;
    *error_message = message_of(err);
    return ok;
}

bool change(const char *device, const char *filename, const char *format, char **error_message)
{
    Error *err = nullptr;
    auto fn = media_double ? media_double->change_medium : zmp_blockdev_change_medium;
    fn(device, nullptr, filename, format, false, false, false,
       BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN, &err);
    return result(err, error_message);
}

bool eject(const char *device, char **error_message)
{
    Error *err = nullptr;
    auto fn = media_double ? media_double->eject : zmp_eject;
    fn(device, nullptr, false, false, &err);
    return result(err, error_message);
}

} // namespace

void ombrix_media_set_double(const OmbrixMediaDouble *d)
{
    media_double = d;
}

bool ombrix_cdrom_mount_image(const char *filename, char **error_message)
{
    *error_message = nullptr;
    if (cdrom_cue_filename_is_cue(filename)) {
        Error *err = nullptr;
        CdromCueImage *img =
            media_double ? media_double->cue_open(filename, &err) : cdrom_cue_open(filename, &err);
        if (!img) {
            *error_message = message_of(err);
            if (!*error_message) {
                *error_message = g_strdup("Unable to parse CUE disc image.");
            }
            return false;
        }
        media_double ? media_double->cue_close(img) : cdrom_cue_close(img);
    }
    return change("cdrom", filename, "raw", error_message);
}

bool ombrix_cdrom_eject(char **error_message)
{
    return eject("cdrom", error_message);
}

bool ombrix_floppy_mount_image(const char *filename, char **error_message)
{
    return change("floppy", filename, nullptr, error_message);
}

bool ombrix_floppy_eject(char **error_message)
{
    return eject("floppy", error_message);
}
