/* Threads as a game's modules use them: priorities, delays, sleep and wake-up, rotation, priority
   changes, status queries, thread end and deletion, alarms and the system clock. The start thread runs
   at priority 8, the workers below it, so every worker line shows where the start thread waited. */
#include "irx.h"

/* _start spawns workers and steers them, and the order of the printed lines is the result. A lower
   number is the more urgent priority, so workers at 10, 20 or 30 run while _start blocks, and one
   moved to 5 or started at 6 runs at once. Adding a delay or moving a call therefore changes the
   output. The alarm handlers leave their times and counts in statics, which _start prints after a
   delay long enough for them to run. */
IRX_NAME("threads");
IRX_IMPORTS_BEGIN("sysmem");
IRX_STUB(Kprintf, 14);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thbase");
IRX_STUB(CreateThread, 4);
IRX_STUB(DeleteThread, 5);
IRX_STUB(StartThread, 6);
IRX_STUB(ExitDeleteThread, 9);
IRX_STUB(TerminateThread, 10);
IRX_STUB(ChangeThreadPriority, 14);
IRX_STUB(RotateThreadReadyQueue, 16);
IRX_STUB(ReleaseWaitThread, 18);
IRX_STUB(GetThreadId, 20);
IRX_STUB(ReferThreadStatus, 22);
IRX_STUB(SleepThread, 24);
IRX_STUB(WakeupThread, 25);
IRX_STUB(iWakeupThread, 26);
IRX_STUB(CancelWakeupThread, 27);
IRX_STUB(SuspendThread, 29);
IRX_STUB(ResumeThread, 31);
IRX_STUB(DelayThread, 33);
IRX_STUB(GetSystemTime, 34);
IRX_STUB(SetAlarm, 35);
IRX_STUB(CancelAlarm, 37);
IRX_STUB(USec2SysClock, 39);
IRX_STUB(SysClock2USec, 40);
IRX_STUB(GetSystemTimeLow, 43);
IRX_IMPORTS_END();

/* ReferThreadStatus fills this by position, so the order and the 32-bit width of the fields must
   stay. */
struct ThreadInfo {
    unsigned attr, option, status, entry, stack, stack_size, gp, initial_priority, priority, wait_kind,
        wait_value, wakeup_count;
};
struct SysClock {
    unsigned low, high;
};

int CreateThread(struct ThreadParam* param);
int DeleteThread(int id);
int StartThread(int id, void* arg);
void ExitDeleteThread(void);
int TerminateThread(int id);
int ChangeThreadPriority(int id, int priority);
int RotateThreadReadyQueue(int priority);
int ReleaseWaitThread(int id);
int GetThreadId(void);
int ReferThreadStatus(int id, struct ThreadInfo* info);
int SleepThread(void);
int WakeupThread(int id);
int iWakeupThread(int id);
int CancelWakeupThread(int id);
int SuspendThread(int id);
int ResumeThread(int id);
int DelayThread(unsigned usec);
int GetSystemTime(struct SysClock* clock);
int SetAlarm(struct SysClock* delay, unsigned (*handler)(void*), void* arg);
int CancelAlarm(unsigned (*handler)(void*), void* arg);
int USec2SysClock(unsigned usec, struct SysClock* clock);
int SysClock2USec(struct SysClock* clock, unsigned* sec, unsigned* usec);
unsigned GetSystemTimeLow(void);

/* A thread more urgent than the caller runs before StartThread returns, so its output can come
   before the caller has the id. */
static int spawn(void (*entry)(void*), unsigned priority, void* arg) {
    struct ThreadParam p = {0x2000000, 0, entry, 0x800, priority};
    int id = CreateThread(&p);
    StartThread(id, arg);
    return id;
}

/* Two peers of one priority hand the processor to each other by rotation. */
static void peer(void* arg) {
    const char* name = arg;
    Kprintf("%s runs\n", name);
    /* Priority 0 stands for the caller's own. With a and b both at 20, a goes behind b, b runs
       until it rotates too, and then a continues. */
    RotateThreadReadyQueue(0);
    Kprintf("%s after rotate\n", name);
    /* The result tells how the sleep ended: _start wakes a normally but forces b out of its wait. */
    int r = SleepThread();
    Kprintf("%s woke with %d\n", name, r);
}

static void urgent(void* arg) {
    (void)arg;
    struct ThreadInfo info;
    Kprintf("urgent runs first\n");
    SleepThread();
    ReferThreadStatus(0, &info);
    Kprintf("urgent woke at prio %u (initial %u)\n", info.priority, info.initial_priority);
    /* Thread 0 is the caller and priority 0 its initial one. Going from 5 back to 10 puts it
       behind the start thread at 8, so the next line waits until that thread blocks. */
    ChangeThreadPriority(0, 0);
    Kprintf("urgent back at its own priority\n");
}

static void leaver(void* arg) {
    (void)arg;
    Kprintf("leaver exits\n");
    ExitDeleteThread();
    Kprintf("never printed\n");
}

/* The index is masked with 7, so a ninth call would overwrite the first slot. */
static unsigned alarm_times[8];
static int alarm_calls;

