// "chardev-vc": the text-console character device.  Its options are parsed
// here as the console will take them; until the display console is built,
// opening one fails clearly instead of giving a console nobody can see.
// The display console replaces this file in place.
#include "util/osdep.h"

#include "ui/console-priv.h"
#include "chardev/char.h"
#include "util/error.h"
#include "util/module.h"
#include "zapi/zapi-visit-char.h"

#define TYPE_CHARDEV_VC "chardev-vc"

static void vc_chr_parse(ZuvoOpts *opts, ChardevBackend *backend, Error **errp)
{
    ChardevVC *vc = g_new0(ChardevVC, 1);
    backend->type = CHARDEV_BACKEND_KIND_VC;
    backend->u.vc.data = vc;
    zuvo_chr_parse_common(opts, zuvo_chr_common(vc));

    static const struct {
        const char *name;
        bool ChardevVC::*has;
        int64_t ChardevVC::*val;
    } sizes[] = {
        {"width", &ChardevVC::has_width, &ChardevVC::width},
        {"height", &ChardevVC::has_height, &ChardevVC::height},
        {"cols", &ChardevVC::has_cols, &ChardevVC::cols},
        {"rows", &ChardevVC::has_rows, &ChardevVC::rows},
    };
    for (const auto &s : sizes) {
        uint64_t v = zuvo_opt_get_number(opts, s.name, 0);
        if (v != 0) {
            vc->*s.has = true;
            vc->*s.val = (int64_t)v;
        }
    }
    const char *encoding = zuvo_opt_get(opts, "encoding");
    if (encoding) {
        int e = zapi_enum_parse(&ChardevVCEncoding_lookup, encoding, -1, errp);
        if (e < 0) {
            return;
        }
        vc->has_encoding = true;
        vc->encoding = (ChardevVCEncoding)e;
    }
}

static bool vc_chr_open(Chardev *chr, ChardevBackend *, Error **errp)
{
    error_setg(errp, "chardev '%s': text consoles are not available in this build", chr->label);
    return false;
}

static void char_vc_class_init(ObjectClass *oc, const void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->supports_size_opts = true;
    cc->supports_encoding_opts = true;
    cc->chr_parse = vc_chr_parse;
    cc->chr_open = vc_chr_open;
}

static const TypeInfo char_vc_type_info = {
    .name = TYPE_CHARDEV_VC,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(Chardev),
    .class_init = char_vc_class_init,
};

static void register_types(void)
{
    type_register_static(&char_vc_type_info);
}

type_init(register_types);

void zuvo_console_early_init(void)
{
    // Another display may have registered its own text-console device first.
    if (!object_class_by_name(TYPE_CHARDEV_VC)) {
        type_register_static(&char_vc_type_info);
    }
}

// No text console exists yet: nothing has a size to report or a cursor to
// blink when a listener registers.
void zuvo_text_console_update_size(ZuvoTextConsole *) {}

void vt100_update_cursor(void) {}

// Nor one to type into.
void zuvo_text_console_put_keysym(ZuvoTextConsole *, int) {}

bool zuvo_text_console_put_linux(ZuvoTextConsole *, unsigned int, bool)
{
    return false;
}

void zuvo_text_console_put_string(ZuvoTextConsole *, const char *, int) {}
