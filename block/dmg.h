// The DMG driver's decompression hooks: functions that fill OUT with
// exactly OUT_LEN bytes from the stream IN, returning 0, or a negative
// number when the stream is bad or yields another length. A start-up
// constructor fills the bzip2 hook; nothing fills the lzfse one here.
#pragma once

#include "util/osdep.h"

using DmgUncompressFn = int (*)(char *next_in, unsigned int avail_in, char *next_out,
                                unsigned int avail_out);

extern DmgUncompressFn dmg_uncompress_bz2;
extern DmgUncompressFn dmg_uncompress_lzfse;
