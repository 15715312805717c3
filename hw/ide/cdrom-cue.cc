// CD-ROM images given as CUE sheets are recognised by their file name.
#include "util/osdep.h"
#include "hw/ide/cdrom-cue.h"

bool cdrom_cue_filename_is_cue(const char *filename)
{
    if (!filename) {
        return false;
    }
    size_t len = strlen(filename);
    return len >= 4 && g_ascii_strcasecmp(filename + len - 4, ".cue") == 0;
}
