// A TLS session that passes bytes through unchanged, behind the session
// interface: the NBD tests' stand-in for a TLS library, counting
// handshakes.
#pragma once

#include "crypto/tlssession-driver.h"

namespace nbd_test
{

// hdr comes first because plain() casts the session pointer straight back to the whole struct; a
// field placed before it would make every callback read the wrong memory.
struct PlainSession {
    ZCryptoTLSSession hdr;
    ZCryptoTLSSessionWriteFunc writeFunc = nullptr;
    ZCryptoTLSSessionReadFunc readFunc = nullptr;
    void *opaque = nullptr;
};
// Valid just for sessions made by plain_driver, since the cast relies on the header sitting inside
// a PlainSession.
inline PlainSession *plain(ZCryptoTLSSession *s)
{
    return reinterpret_cast<PlainSession *>(s);
}
// One counter for the whole program: it adds up over sessions until a test sets it back to 0.
inline int plain_handshakes;

// Creation hands out the address of hdr and session_free deletes the whole PlainSession through
// plain(), so both must agree on the layout. The handshake succeeds at once, without any I/O.
inline const ZCryptoTLSSessionDriver plain_driver = {
    .session_new = [](ZCryptoTLSCreds *, const char *, const char *, ZCryptoTLSCredsEndpoint,
                      Error **) -> ZCryptoTLSSession * { return &(new PlainSession())->hdr; },
    .session_free = [](ZCryptoTLSSession *s) { delete plain(s); },
    .check_credentials = [](ZCryptoTLSSession *, Error **) { return 0; },
    .set_callbacks =
        [](ZCryptoTLSSession *s, ZCryptoTLSSessionWriteFunc w, ZCryptoTLSSessionReadFunc r,
           void *opaque) {
            plain(s)->writeFunc = w;
            plain(s)->readFunc = r;
            plain(s)->opaque = opaque;
        },
    .write = [](ZCryptoTLSSession *s, const char *buf, size_t len, Error **errp) -> ssize_t {
        // The callback's result is returned as it is, so short counts and errors reach the caller
        // as they would without TLS.
        return plain(s)->writeFunc(buf, len, plain(s)->opaque, errp);
    },
    .read = [](ZCryptoTLSSession *s, char *buf, size_t len, Error **errp) -> ssize_t {
        return plain(s)->readFunc(buf, len, plain(s)->opaque, errp);
    },
    .check_pending = [](ZCryptoTLSSession *) -> size_t { return 0; },
    .handshake =
        [](ZCryptoTLSSession *, Error **) {
            plain_handshakes++;
            return 0;
        },
    .bye = [](ZCryptoTLSSession *, Error **) { return 0; },
    .get_key_size = [](ZCryptoTLSSession *, Error **) { return 32; },
    .get_peer_name = [](ZCryptoTLSSession *) -> char * { return nullptr; },
    .write_cork = [](ZCryptoTLSSession *) {},
    .write_uncork = [](ZCryptoTLSSession *, Error **) -> ssize_t { return 0; },
};

} // namespace nbd_test
