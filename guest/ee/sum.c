/* Sums 1..100 into 0x00180000; the bundled demo program. */
#include "guest.h"

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    u32 sum = 0;
    for (u32 i = 1; i <= 100; ++i) sum += i;
    GUEST_WORD(0x00180000) = sum;
    return 0;
}
