// Audio back ends from the command line: "-audiodev" records validated and
// completed when queued, created as children of "audiodevs" before the
// machine, and the default back end tried lazily from the "-audio" records
// or a fixed priority list.
#include "util/osdep.h"

#include <array>
#include "audio/audio.h"
#include "audio/audio_int.h"
#include "system/system.h"
#include "util/error.h"
#include "util/queue.h"
#include "zapi/clone-visitor.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zapi-commands-audio.h"
#include "zapi/zapi-visit-audio.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zdict.h"

// Every driver's per-direction record begins with the common members, in
// the same order: the common view of the SDL record is the record itself.
static_assert(offsetof(AudiodevSdlPerDirectionOptions, has_buffer_count) ==
              sizeof(AudiodevPerDirectionOptions));
static_assert(offsetof(AudiodevSdlPerDirectionOptions, buffer_length) ==
              offsetof(AudiodevPerDirectionOptions, buffer_length));
static_assert(std::is_standard_layout_v<AudiodevSdlPerDirectionOptions> &&
              std::is_standard_layout_v<AudiodevPerDirectionOptions>);

typedef struct AudiodevListEntry {
    Audiodev *dev = nullptr;
    ZSIMPLEQ_ENTRY(AudiodevListEntry) next = {};
} AudiodevListEntry;

typedef ZSIMPLEQ_HEAD(AudiodevListHead, AudiodevListEntry) AudiodevListHead;

static AudiodevListHead audiodevs = ZSIMPLEQ_HEAD_INITIALIZER(audiodevs);
static AudiodevListHead default_audiodevs = ZSIMPLEQ_HEAD_INITIALIZER(default_audiodevs);
static AudioBackend *default_audio_be;

// "spice" has no driver here; it keeps its place so the order reads as the
// list is documented.
static const char *const audio_prio_list[] = {"dbus", "spice", "dsound", "sdl", "none"};

static AudiodevPerDirectionOptions *common_view(AudiodevSdlPerDirectionOptions *sdl)
{
    return reinterpret_cast<AudiodevPerDirectionOptions *>(sdl);
}

static AudiodevPerDirectionOptions **pdo_slot(Audiodev *dev, bool out)
{
    switch (dev->driver) {
    case AUDIODEV_DRIVER_NONE:
        return out ? &dev->u.none.out : &dev->u.none.in;
    case AUDIODEV_DRIVER_DBUS:
        return out ? &dev->u.dbus.out : &dev->u.dbus.in;
    case AUDIODEV_DRIVER_DSOUND:
        return out ? &dev->u.dsound.out : &dev->u.dsound.in;
    case AUDIODEV_DRIVER_SDL:
        return reinterpret_cast<AudiodevPerDirectionOptions **>(out ? &dev->u.sdl.out
                                                                    : &dev->u.sdl.in);
    case AUDIODEV_DRIVER_WAV:
        return out ? &dev->u.wav.out : &dev->u.wav.in;
    default:
        g_assert_not_reached();
    }
}

AudiodevPerDirectionOptions *audio_get_pdo_out(Audiodev *dev)
{
    return *pdo_slot(dev, true);
}

AudiodevPerDirectionOptions *audio_get_pdo_in(Audiodev *dev)
{
    return *pdo_slot(dev, false);
}

static void audio_create_pdos(Audiodev *dev)
{
    for (bool out : std::array{false, true}) {
        AudiodevPerDirectionOptions **slot = pdo_slot(dev, out);
        if (*slot) {
            continue;
        }
        if (dev->driver == AUDIODEV_DRIVER_SDL) {
            *slot = common_view(g_new0(AudiodevSdlPerDirectionOptions, 1));
        } else {
            *slot = g_new0(AudiodevPerDirectionOptions, 1);
        }
    }
}

