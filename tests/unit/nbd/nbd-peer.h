// A scripted NBD server's end of a socket, for the client's tests: raw
// writes and reads, option replies and the usual handshake pieces.
#pragma once

#include <string>
#include <unistd.h>

#include "block/nbd.h"

namespace nbd_test
{

inline std::string be16(uint16_t v)
{
    return std::string{char(v >> 8), char(v)};
}
inline std::string be32(uint32_t v)
{
    return be16(uint16_t(v >> 16)) + be16(uint16_t(v));
}
inline std::string be64(uint64_t v)
{
    return be32(uint32_t(v >> 32)) + be32(uint32_t(v));
}

// The server's end of the pair, driven by a test's script on a thread.
class Peer
{
  public:
    explicit Peer(int fd) : fd_(fd) {}

    void send(const std::string &s)
    {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
            if (n <= 0) {
                return;
            }
            done += size_t(n);
        }
    }

    // False at the end of the stream.
    bool recv(std::string *out, size_t n)
    {
        out->resize(n);
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::read(fd_, out->data() + done, n - done);
            if (r <= 0) {
                return false;
            }
            done += size_t(r);
        }
        return true;
    }

    // The next option: its number (0 at the end of the stream) and data.
    uint32_t option(std::string *data = nullptr)
    {
        std::string h;
        if (!recv(&h, 16)) {
            return 0;
        }
        uint32_t opt = nbd_get32(reinterpret_cast<const uint8_t *>(h.data() + 8));
        uint32_t len = nbd_get32(reinterpret_cast<const uint8_t *>(h.data() + 12));
        std::string d;
        recv(&d, len);
        if (data) {
            *data = d;
        }
        return opt;
    }

    void reply(uint32_t opt, uint32_t type, const std::string &data = "")
    {
        send(be64(NBD_REP_MAGIC) + be32(opt) + be32(type) + be32(uint32_t(data.size())) + data);
    }

    void newstyle(uint16_t flags = NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES)
    {
        send("NBDMAGIC" + be64(NBD_OPTS_MAGIC) + be16(flags));
        std::string cf;
        recv(&cf, 4);
    }

    static std::string info_export(uint64_t size, uint16_t flags)
    {
        return be16(NBD_INFO_EXPORT) + be64(size) + be16(flags);
    }
    static std::string info_block_size(uint32_t min, uint32_t pref, uint32_t max)
    {
        return be16(NBD_INFO_BLOCK_SIZE) + be32(min) + be32(pref) + be32(max);
    }

    // Answers options until STOP arrives (returns true) or the stream ends:
    // the reply modes are taken, anything else refused as unknown.
    bool until(uint32_t stop, std::string *data = nullptr)
    {
        for (;;) {
            uint32_t opt = option(data);
            if (opt == 0) {
                return false;
            }
            if (opt == stop) {
                return true;
            }
            bool mode = opt == NBD_OPT_EXTENDED_HEADERS || opt == NBD_OPT_STRUCTURED_REPLY;
            reply(opt, mode ? NBD_REP_ACK : NBD_REP_ERR_UNSUP);
        }
    }

    struct Request {
        uint16_t flags = 0;
        uint16_t type = 0;
        uint64_t cookie = 0;
        uint64_t from = 0;
        uint32_t len = 0;
    };

    // The next compact request header; false at the end of the stream.
    bool request(Request *r)
    {
        std::string h;
        if (!recv(&h, NBD_REQUEST_SIZE)) {
            return false;
        }
        const uint8_t *b = reinterpret_cast<const uint8_t *>(h.data());
        r->flags = nbd_get16(b + 4);
        r->type = nbd_get16(b + 6);
        r->cookie = nbd_get64(b + 8);
        r->from = nbd_get64(b + 16);
        r->len = nbd_get32(b + 24);
        return true;
    }

    // Fixed newstyle with structured replies (no extended headers),
    // base:allocation as context 1, and an export of SIZE bytes.
    void structured_handshake(uint64_t size, uint16_t flags)
    {
        newstyle();
        for (;;) {
            uint32_t opt = option();
            if (opt == 0) {
                return;
            }
            if (opt == NBD_OPT_STRUCTURED_REPLY) {
                reply(opt, NBD_REP_ACK);
            } else if (opt == NBD_OPT_SET_META_CONTEXT) {
                reply(opt, NBD_REP_META_CONTEXT, be32(1) + NBD_CONTEXT_BASE_ALLOCATION);
                reply(opt, NBD_REP_ACK);
            } else if (opt == NBD_OPT_GO) {
                reply(opt, NBD_REP_INFO, info_export(size, flags));
                reply(opt, NBD_REP_ACK);
                return;
            } else {
                reply(opt, NBD_REP_ERR_UNSUP);
            }
        }
    }

    void data_chunk(uint64_t cookie, uint64_t offset, const std::string &data, bool done = true)
    {
        send(be32(NBD_STRUCTURED_REPLY_MAGIC) + be16(done ? NBD_REPLY_FLAG_DONE : 0) +
             be16(NBD_REPLY_TYPE_OFFSET_DATA) + be64(cookie) + be32(uint32_t(data.size() + 8)) +
             be64(offset) + data);
    }

    int fd() const
    {
        return fd_;
    }

  private:
    int fd_;
};


} // namespace nbd_test
