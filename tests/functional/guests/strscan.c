/* glibc's string routines over generated strings: strcspn, strspn, strstr
 * and memcmp, whose SSE4.2 forms (PCMPISTRI and friends) glibc picks when
 * CPUID reports SSE4.2.  Prints one line per routine with a count of the
 * cases and the CRC-32 of all results, the same natively and in a guest. */
#include "guest-util.h"

static uint32_t lcg = 149;

static unsigned next(void)
{
    lcg = lcg * 1103515245u + 12345u;
    return lcg >> 16;
}

/* A string of LEN bytes from the first ALPHA letters of a small alphabet
 * (high bytes among them), zero-terminated. */
static void make(char *s, int len, int alpha)
{
    static const char letters[] = "abcdefgh\x80\xff\x7f\x01XYZ";
    for (int i = 0; i < len; i++)
        s[i] = letters[next() % alpha];
    s[len] = 0;
}

int main(void)
{
    static char text[300], set[40], needle[40];
    uint32_t crc[4] = {0, 0, 0, 0};
    int cases = 0;
    for (int n = 0; n < 4000; n++) {
        int tlen = (int)(next() % 260), slen = (int)(next() % 24), alpha = 2 + (int)(next() % 13);
        make(text, tlen, alpha);
        make(set, slen, alpha);
        /* Needles taken from the text at any place, or made up. */
        int nlen = (int)(next() % 20);
        if (tlen && next() % 2) {
            int at = (int)(next() % (unsigned)tlen);
            if (at + nlen > tlen)
                nlen = tlen - at;
            memcpy(needle, text + at, (size_t)nlen);
            needle[nlen] = 0;
        } else {
            make(needle, nlen, alpha);
        }
        /* Start at every alignment within a 16-byte block. */
        const char *t = text + (tlen ? n % 16 % (tlen + 1) : 0);
        int32_t r[4];
        r[0] = (int32_t)strcspn(t, set);
        r[1] = (int32_t)strspn(t, set);
        const char *f = strstr(t, needle);
        r[2] = f ? (int32_t)(f - t) : -1;
        size_t mlen = strlen(t) < (size_t)nlen ? strlen(t) : (size_t)nlen;
        int c = memcmp(t, needle, mlen);
        r[3] = c < 0 ? -1 : c > 0;
        for (int k = 0; k < 4; k++)
            crc[k] = crc32_update(crc[k], &r[k], sizeof(r[k]));
        cases++;
    }
    static const char *const names[4] = {"strcspn", "strspn", "strstr", "memcmp"};
    for (int k = 0; k < 4; k++)
        printf("ZUVO-STR %s %d %08x\n", names[k], cases, crc[k]);
    printf("ZUVO-STR-DONE\n");
    return 0;
}
