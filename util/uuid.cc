// RFC 4122 UUIDs: random version-4 generation, text form, GUID byte swap.
#include "util/osdep.h"
#include "util/uuid.h"

// Works on the sixteen raw bytes of a UUID: generation fills them, text conversion goes through
// them one byte at a time in both directions, and comparison and hashing read them all. Only the
// byte swap uses the typed fields, because it must reverse the three leading integers separately.
void zuvo_uuid_generate(ZuvoUUID *uuid)
{
    uint32_t tmp[4];
    for (int i = 0; i < 4; i++) {
        tmp[i] = g_random_int();
    }
    memcpy(uuid->data, tmp, sizeof(tmp));
    // Variant 10 in the top bits of clock_seq_hi, version 4 in time_hi.
    uuid->data[8] = (uuid->data[8] & 0x3f) | 0x80;
    // A random 0xab here becomes 0x4b, and 0xff in byte 8 becomes 0xbf; the other 122 bits stay
    // random.
    uuid->data[6] = (uuid->data[6] & 0x0f) | 0x40;
}

int zuvo_uuid_is_null(const ZuvoUUID *uu)
{
    static const ZuvoUUID null_uuid;
    return zuvo_uuid_is_equal(uu, &null_uuid);
}

int zuvo_uuid_is_equal(const ZuvoUUID *lhv, const ZuvoUUID *rhv)
{
    return memcmp(lhv->data, rhv->data, sizeof(lhv->data)) == 0;
}

// OUT needs room for 37 bytes: 32 digits, 4 dashes and the terminator.
void zuvo_uuid_unparse(const ZuvoUUID *uuid, char *out)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *uu = uuid->data;
    for (int i = 0; i < 16; i++) {
        *out++ = hex[uu[i] >> 4];
        *out++ = hex[uu[i] & 0xf];
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            *out++ = '-';
        }
    }
    *out = '\0';
}

char *zuvo_uuid_unparse_strdup(const ZuvoUUID *uuid)
{
    char *out = static_cast<char *>(g_malloc(UUID_STR_LEN));
    zuvo_uuid_unparse(uuid, out);
    return out;
}

int zuvo_uuid_parse(const char *str, ZuvoUUID *uuid)
{
    // The exact length also keeps the str[pos + 1] read below inside the string.
    if (strlen(str) != 36) {
        return -1;
    }
    // Decoding into a local array leaves *uuid untouched when a later character is rejected.
    unsigned char bytes[16];
    int n = 0;
    for (int pos = 0; pos < 36;) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            if (str[pos] != '-') {
                return -1;
            }
            pos++;
            continue;
        }
        int hi = g_ascii_xdigit_value(str[pos]);
        int lo = g_ascii_xdigit_value(str[pos + 1]);
        if (hi < 0 || lo < 0) {
            return -1;
        }
        bytes[n++] = (unsigned char)(hi << 4 | lo);
        pos += 2;
    }
    memcpy(uuid->data, bytes, sizeof(bytes));
    return 0;
}

// Takes and returns a copy, so the caller's UUID is unchanged. A time_low of 0x00112233 becomes
// 0x33221100, and a second call restores it.
ZuvoUUID zuvo_uuid_bswap(ZuvoUUID uuid)
{
    uuid.fields.time_low = __builtin_bswap32(uuid.fields.time_low);
    uuid.fields.time_mid = __builtin_bswap16(uuid.fields.time_mid);
    uuid.fields.time_high_and_version = __builtin_bswap16(uuid.fields.time_high_and_version);
    return uuid;
}

uint32_t zuvo_uuid_hash(const void *uuid)
{
    const ZuvoUUID *id = static_cast<const ZuvoUUID *>(uuid);
    uint32_t h = 5381;
    for (int i = 0; i < 16; i++) {
        h = h * 33 + id->data[i];
    }
    return h;
}
