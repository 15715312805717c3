/* Decodes one zstd stream from standard input to standard output with
 * Debian's libzstd, for the migration tests' independent check of the
 * multifd zstd payload (every packet ends with a flush, so a channel's
 * payloads in order form one stream). */
#include <stdio.h>
#include <stdlib.h>
#include <zstd.h>

int main(void)
{
    ZSTD_DStream *ds = ZSTD_createDStream();
    size_t in_cap = ZSTD_DStreamInSize(), out_cap = ZSTD_DStreamOutSize();
    char *in = malloc(in_cap), *out = malloc(out_cap);
    if (!ds || !in || !out || ZSTD_isError(ZSTD_initDStream(ds))) {
        fprintf(stderr, "zstd: set-up failed\n");
        return 2;
    }
    size_t got;
    while ((got = fread(in, 1, in_cap, stdin)) > 0) {
        ZSTD_inBuffer ib = {in, got, 0};
        while (ib.pos < ib.size) {
            ZSTD_outBuffer ob = {out, out_cap, 0};
            size_t r = ZSTD_decompressStream(ds, &ob, &ib);
            if (ZSTD_isError(r)) {
                fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(r));
                return 1;
            }
            fwrite(out, 1, ob.pos, stdout);
        }
    }
    /* The data flushed but not yet handed out. */
    for (;;) {
        ZSTD_inBuffer ib = {in, 0, 0};
        ZSTD_outBuffer ob = {out, out_cap, 0};
        size_t r = ZSTD_decompressStream(ds, &ob, &ib);
        if (ZSTD_isError(r)) {
            fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(r));
            return 1;
        }
        fwrite(out, 1, ob.pos, stdout);
        if (ob.pos < out_cap) {
            break;
        }
    }
    ZSTD_freeDStream(ds);
    return 0;
}
