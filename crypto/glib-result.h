// Shared by the GLib hash and HMAC back ends.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

struct Error;

// Prepares the result buffer for a digest of GLEN bytes (GLib's answer):
// a negative GLEN fails with "Unable to get WHAT length"; a *RESULT_LEN of
// 0 gets a new buffer of GLEN bytes; any other *RESULT_LEN must equal GLEN.
int zcrypto_glib_result_buffer(gssize glen, const char *what, uint8_t **result, size_t *result_len,
                               Error **errp);

// Feeds every vector element in order to UPDATE (a GLib update call
// taking OBJ, data and a signed length), huge elements in pieces.
template <typename Obj>
void zcrypto_glib_feed(Obj *obj, void (*update)(Obj *, const guchar *, gssize),
                       const struct iovec *iov, size_t niov)
{
    for (size_t i = 0; i < niov; i++) {
        const auto *p = static_cast<const guchar *>(iov[i].iov_base);
        size_t left = iov[i].iov_len;
        while (left > 0) {
            size_t chunk = MIN(left, size_t(G_MAXSSIZE));
            update(obj, p, gssize(chunk));
            p += chunk;
            left -= chunk;
        }
    }
}

extern const int zcrypto_hash_glib_kinds[8];
extern const int zcrypto_hmac_glib_kinds[8];
