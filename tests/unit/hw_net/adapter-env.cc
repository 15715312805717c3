// The network adapter tests' recording peer and test frames.
#include "adapter-env.h"

#include <cstring>

namespace
{
// Frames sent to the peer end up in a vector the test owns, which must outlive the peer; nc stays
// first so that a NetClientState pointer can be cast to the whole struct.
struct RecordingPeer {
    NetClientState nc;
    std::vector<Bytes> *frames;
};

ssize_t peer_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    reinterpret_cast<RecordingPeer *>(nc)->frames->emplace_back(buf, buf + size);
    return (ssize_t)size;
}

const NetClientInfo peer_info = {
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(RecordingPeer),
    .receive = peer_receive,
};
} // namespace

NetClientState *recording_peer_new(const std::string &name, std::vector<Bytes> *frames)
{
    NetClientState *nc = zuvo_new_net_client(&peer_info, nullptr, "socket", name.c_str());
    reinterpret_cast<RecordingPeer *>(nc)->frames = frames;
    return nc;
}

Bytes eth_frame(const uint8_t *dest, size_t size, uint16_t ethertype)
{
    Bytes f(size);
    for (size_t i = 0; i < size; i++) {
        // The pattern repeats only after 256 bytes, so a shifted or lost byte shows up in a
        // comparison. SIZE must be at least 14 for the header.
        f[i] = (uint8_t)(i * 7 + 3);
    }
    memcpy(f.data(), dest, 6);
    static const uint8_t src[6] = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
    memcpy(f.data() + 6, src, 6);
    f[12] = (uint8_t)(ethertype >> 8);
    f[13] = (uint8_t)ethertype;
    return f;
}