static bool audio_validate_per_direction_opts(AudiodevPerDirectionOptions *pdo, Error **errp)
{
    if (!pdo->has_mixing_engine) {
        pdo->has_mixing_engine = true;
        pdo->mixing_engine = true;
    }
    if (!pdo->has_fixed_settings) {
        pdo->has_fixed_settings = true;
        pdo->fixed_settings = pdo->mixing_engine;
    }
    if (!pdo->fixed_settings && (pdo->has_frequency || pdo->has_channels || pdo->has_format)) {
        error_setg(errp, "You can't use frequency, channels or format with fixed-settings=off");
        return false;
    }
    if (!pdo->mixing_engine && pdo->fixed_settings) {
        error_setg(errp, "You can't use fixed-settings without mixeng");
        return false;
    }
    if (!pdo->fixed_settings) {
        pdo->has_frequency = pdo->has_channels = pdo->has_format = true;
        pdo->frequency = 44100;
        pdo->channels = 2;
        pdo->format = AUDIO_FORMAT_S16;
        if (!pdo->has_voices) {
            pdo->has_voices = true;
            pdo->voices = pdo->mixing_engine ? 1 : INT_MAX;
        }
        return true;
    }
    if (!pdo->has_frequency) {
        pdo->has_frequency = true;
        pdo->frequency = 44100;
    }
    if (!pdo->has_channels) {
        pdo->has_channels = true;
        pdo->channels = 2;
    }
    if (!pdo->has_voices) {
        pdo->has_voices = true;
        pdo->voices = 1;
    }
    if (!pdo->has_format) {
        pdo->has_format = true;
        pdo->format = AUDIO_FORMAT_S16;
    }
    return true;
}

bool audio_validate_opts(Audiodev *dev, Error **errp)
{
    audio_create_pdos(dev);
    if (!audio_validate_per_direction_opts(audio_get_pdo_in(dev), errp) ||
        !audio_validate_per_direction_opts(audio_get_pdo_out(dev), errp)) {
        return false;
    }
    if (!dev->has_timer_period) {
        dev->has_timer_period = true;
        dev->timer_period = 10000;
    }
    return true;
}

static void audiodev_queue(AudiodevListHead *head, Audiodev *dev)
{
    AudiodevListEntry *e = g_new0(AudiodevListEntry, 1);
    e->dev = dev;
    ZSIMPLEQ_INSERT_TAIL(head, e, next);
}

void audio_help(void)
{
    printf("Available audio drivers:\n");
    for (int i = 0; i < AUDIODEV_DRIVER__MAX; i++) {
        const char *name = zapi_enum_lookup(&AudiodevDriver_lookup, i);
        if (audio_be_class_by_name(name)) {
            printf("%s\n", name);
        }
    }
}

void audio_parse_option(const char *opt)
{
    if (!strcmp(opt, "help") || !strcmp(opt, "?")) {
        audio_help();
        exit(0);
    }
    Visitor *v = zobject_input_visitor_new_str(opt, "driver", &error_fatal);
    Audiodev *dev = nullptr;
    visit_type_Audiodev(v, nullptr, &dev, &error_fatal);
    visit_free(v);
    audio_add_audiodev(dev);
}

void audio_add_audiodev(Audiodev *dev)
{
    if (!audio_validate_opts(dev, &error_fatal)) {
        return;
    }
    audiodev_queue(&audiodevs, dev);
}

void audio_add_default_audiodev(Audiodev *dev, Error **errp)
{
    if (!audio_validate_opts(dev, errp)) {
        zapi_free_Audiodev(dev);
        return;
    }
    audiodev_queue(&default_audiodevs, dev);
}

AudioBackendClass *audio_be_class_by_name(const char *name)
{
    g_autofree char *type = g_strdup_printf("audio-%s", name);
    ObjectClass *oc = module_object_class_by_name(type);
    if (!oc || !object_class_dynamic_cast(oc, TYPE_AUDIO_BACKEND)) {
        return nullptr;
    }
    return OBJECT_CLASS_CHECK(AudioBackendClass, oc, TYPE_AUDIO_BACKEND);
}

void audio_create_default_audiodevs(void)
{
    for (const char *name : audio_prio_list) {
        if (!audio_be_class_by_name(name)) {
            continue;
        }
        ZDict *dict = zdict_new();
        zdict_put_str(dict, "driver", name);
        zdict_put_str(dict, "id", "#default");
        Visitor *v = zobject_input_visitor_new_keyval(ZOBJECT(dict));
        zobject_unref(dict);
        Audiodev *dev = nullptr;
        visit_type_Audiodev(v, nullptr, &dev, &error_fatal);
        visit_free(v);
        audio_add_default_audiodev(dev, &error_abort);
    }
}

