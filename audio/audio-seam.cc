// Audio back-end lookup until audio exists: no back end has been created,
// so every id is unknown.
#include "util/osdep.h"
#include "audio/audio.h"
#include "util/error.h"

AudioBackend *audio_be_by_name(const char *name, Error **errp)
{
    error_setg(errp, "audiodev '%s' not found", name);
    return nullptr;
}

const char *audio_be_get_id(AudioBackend *be)
{
    // No back end can be handed in; a null one has the empty id.
    assert(!be);
    return "";
}
