// The work of the instruction-count rows: work() fills an array in .bss
// from a linear congruential generator and sorts it by insertion, with no
// calls, so that an outside counter and a plug-in restricted to work()'s
// addresses see the same instructions and the same accesses to the array.
// main() locks its memory first (no page fault repeats an instruction of
// work()) and runs work() argv[1] times (default 1); it prints the sum.
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#define N 300

unsigned int array[N];

__attribute__((noinline, noclone)) unsigned int work(unsigned int seed)
{
    for (int i = 0; i < N; i++) {
        seed = seed * 1103515245u + 12345u;
        array[i] = seed >> 8;
    }
    for (int i = 1; i < N; i++) {
        unsigned int v = array[i];
        int j = i - 1;
        while (j >= 0 && array[j] > v) {
            array[j + 1] = array[j];
            j--;
        }
        array[j + 1] = v;
    }
    return array[0] ^ array[N - 1];
}

int main(int argc, char **argv)
{
    mlockall(MCL_CURRENT | MCL_FUTURE);
    int rounds = argc > 1 ? atoi(argv[1]) : 1;
    unsigned int sum = 0;
    for (int r = 0; r < rounds; r++) {
        sum += work(12345u + r);
    }
    printf("SORTWORK-SUM=%u\n", sum);
    return 0;
}
