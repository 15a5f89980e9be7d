/* A machine with a little of everything a snapshot must carry: a vertical-blank handler counts frames
   and signals a semaphore from the interrupt, a worker thread waits on it and folds the frame count
   into a running sum, timer 0 interrupts at its compare point, and the main thread sleeps on alarms
   that wake it up again. The results live at 0x00190000 for PS2_PEEK and PS2_DUMP. */
#include "kernel.h"

#define FRAMES GUEST_WORD(0x00190000)
#define WORKER_RUNS GUEST_WORD(0x00190004)
#define WORKER_SUM GUEST_WORD(0x00190008)
#define TIMER_CALLS GUEST_WORD(0x0019000C)
#define ALARM_CALLS GUEST_WORD(0x00190010)
#define MAIN_WAKES GUEST_WORD(0x00190014)
#define LAST_ALARM_LINE GUEST_WORD(0x00190018)

#define T0_MODE GUEST_WORD(0xB0000010)
#define T0_COMP GUEST_WORD(0xB0000020)

enum { kiWakeupThreadCall = 52, kGetThreadIdCall = 47 };

static int sema;
static int main_thread;
static u8 worker_stack[0x1000] __attribute__((aligned(16)));

static int vblank_handler(int cause) {
    (void)cause;
    FRAMES = FRAMES + 1;
    SYS1(kiSignalSema, sema);
    return 0;
}

static int timer_handler(int cause) {
    (void)cause;
    TIMER_CALLS = TIMER_CALLS + 1;
    T0_MODE = 0x3C1 | 0x400; /* ZRET, CUE, CMPE, OVFE, clock / 32; writing EQUF clears it */
    return 0;
}

static void alarm_handler(u32 id, u32 scan_line, u32 arg) {
    (void)id;
    (void)arg;
    ALARM_CALLS = ALARM_CALLS + 1;
    LAST_ALARM_LINE = scan_line;
    SYS1(kiWakeupThreadCall, main_thread);
}

static void worker(u32 arg) {
    (void)arg;
    for (;;) {
        SYS1(kWaitSema, sema);
        WORKER_RUNS = WORKER_RUNS + 1;
        WORKER_SUM = WORKER_SUM * 31 + FRAMES;
    }
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    main_thread = SYS0(kGetThreadIdCall);
    sema = create_sema(0, 1000);
    SYS4(kAddIntcHandler, 2, addr((void *)vblank_handler), -1, 0);
    SYS4(kAddIntcHandler, 9, addr((void *)timer_handler), -1, 0);
    SYS1(kEnableIntc, 2);
    SYS1(kEnableIntc, 9);
    T0_COMP = 0x7123;
    T0_MODE = 0x3C1;
    SYS2(kStartThread, create_thread(worker, worker_stack, sizeof worker_stack, 2), 0);
    for (;;) {
        SYS3(kSetAlarm, 170, addr((void *)alarm_handler), 0);
        SYS0(kSleepThread);
        MAIN_WAKES = MAIN_WAKES + 1;
    }
    return 0;
}
