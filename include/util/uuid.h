// RFC 4122 UUIDs held in their big-endian byte layout.
#pragma once

#include <stdint.h>
#include <glib.h>

typedef struct ZuvoUUID {
    union {
        unsigned char data[16] = {};
        struct {
            // Generated in BE byte order; bswap for the LE GUID layout.
            uint32_t time_low;
            uint16_t time_mid;
            uint16_t time_high_and_version;
            uint8_t clock_seq_and_reserved;
            uint8_t clock_seq_low;
            uint8_t node[6];
        } fields;
    };
} ZuvoUUID;

static_assert(sizeof(ZuvoUUID) == 16, "UUID is 16 bytes");

#define UUID_STR_LEN (36 + 1)

void zuvo_uuid_generate(ZuvoUUID *out);
int zuvo_uuid_is_null(const ZuvoUUID *uu);
int zuvo_uuid_is_equal(const ZuvoUUID *lhv, const ZuvoUUID *rhv);
// OUT must hold UUID_STR_LEN bytes.
void zuvo_uuid_unparse(const ZuvoUUID *uuid, char *out);
char *zuvo_uuid_unparse_strdup(const ZuvoUUID *uuid);
// 0, or -1 when STR is not exactly 36 characters in the 8-4-4-4-12 form.
int zuvo_uuid_parse(const char *str, ZuvoUUID *uuid);
// Swaps the first three fields between big- and little-endian layout.
ZuvoUUID zuvo_uuid_bswap(ZuvoUUID uuid);
uint32_t zuvo_uuid_hash(const void *uuid);
