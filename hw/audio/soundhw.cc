// The sound models of "-audio model=NAME": cards register a short name at
// start-up, the option selects one with its back end's id, and machine
// initialisation creates that card on the board's default bus.
#include "util/osdep.h"
#include "hw/audio/model.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev.h"
#include "system/zdev-monitor.h"
#include "util/error-report.h"
#include "util/error.h"

// Keeps a fixed table of sound cards, picks one entry by name and later builds that card.
// audio_set_model leaves the chosen entry and the back end's id in file statics, which
// audio_model_init reads, so registration must come before selection and selection before
// creation. An entry carries either a device type name or an init callback; the type name is
// tested first, and the unset one stays null.
struct audio_model {
    const char *name = nullptr;
    const char *descr = nullptr;
    const char *typename_ = nullptr;
    void (*init)(const char *audiodev) = nullptr;
};

// The last entry stays empty as the end of the table.
static struct audio_model audio_models[9];
static int audio_models_count;
static struct audio_model *selected;
static const char *audiodev_id;

void audio_register_model_with_cb(const char *name, const char *descr, void (*init)(const char *))
{
    // One slot is held back: nine slots take at most eight models, so a scan that stops at a null
    // name ends inside the array.
    assert(audio_models_count < int{ARRAY_SIZE(audio_models)} - 1);
    audio_models[audio_models_count++] = {.name = name, .descr = descr, .init = init};
}

void audio_register_model(const char *name, const char *descr, const char *typename_)
{
    assert(audio_models_count < int{ARRAY_SIZE(audio_models)} - 1);
    audio_models[audio_models_count++] = {.name = name, .descr = descr, .typename_ = typename_};
}

void audio_print_available_models(void)
{
    if (audio_models_count == 0) {
        printf("Machine has no user-selectable audio hardware "
               "(it may or may not have always-present audio hardware).\n");
        return;
    }
    printf("Valid audio device model names:\n");
    for (const struct audio_model *c = audio_models; c->name; c++) {
        printf("%-11s %s\n", c->name, c->descr);
    }
}

void audio_set_model(const char *name, const char *audiodev)
{
    if (selected) {
        error_report("only one -audio option is allowed");
        exit(1);
    }
    for (struct audio_model *c = audio_models; c->name; c++) {
        if (!strcmp(c->name, name)) {
            selected = c;
            // The pointer is kept, not a copy, so the string must live until audio_model_init
            // runs.
            audiodev_id = audiodev;
            return;
        }
    }
    error_report("Unknown audio device model `%s'", name);
    audio_print_available_models();
    exit(1);
}

void audio_model_init(void)
{
    struct audio_model *c = selected;
    if (!c) {
        return;
    }
    if (!c->typename_) {
        c->init(audiodev_id);
        return;
    }
    DeviceState *dev = zdev_new(c->typename_);
    BusState *bus = zdev_find_default_bus(DEVICE_GET_CLASS(dev), &error_fatal);
    // The property has to be in place before the device is realized on the next line.
    zdev_prop_set_string(dev, "audiodev", audiodev_id);
    zdev_realize_and_unref(dev, bus, &error_fatal);
}
