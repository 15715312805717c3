// bzip2 chunks of DMG images, decoded by libbz2 in one call into a buffer
// of the chunk's declared size: a stream that ends early or would run on
// past it fails.
#include "util/osdep.h"
#include "block/dmg.h"

#include <bzlib.h>

namespace
{

int dmg_uncompress_bz2_do(char *next_in, unsigned int avail_in, char *next_out,
                          unsigned int avail_out)
{
    bz_stream bs = {};
    if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) {
        return -1;
    }
    bs.next_in = next_in;
    bs.avail_in = avail_in;
    bs.next_out = next_out;
    bs.avail_out = avail_out;
    int ret = BZ2_bzDecompress(&bs);
    uint64_t total_out = ((uint64_t)bs.total_out_hi32 << 32) + bs.total_out_lo32;
    BZ2_bzDecompressEnd(&bs);
    return ret == BZ_STREAM_END && total_out == avail_out ? 0 : -1;
}

__attribute__((constructor)) void dmg_bz2_init(void)
{
    assert(!dmg_uncompress_bz2);
    dmg_uncompress_bz2 = dmg_uncompress_bz2_do;
}

} // namespace
