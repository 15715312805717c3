// The shorthand drive options as sets of the "drive" group.
#include "util/osdep.h"
#include "block/drive-add.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/option.h"

// Parses OPTSTR into options of the "drive" group, then sets the caller's arguments on top;
// IF_DEFAULT, a negative index or a null file sets nothing, and a failed parse returns null.
ZuvoOpts *drive_add(BlockInterfaceType type, int index, const char *file, const char *optstr)
{
    ZuvoOpts *opts = zuvo_opts_parse_noisily(zuvo_find_opts("drive"), optstr, false);
    if (!opts) {
        return nullptr;
    }
    if (type != IF_DEFAULT) {
        zuvo_opt_set(opts, "if", if_name[type], &error_abort);
    }
    if (index >= 0) {
        zuvo_opt_set_number(opts, "index", index, &error_abort);
    }
    if (file) {
        zuvo_opt_set(opts, "file", file, &error_abort);
    }
    return opts;
}
