/* Test-only oracle: runs x87 operations on the host's own x87 unit in a
 * 32-bit process and prints the result and the status word.
 *
 * Input lines:  OP FCW AHIGH ALOW BHIGH BLOW   (hex; OP a decimal code)
 * Output lines: RHIGH RLOW FSW                 (hex)
 * Codes: 0 add, 1 sub, 2 subr, 3 mul, 4 div, 5 divr (ST0 = A op B),
 *        6 sqrt (of A), 7 fst m32 (R = the 32 bits), 8 fst m64,
 *        9 fcom (A with B; FSW holds C3 C2 C0), 10 fucom. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef struct {
    uint64_t low;
    uint16_t high;
} __attribute__((packed)) x80;

int main(void)
{
    unsigned op, fcw, ah, bh;
    unsigned long long al, bl;
    while (scanf("%u %x %x %llx %x %llx", &op, &fcw, &ah, &al, &bh, &bl) == 6) {
        x80 a = {al, (uint16_t)ah}, b = {bl, (uint16_t)bh}, r = {0, 0};
        uint16_t cw = (uint16_t)fcw, sw = 0;
        uint64_t m = 0;
        __asm__ volatile("fninit\n\tfldcw %0" : : "m"(cw));
        switch (op) {
        case 0:
            __asm__ volatile("fldt %1\n\tfldt %2\n\t.byte 0xde, 0xc1\n\tfstpt %0" : "=m"(r) : "m"(a), "m"(b));
            break;
        case 1:
            __asm__ volatile("fldt %1\n\tfldt %2\n\t.byte 0xde, 0xe9\n\tfstpt %0" : "=m"(r) : "m"(a), "m"(b));
            break;
        case 2:
            __asm__ volatile("fldt %1\n\tfldt %2\n\t.byte 0xde, 0xe9\n\tfstpt %0" : "=m"(r) : "m"(b), "m"(a));
            break;
        case 3:
            __asm__ volatile("fldt %1\n\tfldt %2\n\t.byte 0xde, 0xc9\n\tfstpt %0" : "=m"(r) : "m"(a), "m"(b));
            break;
        case 4:
            __asm__ volatile("fldt %1\n\tfldt %2\n\t.byte 0xde, 0xf9\n\tfstpt %0" : "=m"(r) : "m"(a), "m"(b));
            break;
        case 5:
            __asm__ volatile("fldt %1\n\tfldt %2\n\t.byte 0xde, 0xf9\n\tfstpt %0" : "=m"(r) : "m"(b), "m"(a));
            break;
        case 6:
            __asm__ volatile("fldt %1\n\tfsqrt\n\tfstpt %0" : "=m"(r) : "m"(a));
            break;
        case 7: {
            uint32_t v = 0;
            __asm__ volatile("fldt %1\n\tfstps %0" : "=m"(v) : "m"(a));
            m = v;
            break;
        }
        case 8:
            __asm__ volatile("fldt %1\n\tfstpl %0" : "=m"(m) : "m"(a));
            break;
        case 9:
            __asm__ volatile("fldt %0\n\tfldt %1\n\tfcompp" : : "m"(b), "m"(a));
            break;
        case 10:
            __asm__ volatile("fldt %0\n\tfldt %1\n\tfucompp" : : "m"(b), "m"(a));
            break;
        default:
            return 2;
        }
        __asm__ volatile("fnstsw %0" : "=m"(sw));
        if (op == 7 || op == 8) {
            r.low = m;
        }
        printf("%x %llx %x\n", r.high, (unsigned long long)r.low, sw);
    }
    fflush(stdout);
    return 0;
}
