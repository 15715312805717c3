// The "input-barrier" object: a client of a keyboard-and-mouse sharing
// server speaking the Barrier protocol over TCP, whose keys, buttons and
// pointer moves enter the input core as the local devices' would.
#pragma once

#include "util/osdep.h"

#include "io/channel-socket.h"
#include "ui/keymaps.h"
#include "zom/object.h"

#include <array>

#define TYPE_INPUT_BARRIER "input-barrier"
OBJECT_DECLARE_SIMPLE_TYPE(InputBarrier, INPUT_BARRIER)

// One message of either direction, length word excluded.
#define INPUT_BARRIER_MAX_MESSAGE 1024

struct InputBarrier {
    Object parent = {};
    ZIOChannelSocket *sioc = nullptr;
    guint ioc_tag = 0; // 0: not listening
    char *name = nullptr;
    int16_t x_origin = 0;
    int16_t y_origin = 0;
    int16_t width = 0;
    int16_t height = 0;
    SocketAddress saddr = {};
    // The message being received: its length word, then its body.  TCP
    // gives no message boundaries, so both are put together across reads.
    uint8_t buffer[INPUT_BARRIER_MAX_MESSAGE] = {};
    uint8_t len_word[4] = {};
    uint32_t len_fill = 0;
    uint32_t body_len = 0;
    uint32_t body_fill = 0;
};

// Generated from xkb-data and x11proto-dev by scripts/barrier-keymaps.py.
// X.org keyboard-driver key code (below the length) to Linux key code.
#define ZUVO_INPUT_MAP_XORGKBD_LEN 134
extern const std::array<uint16_t, ZUVO_INPUT_MAP_XORGKBD_LEN> zuvo_input_map_xorgkbd_to_linux;
// X11 keysym to Linux key code over the US layout, sorted by keysym.
typedef struct ZuvoKeysymLinux {
    uint16_t keysym;
    uint16_t linux_code;
} ZuvoKeysymLinux;
extern const ZuvoKeysymLinux zuvo_input_map_x11_to_linux[];
extern const size_t zuvo_input_map_x11_to_linux_len;
// The keysym names a keyboard layout file may use, ended by a null name.
extern const name2keysym_t barrier_keysym_names[];
extern const size_t barrier_keysym_names_len;

// The Linux code of an X11 keysym through the US table; 0: none.
unsigned int zuvo_input_x11_to_linux(uint32_t keysym);
// The Linux code of the server's key: its X.org key code BUTTON when that
// is one, else KEYID as a keysym; 0: no key.
unsigned int input_barrier_to_linux(int keyid, int button);
// Whether HOST names this machine only (input from elsewhere is not
// authenticated in the protocol's plain mode).
bool input_barrier_server_is_loopback(const char *host);
// Acts on one whole message body; false when the client stops listening.
bool input_barrier_handle_message(InputBarrier *ib, const uint8_t *body, uint32_t len);