/* The result is the number of cycles to the next call, or 0 to stop. With *left = 2 it runs three
   times, returning 1000, 1000 and 0, which gives two gaps. Testing before the decrement keeps the
   unsigned counter from wrapping. */
static unsigned repeating_alarm(void* arg) {
    unsigned* left = arg;
    alarm_times[alarm_calls++ & 7] = GetSystemTimeLow();
    if (*left == 0) return 0;
    --*left;
    return 1000;
}

static unsigned cancelled_calls;
static unsigned cancelled_alarm(void* arg) {
    (void)arg;
    ++cancelled_calls;
    /* Asks to be called again, so an alarm that outlives its cancellation shows up in the count. */
    return 1000;
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    struct ThreadInfo info;
    struct SysClock before, after, clock;
    unsigned sec, usec;

    Kprintf("start thread %d\n", GetThreadId());
    int a = spawn(peer, 20, "a");
    int b = spawn(peer, 20, "b");
    int u = spawn(urgent, 10, 0);
    GetSystemTime(&before);
    /* The three workers get their first turn here: urgent at 10, then the peers at 20. At 36.864
       cycles per microsecond, 100 us is 3686 whole cycles; the 64 extra allow for the thread
       switch. */
    DelayThread(100);
    GetSystemTime(&after);
    Kprintf("delay of 100 us took %s\n", after.low - before.low >= 3686 && after.low - before.low < 3686 + 64
                                             ? "3686 cycles or a few more" : "the wrong time");

    ReferThreadStatus(u, &info);
    Kprintf("urgent: status %u wait %u/%u prio %u stack 0x%x\n", info.status, info.wait_kind, info.wait_value,
            info.priority, info.stack_size);
    /* Makes urgent ready, but 10 does not preempt 8; the change to 5 below does. */
    WakeupThread(u);
    Kprintf("woken urgent waits for the start thread\n");
    ChangeThreadPriority(u, 5);
    Kprintf("start thread again\n");

    /* Wake-ups sent to a thread that is not asleep are counted. SleepThread uses one of the three
       and returns without blocking, which leaves 2 to cancel. */
    iWakeupThread(0);
    WakeupThread(0);
    WakeupThread(0);
    SleepThread();
    Kprintf("sleep with 3 wake-ups pending returned, %d left\n", CancelWakeupThread(0));
    Kprintf("suspend %d resume %d\n", SuspendThread(a), ResumeThread(a));

    /* Both peers become ready but stay behind the start thread, so their lines follow the one
       printed here, during the delay. */
    WakeupThread(a);
    ReleaseWaitThread(b);
    Kprintf("a and b released\n");
    DelayThread(10);

    int l = spawn(leaver, 6, 0);
    DelayThread(1);
    Kprintf("leaver gone: delete %d\n", DeleteThread(l));
    Kprintf("delete self %d, ended a %d, nobody %d\n", DeleteThread(0), DeleteThread(a), DeleteThread(999));
    /* At 30 the sleeper has not run yet. It is ready rather than ended, and deletion needs an
       ended thread; termination further down ends it but keeps its id valid for the status query. */
    int s = spawn(peer, 30, "sleeper");
    Kprintf("delete ready sleeper %d\n", DeleteThread(s));
    DelayThread(10);
    Kprintf("terminate %d\n", TerminateThread(s));
    ReferThreadStatus(s, &info);
    Kprintf("sleeper status %u wait %u\n", info.status, info.wait_kind);

    unsigned left = 2;
    struct SysClock delay = {500, 0};
    SetAlarm(&delay, repeating_alarm, &left);
    /* 200 us is about 7372 cycles, well past the third call at about 500 + 1000 + 1000 = 2500. */
    DelayThread(200);
    Kprintf("alarm called %d times, gaps %u %u\n", alarm_calls, alarm_times[1] - alarm_times[0],
            alarm_times[2] - alarm_times[1]);
    /* Two alarms share one handler and argument. Both are due after 500 cycles, inside the 737 of
       the short delay, and again 1000 later, after the cancel. A count of 2 means that one
       CancelAlarm removed both. */
    SetAlarm(&delay, cancelled_alarm, &left);
    SetAlarm(&delay, cancelled_alarm, &left);
    DelayThread(20);
    CancelAlarm(cancelled_alarm, &left);
    DelayThread(200);
    Kprintf("cancelled alarms called %u times\n", cancelled_calls);

    USec2SysClock(1000000, &clock);
    Kprintf("1 s is %u:%u cycles, 1 us is ", clock.high, clock.low);
    /* 1 us is 36.864 cycles, so this shows how the conversion rounds. */
    USec2SysClock(1, &clock);
    Kprintf("%u\n", clock.low);
    clock.low = 36864000;
    clock.high = 0;
    SysClock2USec(&clock, &sec, &usec);
    Kprintf("36864000 cycles: %u s %u us\n", sec, usec);
    /* The high word is still 0 from above; 36864 cycles are 1000 us. */
    clock.low = 36864;
    SysClock2USec(&clock, &sec, &usec);
    Kprintf("36864 cycles: %u s %u us\n", sec, usec);
    Kprintf("done\n");
    return 0;
}
