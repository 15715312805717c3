// The SDL driver's voices and the pieces of it the tests drive directly:
// the format tables, the buffer size and the two SDL callbacks.
#pragma once

#include "util/osdep.h"
#include "audio/audio_int.h"

#include <SDL.h>

struct SDLVoiceOut {
    HWVoiceOut hw;
    int exit;        // being shut down: the callback plays silence
    int initialized; // between a successful init and fini
    Audiodev *dev;
    SDL_AudioDeviceID devid;
};

struct SDLVoiceIn {
    HWVoiceIn hw;
    int exit;
    int initialized;
    Audiodev *dev;
    SDL_AudioDeviceID devid;
};

SDL_AudioFormat sdl_requested_format(AudioFormat fmt);
bool sdl_obtained_format(SDL_AudioFormat sdlfmt, AudioFormat *fmt, int *endianness);
uint16_t sdl_buffer_frames(AudiodevPerDirectionOptions *pdo, audsettings *as);
void sdl_callback_out(void *opaque, Uint8 *buf, int len);
void sdl_callback_in(void *opaque, Uint8 *buf, int len);
