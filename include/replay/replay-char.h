// What character devices need of record/replay: registering a device,
// recording its input and the results of its writes and blocking reads.
#pragma once

#include "util/osdep.h"

typedef struct Chardev Chardev;

void replay_register_char_driver(Chardev *chr);
void replay_chr_be_write(Chardev *s, const uint8_t *buf, int len);
// The bytes S received in a recording that still wait in the event queue:
// the front end's room is that much smaller than it says.
int replay_chr_be_queued(Chardev *s);
void replay_char_write_event_save(int res, int offset);
void replay_char_write_event_load(int *res, int *offset);
// The logged result of a blocking read into BUF, which holds LEN bytes.
int replay_char_read_all_load(uint8_t *buf, int len);
void replay_char_read_all_save_error(int res);
void replay_char_read_all_save_buf(uint8_t *buf, int offset);
