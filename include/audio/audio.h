// The audio back-end interface the sound cards use, and the configuration of
// back ends from the command line.  Cards never see a host sound API: they
// open voices on their back end and are called back from its timer.
#pragma once

#include "util/osdep.h"
#include "zom/object.h"
#include "zapi/zapi-types-audio.h"

typedef struct Error Error;
typedef struct _GDBusObjectManagerServer GDBusObjectManagerServer;

typedef struct AudioBackend AudioBackend;
typedef struct AudioBackendClass AudioBackendClass;
typedef struct SWVoiceOut SWVoiceOut;
typedef struct SWVoiceIn SWVoiceIn;
typedef struct CaptureVoiceOut CaptureVoiceOut;

#define TYPE_AUDIO_BACKEND "audio-backend"

// The format of a stream.
typedef struct audsettings {
    int freq = 0;
    int nchannels = 0;
    AudioFormat fmt = AUDIO_FORMAT_U8;
    bool big_endian = false;
} audsettings;

// Mute and per-channel volume, 255 is full volume; entry 0 left, 1 right.
typedef struct Volume {
    bool mute = false;
    int channels = 0;
    uint8_t vol[16] = {};
} Volume;

typedef void (*audio_callback_fn)(void *opaque, int avail);

typedef enum audcnotification_e {
    AUD_CNOTIFY_ENABLE = 0,
    AUD_CNOTIFY_DISABLE = 1,
} audcnotification_e;

struct audio_capture_ops {
    void (*notify)(void *opaque, audcnotification_e cmd) = nullptr;
    void (*capture)(void *opaque, const void *buf, int size) = nullptr;
    void (*destroy)(void *opaque) = nullptr;
};

struct AudioBackend {
    Object parent_obj;
};

struct AudioBackendClass {
    ObjectClass parent_class;
    bool (*realize)(AudioBackend *be, Audiodev *dev, Error **errp);
    const char *(*get_id)(AudioBackend *be);
    SWVoiceOut *(*open_out)(AudioBackend *be, SWVoiceOut *sw, const char *name,
                            void *callback_opaque, audio_callback_fn callback_fn,
                            const audsettings *as);
    SWVoiceIn *(*open_in)(AudioBackend *be, SWVoiceIn *sw, const char *name, void *callback_opaque,
                          audio_callback_fn callback_fn, const audsettings *as);
    void (*close_out)(AudioBackend *be, SWVoiceOut *sw);
    void (*close_in)(AudioBackend *be, SWVoiceIn *sw);
    bool (*is_active_out)(AudioBackend *be, SWVoiceOut *sw);
    bool (*is_active_in)(AudioBackend *be, SWVoiceIn *sw);
    void (*set_active_out)(AudioBackend *be, SWVoiceOut *sw, bool on);
    void (*set_active_in)(AudioBackend *be, SWVoiceIn *sw, bool on);
    void (*set_volume_out)(AudioBackend *be, SWVoiceOut *sw, Volume *vol);
    void (*set_volume_in)(AudioBackend *be, SWVoiceIn *sw, Volume *vol);
    size_t (*write)(AudioBackend *be, SWVoiceOut *sw, void *buf, size_t size);
    size_t (*read)(AudioBackend *be, SWVoiceIn *sw, void *buf, size_t size);
    int (*get_buffer_size_out)(AudioBackend *be, SWVoiceOut *sw);
    CaptureVoiceOut *(*add_capture)(AudioBackend *be, const audsettings *as,
                                    const struct audio_capture_ops *ops, void *opaque);
    void (*del_capture)(AudioBackend *be, CaptureVoiceOut *cap, void *cb_opaque);
    bool (*set_dbus_server)(AudioBackend *be, GDBusObjectManagerServer *manager, bool p2p,
                            Error **errp);
};

// ---- What the cards call ----------------------------------------------------

