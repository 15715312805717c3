// The test protocol server: the "ztest" object on a character device, its
// reply sink and the in-process entry.
#pragma once

#include "util/osdep.h"

#define TYPE_ZTEST "ztest"

typedef struct CharFrontend CharFrontend;
typedef struct Error Error;

typedef void ZTestSendFunc(void *opaque, const char *str);
// An extra command handler: true when it handled (and answered) WORDS.
typedef bool ZTestCommandCb(CharFrontend *chr, char **words);

// Creates the server on a character device made from CHRDEV (a UNIX socket
// or a loopback TCP address), logging to LOG (null: standard error,
// "none": nowhere).
bool ztest_server_init(const char *chrdev, const char *log, Error **errp);
// A server exists and its device has a peer connected.
bool ztest_driver(void);
void ztest_set_command_cb(ZTestCommandCb *pc_cb);
void ztest_server_set_send_handler(ZTestSendFunc *send, void *opaque);
// Feeds BUF to the server as if it had come from the device; complete lines
// run once the text ends with a newline.
void ztest_server_inproc_recv(void *opaque, const char *buf);
