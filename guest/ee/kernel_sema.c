/* Semaphores: counts beyond the maximum, polling, first-come wake-ups, deletion with a suspended
   waiter, a waiter whose thread was deleted, and iSignalSema and WaitSema from a vertical-blank
   handler. Every step notes a word in the log at 0x00180000. */
#include "kernel.h"

static u8 stack_a[0x2000] __attribute__((aligned(16)));
static u8 stack_b[0x2000] __attribute__((aligned(16)));
static u8 stack_c[0x2000] __attribute__((aligned(16)));
static volatile u32 info[6];
static volatile u32 thread_info[12];
static int sema;
static int frame_sema;
static int empty_sema;
static int handler_calls;

static void waiter(u32 tag) {
    note(tag);
    note(SYS1(kWaitSema, sema));
    note(tag + 1);
}

static void deleted_waiter(u32 tag) {
    note(tag);
    note(SYS1(kWaitSema, sema));
    note(tag + 1);
}

static int vblank_handler(int cause) {
    (void)cause;
    if (handler_calls++ == 0) {
        /* Cannot wait here: reported, and the call returns at once. */
        GUEST_WORD(0x00190000) = SYS1(kWaitSema, empty_sema);
        GUEST_WORD(0x00190004) = SYS1(kiPollSema, empty_sema);
        SYS1(kiSignalSema, frame_sema);
    }
    return 0;
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    sema = create_sema(2, 1);
    note(sema);
    note(SYS1(kSignalSema, sema));
    SYS2(kReferSemaStatus, sema, addr(info));
    note(info[0]);
    note(SYS1(kPollSema, sema));
    note(SYS1(kPollSema, sema));
    note(SYS1(kPollSema, sema));
    note(SYS1(kPollSema, sema));

    /* Two waiters, woken first come first served; the count stays 0. */
    int a = create_thread(waiter, stack_a, sizeof stack_a, 10);
    int b = create_thread(waiter, stack_b, sizeof stack_b, 10);
    SYS2(kStartThread, a, 0xA0);
    SYS2(kStartThread, b, 0xB0);
    SYS2(kChangeThreadPriority, 0, 20);
    SYS2(kReferSemaStatus, sema, addr(info));
    note(info[0]);
    note(info[3]);
    note(SYS1(kSignalSema, sema));
    note(SYS1(kSignalSema, sema));
    SYS2(kReferSemaStatus, sema, addr(info));
    note(info[0]);

    /* A deleted semaphore releases its suspended waiter with -425; it runs once resumed. */
    int c = create_thread(waiter, stack_c, sizeof stack_c, 10);
    SYS2(kStartThread, c, 0xC0);
    SYS1(kSuspendThread, c);
    note(SYS1(kDeleteSema, sema));
    SYS2(kReferThreadStatus, c, addr(thread_info));
    note(thread_info[0]);
    SYS1(kResumeThread, c);
    note(0x01000000);

    /* A waiter whose thread is deleted takes no signal with it. */
    sema = create_sema(0, 1);
    note(sema);
    int d = create_thread(deleted_waiter, stack_a, sizeof stack_a, 10);
    SYS2(kStartThread, d, 0xD0);
    SYS1(kDeleteThread, d);
    note(SYS1(kSignalSema, sema));
    SYS2(kReferSemaStatus, sema, addr(info));
    note(info[0]);
    note(info[3]);

    /* The vertical-blank handler signals the main thread's semaphore. */
    frame_sema = create_sema(0, 1);
    empty_sema = create_sema(0, 1);
    SYS4(kAddIntcHandler, 2, addr((void *)vblank_handler), -1, 0);
    SYS1(kEnableIntc, 2);
    note(SYS1(kWaitSema, frame_sema));
    note(handler_calls);
    note(0xEEEEEEEE);
    SYS0(kExit);
    return 0;
}
