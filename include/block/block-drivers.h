// The block driver registry: registration at start-up, lookups by format
// and protocol name, probing, the file-name rules that choose a protocol,
// and the list of formats for help output.
#pragma once

#include "util/osdep.h"
#include "block/block_int.h"

typedef ZLIST_HEAD(BdrvDrivers, BlockDriver) BdrvDrivers;
// Every registered table, in the fixed walk order.
extern BdrvDrivers bdrv_drivers;

void bdrv_register(BlockDriver *bdrv);
// Runs every driver's block init function once; the first also turns the
// whitelist on (both of its lists are empty: every format is allowed).
void bdrv_init(void);
void bdrv_init_with_whitelist(void);
bool bdrv_uses_whitelist(void);
BlockDriver *bdrv_find_format(const char *format_name);
bool bdrv_format_is_whitelisted(const char *format_name, bool read_only);
bool bdrv_is_whitelisted(BlockDriver *drv, bool read_only);
// The best-scoring content probe over BUF (ties to the first met), or null.
BlockDriver *bdrv_probe_all(const uint8_t *buf, int buf_size, const char *filename);
BlockDriver *bdrv_find_protocol(const char *filename, bool allow_protocol_prefix, Error **errp);

bool is_windows_drive(const char *filename);
bool path_has_protocol(const char *path);
void bdrv_parse_filename_strip_prefix(const char *filename, const char *prefix, ZDict *options);

void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque,
                         bool read_only);
void bdrv_show_help(void);