// Fills an empty slot with the default back end; false (errp set) without one.
[[nodiscard]] bool audio_be_check(AudioBackend **be, Error **errp);
SWVoiceOut *audio_be_open_out(AudioBackend *be, SWVoiceOut *sw, const char *name,
                              void *callback_opaque, audio_callback_fn callback_fn,
                              const audsettings *as);
SWVoiceIn *audio_be_open_in(AudioBackend *be, SWVoiceIn *sw, const char *name,
                            void *callback_opaque, audio_callback_fn callback_fn,
                            const audsettings *as);
void audio_be_close_out(AudioBackend *be, SWVoiceOut *sw);
void audio_be_close_in(AudioBackend *be, SWVoiceIn *sw);
bool audio_be_is_active_out(AudioBackend *be, SWVoiceOut *sw);
bool audio_be_is_active_in(AudioBackend *be, SWVoiceIn *sw);
void audio_be_set_active_out(AudioBackend *be, SWVoiceOut *sw, bool on);
void audio_be_set_active_in(AudioBackend *be, SWVoiceIn *sw, bool on);
void audio_be_set_volume_out(AudioBackend *be, SWVoiceOut *sw, Volume *vol);
void audio_be_set_volume_in(AudioBackend *be, SWVoiceIn *sw, Volume *vol);
size_t audio_be_write(AudioBackend *be, SWVoiceOut *sw, void *buf, size_t size);
size_t audio_be_read(AudioBackend *be, SWVoiceIn *sw, void *buf, size_t size);
int audio_be_get_buffer_size_out(AudioBackend *be, SWVoiceOut *sw);
CaptureVoiceOut *audio_be_add_capture(AudioBackend *be, const audsettings *as,
                                      const struct audio_capture_ops *ops, void *cb_opaque);
void audio_be_del_capture(AudioBackend *be, CaptureVoiceOut *cap, void *cb_opaque);
bool audio_be_can_set_dbus_server(AudioBackend *be);
[[nodiscard]] bool audio_be_set_dbus_server(AudioBackend *be, GDBusObjectManagerServer *server,
                                            bool p2p, Error **errp);
// The back end's id, or the empty string for null.
const char *audio_be_get_id(AudioBackend *be);
// Creates "audio-<driver>" and realizes it with the options, which it owns
// from then on (also on failure, where they are freed).
AudioBackend *audio_be_new(Audiodev *dev, Error **errp);

// ---- Configuration --------------------------------------------------------------

// "-audiodev": "help"/"?" lists the drivers and exits; else the text is
// queued (a parse or validation error ends the process).
void audio_parse_option(const char *opt);
void audio_add_audiodev(Audiodev *dev);
void audio_add_default_audiodev(Audiodev *dev, Error **errp);
void audio_create_default_audiodevs(void);
void audio_init_audiodevs(void);
AudioBackend *audio_init(Audiodev *dev, Error **errp);
AudioBackend *audio_get_default_audio_be(Error **errp);
// Null with "audiodev '%s' not found" when no back end has that id.
AudioBackend *audio_be_by_name(const char *name, Error **errp);
AudioBackendClass *audio_be_class_by_name(const char *name);
void audio_help(void);
void audio_cleanup(void);
const char *audio_application_name(void);

// Fills the defaults of a record; the first invalid direction is reported.
[[nodiscard]] bool audio_validate_opts(Audiodev *dev, Error **errp);
AudiodevPerDirectionOptions *audio_get_pdo_out(Audiodev *dev);
AudiodevPerDirectionOptions *audio_get_pdo_in(Audiodev *dev);
audsettings audiodev_to_audsettings(AudiodevPerDirectionOptions *pdo);
int audio_format_bits(AudioFormat fmt);
uint32_t audio_buffer_frames(AudiodevPerDirectionOptions *pdo, audsettings *as, int def_usecs);
uint32_t audio_buffer_samples(AudiodevPerDirectionOptions *pdo, audsettings *as, int def_usecs);
uint32_t audio_buffer_bytes(AudiodevPerDirectionOptions *pdo, audsettings *as, int def_usecs);

// Forgets every queued record and the default back end (tests only).
void audio_reset_config_for_test(void);
