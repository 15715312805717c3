// What device properties need of audio: finding an audio back end by id.
#pragma once

#include "util/osdep.h"

typedef struct AudioBackend AudioBackend;
typedef struct Error Error;

// Null with "audiodev '%s' not found" when no back end has that id.
AudioBackend *audio_be_by_name(const char *name, Error **errp);
// The back end's id, or the empty string for null.
const char *audio_be_get_id(AudioBackend *be);
