/* Timer 0 in compare mode (ZRET, CUE, CMPE, one count per 32 cycles, compare 0x100): its handler
   sees EQUF set and the count already restarted, and the interrupts come 0x2000 cycles apart.
   After three of them the timer stops and the main thread looks at I_STAT's latch. */
#include "kernel.h"

#define T0_COUNT GUEST_WORD(0xB0000000)
#define T0_MODE GUEST_WORD(0xB0000010)
#define T0_COMP GUEST_WORD(0xB0000020)
#define I_STAT GUEST_WORD(0xB000F000)

#define CALLS GUEST_WORD(0x00190000)
/* Per call n (0-2): mode at 0x00190010 + 16n, count +4, COP0 Count +8, I_STAT +12. */
#define SEEN(n, k) GUEST_WORD(0x00190010 + 16 * (n) + 4 * (k))
#define ISTAT_AFTER GUEST_WORD(0x00190004)
#define ISTAT_CLEARED GUEST_WORD(0x00190008)

static int main_thread;

static int timer_handler(int cause) {
    (void)cause;
    u32 n = CALLS;
    SEEN(n, 0) = T0_MODE;
    SEEN(n, 1) = T0_COUNT;
    SEEN(n, 2) = cop0_count();
    SEEN(n, 3) = I_STAT;
    CALLS = n + 1;
    if (n + 1 == 3) {
        T0_MODE = 0x400;
        SYS1(kiWakeupThread, main_thread);
    } else {
        T0_MODE = 0x5C1; /* keep counting, clear EQUF */
    }
    return 0;
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    main_thread = SYS0(kGetThreadId);
    SYS4(kAddIntcHandler, 9, addr((void *)timer_handler), -1, 0);
    SYS1(kEnableIntc, 9);
    T0_COMP = 0x100;
    T0_COUNT = 0;
    T0_MODE = 0x1C1;
    SYS0(kSleepThread);
    ISTAT_AFTER = I_STAT & 0x200;
    I_STAT = 0x200;
    ISTAT_CLEARED = I_STAT & 0x200;
    SYS0(kExit);
    return 0;
}
