// The back-end interface the cards call: each function finds the back end's
// class and runs its operation.  A null voice makes every voice function a
// no-op, so a card whose voice failed to open carries on silently.
#include "util/osdep.h"
#include "audio/audio.h"
#include "trace/trace-audio.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/util.h"
#include "zapi/zapi-visit-audio.h"

// Looks up the class of the back end it is given at each call and jumps through that class's
// function table, keeping no state between calls. A card first runs audio_be_check, which fills in
// a back end where none is set, then gets voices from the open calls and hands them to the other
// functions. audio_be_new turns options into a back end: the driver name picks a type, an object
// of it is made, and realize takes over the options. The abstract type registered at the end is
// the ancestor such a type must have.
static AudioBackendClass *be_class(AudioBackend *be)
{
    return OBJECT_GET_CLASS(AudioBackendClass, be, TYPE_AUDIO_BACKEND);
}

// A back end already in *be is kept as it is; a null one is replaced by the default. The result
// tells whether *be holds a back end afterwards.
bool audio_be_check(AudioBackend **be, Error **errp)
{
    assert(be != nullptr);
    if (*be) {
        return true;
    }
    *be = audio_get_default_audio_be(errp);
    return *be != nullptr;
}

SWVoiceOut *audio_be_open_out(AudioBackend *be, SWVoiceOut *sw, const char *name,
                              void *callback_opaque, audio_callback_fn callback_fn,
                              const audsettings *as)
{
    // The voice may be null here, which asks for a new one. The mixing engine may free the voice
    // passed in, on failure as well as on a change of format, so the caller must go on with the
    // returned pointer alone.
    assert(name && callback_fn && as);
    return be_class(be)->open_out(be, sw, name, callback_opaque, callback_fn, as);
}

SWVoiceIn *audio_be_open_in(AudioBackend *be, SWVoiceIn *sw, const char *name,
                            void *callback_opaque, audio_callback_fn callback_fn,
                            const audsettings *as)
{
    assert(name && callback_fn && as);
    return be_class(be)->open_in(be, sw, name, callback_opaque, callback_fn, as);
}

void audio_be_close_out(AudioBackend *be, SWVoiceOut *sw)
{
    // The class is looked up before the voice is tested, so the back end has to be a valid object
    // even when the voice is null.
    AudioBackendClass *k = be_class(be);
    if (sw) {
        k->close_out(be, sw);
    }
}

void audio_be_close_in(AudioBackend *be, SWVoiceIn *sw)
{
    AudioBackendClass *k = be_class(be);
    if (sw) {
        k->close_in(be, sw);
    }
}

bool audio_be_is_active_out(AudioBackend *be, SWVoiceOut *sw)
{
    AudioBackendClass *k = be_class(be);
    return sw ? k->is_active_out(be, sw) : false;
}

bool audio_be_is_active_in(AudioBackend *be, SWVoiceIn *sw)
{
    AudioBackendClass *k = be_class(be);
    return sw ? k->is_active_in(be, sw) : false;
}

void audio_be_set_active_out(AudioBackend *be, SWVoiceOut *sw, bool on)
{
    AudioBackendClass *k = be_class(be);
    if (!sw) {
        return;
    }
    trace_audio_be_set_active_out(sw, on);
    k->set_active_out(be, sw, on);
}

void audio_be_set_active_in(AudioBackend *be, SWVoiceIn *sw, bool on)
{
    AudioBackendClass *k = be_class(be);
    if (!sw) {
        return;
    }
    trace_audio_be_set_active_in(sw, on);
    k->set_active_in(be, sw, on);
}

void audio_be_set_volume_out(AudioBackend *be, SWVoiceOut *sw, Volume *vol)
{
    AudioBackendClass *k = be_class(be);
    if (sw) {
        k->set_volume_out(be, sw, vol);
    }
}

void audio_be_set_volume_in(AudioBackend *be, SWVoiceIn *sw, Volume *vol)
{
    AudioBackendClass *k = be_class(be);
    if (sw) {
        k->set_volume_in(be, sw, vol);
    }
}