void audio_init_audiodevs(void)
{
    AudiodevListEntry *e;
    ZSIMPLEQ_FOREACH(e, &audiodevs, next)
    {
        audio_init(ZAPI_CLONE(Audiodev, e->dev), &error_fatal);
    }
}

static AudioBackend *audio_be_from_defaults(Error **errp)
{
    while (!ZSIMPLEQ_EMPTY(&default_audiodevs)) {
        AudiodevListEntry *e = ZSIMPLEQ_FIRST(&default_audiodevs);
        ZSIMPLEQ_REMOVE_HEAD(&default_audiodevs, next);
        Audiodev *dev = e->dev;
        g_free(e);
        AudioBackend *be = audio_be_new(dev, nullptr);
        if (be) {
            return be;
        }
    }
    error_setg(errp, "no default audio driver available");
    return nullptr;
}

AudioBackend *audio_init(Audiodev *dev, Error **errp)
{
    AudioBackend *be;
    if (dev) {
        be = audio_be_new(dev, errp);
    } else {
        assert(!default_audio_be);
        be = audio_be_from_defaults(errp);
    }
    if (!be) {
        return nullptr;
    }
    if (!object_property_try_add_child(object_get_container("audiodevs"), audio_be_get_id(be),
                                       OBJECT(be), errp)) {
        object_unref(OBJECT(be));
        return nullptr;
    }
    object_unref(OBJECT(be));
    return be;
}

AudioBackend *audio_get_default_audio_be(Error **errp)
{
    if (!default_audio_be) {
        ERRP_GUARD();
        default_audio_be = audio_init(nullptr, errp);
        if (!default_audio_be && !ZSIMPLEQ_EMPTY(&audiodevs)) {
            error_append_hint(errp, "Perhaps you wanted to use -audio or set audiodev=%s?\n",
                              ZSIMPLEQ_FIRST(&audiodevs)->dev->id);
        }
    }
    return default_audio_be;
}

AudioBackend *audio_be_by_name(const char *name, Error **errp)
{
    Object *obj = object_resolve_path_component(object_get_container("audiodevs"), name);
    if (!obj || !object_dynamic_cast(obj, TYPE_AUDIO_BACKEND)) {
        error_setg(errp, "audiodev '%s' not found", name);
        return nullptr;
    }
    return static_cast<AudioBackend *>(static_cast<void *>(obj));
}

AudiodevList *zmp_query_audiodevs(Error **)
{
    AudiodevList *ret = nullptr;
    AudiodevListEntry *e;
    ZSIMPLEQ_FOREACH(e, &audiodevs, next)
    {
        AudiodevList *node = g_new0(AudiodevList, 1);
        node->value = ZAPI_CLONE(Audiodev, e->dev);
        node->next = ret;
        ret = node;
    }
    return ret;
}

void audio_cleanup(void)
{
    // A back end that a card's voice still holds outlives the container;
    // its WAV file is completed now all the same.
    audio_wav_complete_open_files();
    default_audio_be = nullptr;
    Object *container = object_resolve_path_component(object_get_root(), "audiodevs");
    if (container) {
        object_unparent(container);
    }
}

const char *audio_application_name(void)
{
    const char *vm_name = zuvo_get_vm_name();
    return vm_name ? vm_name : "zuvo";
}

static void free_queue(AudiodevListHead *head)
{
    while (!ZSIMPLEQ_EMPTY(head)) {
        AudiodevListEntry *e = ZSIMPLEQ_FIRST(head);
        ZSIMPLEQ_REMOVE_HEAD(head, next);
        zapi_free_Audiodev(e->dev);
        g_free(e);
    }
}

void audio_reset_config_for_test(void)
{
    free_queue(&audiodevs);
    free_queue(&default_audiodevs);
    default_audio_be = nullptr;
    Object *container = object_get_container("audiodevs");
    GSList *children = nullptr;
    object_child_foreach(
        container,
        [](Object *child, void *opaque) {
            *static_cast<GSList **>(opaque) =
                g_slist_prepend(*static_cast<GSList **>(opaque), child);
            return 0;
        },
        &children);
    for (GSList *l = children; l; l = l->next) {
        object_unparent(static_cast<Object *>(l->data));
    }
    g_slist_free(children);
}
