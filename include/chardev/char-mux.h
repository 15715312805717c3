// The multiplexer: up to four front ends share one back end, the focused
// one receives the input, and an escape key followed by a command key
// switches the focus, prints help, stamps output lines or quits.
#pragma once

#include "chardev/char-fe.h"

enum { MAX_MUX = 4, MUX_BUFFER_SIZE = 32, MUX_BUFFER_MASK = MUX_BUFFER_SIZE - 1 };

struct MuxChardev {
    Chardev parent;
    CharFrontend *frontends[MAX_MUX] = {};
    CharFrontend chr = {};
    unsigned long mux_bitset = 0;
    int focus = -1;
    bool term_got_escape = false;
    uint8_t buffer[MAX_MUX][MUX_BUFFER_SIZE] = {};
    uint32_t prod[MAX_MUX] = {};
    uint32_t cons[MAX_MUX] = {};
    int timestamps = 0;
    bool linestart = false;
    int64_t timestamps_start = -1;
};
typedef struct MuxChardev MuxChardev;

DECLARE_INSTANCE_CHECKER(MuxChardev, MUX_CHARDEV, TYPE_CHARDEV_MUX)

// Takes the lowest free slot for C and stores it in *TAG; fails when all
// four are in use.
[[nodiscard]] bool mux_chr_attach_frontend(MuxChardev *d, CharFrontend *c, unsigned int *tag,
                                           Error **errp);
// Frees slot TAG; false when it was not in use.  The focus stays.
bool mux_chr_detach_frontend(MuxChardev *d, unsigned int tag);
// Gives the focus to slot FOCUS, which must be in use: MUX_OUT to the
// previous front end, MUX_IN to the new one.
void mux_set_focus(Chardev *chr, unsigned int focus);
// Delivers EVENT to every attached front end in slot order once the
// multiplexers may announce themselves.
void mux_chr_send_all_event(Chardev *chr, ZUVOChrEvent event);

// Devices created between these two calls announce their open state to
// their front ends only at the second, when those are attached.
void suspend_mux_open(void);
void resume_mux_open(void);