size_t audio_be_write(AudioBackend *be, SWVoiceOut *sw, void *buf, size_t size)
{
    AudioBackendClass *k = be_class(be);
    // The result counts the bytes taken, which may be fewer than offered; a null voice takes 0.
    return sw ? k->write(be, sw, buf, size) : 0;
}

size_t audio_be_read(AudioBackend *be, SWVoiceIn *sw, void *buf, size_t size)
{
    AudioBackendClass *k = be_class(be);
    return sw ? k->read(be, sw, buf, size) : 0;
}

int audio_be_get_buffer_size_out(AudioBackend *be, SWVoiceOut *sw)
{
    AudioBackendClass *k = be_class(be);
    return sw ? k->get_buffer_size_out(be, sw) : 0;
}

// Taps of the mixed output come with the capture commands; until then no
// back end offers them and nothing asks.
CaptureVoiceOut *audio_be_add_capture(AudioBackend *be, const audsettings *as,
                                      const struct audio_capture_ops *ops, void *cb_opaque)
{
    assert(as && ops);
    AudioBackendClass *k = be_class(be);
    // The capture operations are optional in the class, and without one the caller gets null, the
    // same answer as for a capture that was refused.
    return k->add_capture ? k->add_capture(be, as, ops, cb_opaque) : nullptr;
}

void audio_be_del_capture(AudioBackend *be, CaptureVoiceOut *cap, void *cb_opaque)
{
    AudioBackendClass *k = be_class(be);
    if (cap && k->del_capture) {
        k->del_capture(be, cap, cb_opaque);
    }
}

bool audio_be_can_set_dbus_server(AudioBackend *be)
{
    // The operation doubles as the capability flag: a class supports a server exactly when it
    // fills in this pointer.
    return be_class(be)->set_dbus_server != nullptr;
}

bool audio_be_set_dbus_server(AudioBackend *be, GDBusObjectManagerServer *server, bool p2p,
                              Error **errp)
{
    assert(server != nullptr);
    AudioBackendClass *k = be_class(be);
    if (!k->set_dbus_server) {
        error_setg(errp, "Audiodev '%s' is not compatible with DBus", audio_be_get_id(be));
        return false;
    }
    return k->set_dbus_server(be, server, p2p, errp);
}

const char *audio_be_get_id(AudioBackend *be)
{
    // Unlike the voice functions, this one accepts a null back end, so messages can print the
    // result directly.
    if (!be) {
        return "";
    }
    return be_class(be)->get_id(be);
}

AudioBackend *audio_be_new(Audiodev *dev, Error **errp)
{
    const char *driver = zapi_enum_lookup(&AudiodevDriver_lookup, dev->driver);
    // A driver named foo is looked up as the type audio-foo.
    g_autofree char *type = g_strdup_printf("audio-%s", driver);
    ObjectClass *oc = module_object_class_by_name(type);
    // The name must belong to a type that exists, descends from the back-end type and can be
    // instantiated. On failure the options are freed here, since no object has taken them over
    // yet.
    if (!oc || !object_class_dynamic_cast(oc, TYPE_AUDIO_BACKEND) || object_class_is_abstract(oc)) {
        error_setg(errp, "Unknown audio driver `%s'", driver);
        zapi_free_Audiodev(dev);
        return nullptr;
    }
    Object *obj = object_new_with_class(oc);
    AudioBackend *be = static_cast<AudioBackend *>(static_cast<void *>(obj));
    // After realize the options are not freed here: the mixing engine stores them in the object
    // and frees them when the object is finalized.
    if (!be_class(be)->realize(be, dev, errp)) {
        object_unref(obj);
        return nullptr;
    }
    return be;
}

static void audio_be_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_AUDIO_BACKEND,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(AudioBackend),
        .abstract = true,
        .class_size = sizeof(AudioBackendClass),
    };
    type_register_static(&info);
}
type_init(audio_be_register_types)
