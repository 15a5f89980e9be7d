/* Threads: create, start, priorities, rotation, sleep and wake-up, suspend and resume, exit,
   terminate and delete, ReferThreadStatus. Every step notes a word in the log at 0x00180000. */
#include "kernel.h"

static u8 stack_a[0x2000] __attribute__((aligned(16)));
static u8 stack_b[0x2000] __attribute__((aligned(16)));
static u8 stack_c[0x2000] __attribute__((aligned(16)));
static volatile u32 status[12];
static int id_a;
static int id_b;

static int refer(int id) { return SYS2(kReferThreadStatus, id, addr(status)); }

static void entry_a(u32 arg) {
    note(0xA1000000 | arg);
    SYS1(kRotateThreadReadyQueue, 10);
    note(0xA2000000);
    note(SYS1(kWakeupThread, id_b));
    SYS1(kSuspendThread, id_b);
    note(0xA3000000);
    SYS0(kSleepThread);
    note(0xA4000000);
    SYS0(kExitThread);
    note(0xAFFFFFFF); /* never */
}

static void entry_b(u32 arg) {
    note(0xB1000000 | arg);
    note(SYS0(kSleepThread));
    note(0xB2000000);
}

static void entry_c(u32 arg) { note(0xC1000000 | arg); }

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    note(SYS0(kGetThreadId));
    id_a = create_thread(entry_a, stack_a, sizeof stack_a, 10);
    id_b = create_thread(entry_b, stack_b, sizeof stack_b, 10);
    note(id_a);
    note(id_b);
    note(SYS2(kStartThread, id_a, 0x11));
    note(SYS2(kStartThread, id_b, 0x22));
    note(refer(id_a));
    note(status[5]); /* initial priority */
    note(SYS2(kChangeThreadPriority, 0, 20));
    /* a and b ran; a sleeps, b is suspended. */
    note(0x01000000);
    note(refer(id_b));
    note(SYS1(kResumeThread, id_b));
    /* b ended. */
    note(0x02000000);
    note(refer(id_b));
    note(SYS1(kWakeupThread, id_a));
    /* a exited. */
    note(0x03000000);
    note(refer(id_a));
    /* A pending wake-up makes the next sleep return at once. */
    note(SYS1(kWakeupThread, 0));
    note(SYS0(kSleepThread));
    /* A higher-priority thread runs as soon as it starts; terminate and delete free its id. */
    int c = create_thread(entry_c, stack_c, sizeof stack_c, 5);
    note(c);
    note(SYS2(kStartThread, c, 0x33));
    note(refer(c));
    note(SYS1(kTerminateThread, id_a));
    note(SYS1(kDeleteThread, id_b));
    note(refer(id_b));
    note(refer(300));
    note(create_thread(entry_c, stack_b, sizeof stack_b, 30));
    note(0xEEEEEEEE);
    SYS0(kExit);
    return 0;
}
