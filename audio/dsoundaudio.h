// The DirectSound driver's voices and conversions, for its tests.
#pragma once

#include "util/osdep.h"
#include "audio/audio_int.h"
#include "compat/win32/sound-buffers.h"

struct AudioDsound {
    AudioMixengBackend parent_obj;
    LPDIRECTSOUND dsound;
    LPDIRECTSOUNDCAPTURE dsound_capture;
    audsettings settings;
};

struct DSoundVoiceOut {
    HWVoiceOut hw;
    LPDIRECTSOUNDBUFFER dsound_buffer;
    bool first_time; // the first free-space query takes the write cursor
};

struct DSoundVoiceIn {
    HWVoiceIn hw;
    LPDIRECTSOUNDCAPTUREBUFFER dsound_capture_buffer;
    bool first_time;
};

int waveformat_from_audio_settings(WAVEFORMATEX *wfx, audsettings *as);
int waveformat_to_audio_settings(WAVEFORMATEX *wfx, audsettings *as);
// The text of a DirectSound result, or null.
const char *dserror(HRESULT hr);
