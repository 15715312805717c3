// The sound models selectable with "-audio model=NAME".
#pragma once

#include "util/osdep.h"

void audio_register_model_with_cb(const char *name, const char *descr, void (*init)(const char *));
void audio_register_model(const char *name, const char *descr, const char *typename_);
void audio_print_available_models(void);
void audio_set_model(const char *name, const char *audiodev_id);
void audio_model_init(void);
