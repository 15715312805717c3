/* Decodes one zstd stream from standard input to standard output with
 * Debian's libzstd, for the migration tests' independent check of the
 * multifd zstd payload (every packet ends with a flush, so a channel's
 * payloads in order form one stream). */
#include <stdio.h>
#include <stdlib.h>
#include <zstd.h>

/* Decodes what IB holds (nothing: what was flushed but not handed out);
 * -1 on a decoding error. */
static int drain(ZSTD_DStream *ds, ZSTD_inBuffer *ib, char *out, size_t out_cap)
{
    for (;;) {
        ZSTD_outBuffer ob = {out, out_cap, 0};
        size_t r = ZSTD_decompressStream(ds, &ob, ib);
        if (ZSTD_isError(r)) {
            fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(r));
            return -1;
        }
        fwrite(out, 1, ob.pos, stdout);
        if (ib->pos == ib->size && ob.pos < out_cap) {
            return 0;
        }
    }
}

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
        if (drain(ds, &ib, out, out_cap)) {
            return 1;
        }
    }
    ZSTD_inBuffer none = {in, 0, 0};
    if (drain(ds, &none, out, out_cap)) {
        return 1;
    }
    ZSTD_freeDStream(ds);
    return 0;
}
