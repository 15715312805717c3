// What character devices need of record/replay: registering a device,
// recording its input and write results.  Record/replay is not built, so
// the mode stays off and the core never reaches these.
#pragma once

#include "util/osdep.h"

typedef struct Chardev Chardev;

void replay_register_char_driver(Chardev *chr);
void replay_chr_be_write(Chardev *s, const uint8_t *buf, int len);
void replay_char_write_event_save(int res, int offset);
void replay_char_write_event_load(int *res, int *offset);
int replay_char_read_all_load(uint8_t *buf);
void replay_char_read_all_save_error(int res);
void replay_char_read_all_save_buf(uint8_t *buf, int offset);
