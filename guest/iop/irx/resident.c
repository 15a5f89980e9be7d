/* A resident module whose threads keep waiting across frames: on the vertical blank, a semaphore the
   vblank handler signals, an event flag, a message box, a delay and a re-arming alarm. Each thread
   reports every few rounds, so a run that goes on from a snapshot prints what the straight run prints. */
#include "irx.h"

/* _start creates the kernel objects, hooks up the interrupt callbacks and starts four endless
   threads. The vblank handler feeds counter through the semaphore, while framer feeds flag_reader
   through the event flag and receiver through the message box. The object ids and the two call
   counters are shared statics, so the ids must be set before a handler or thread uses them. */
IRX_NAME("resident");
IRX_IMPORTS_BEGIN("sysmem");
IRX_STUB(Kprintf, 14);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thbase");
IRX_STUB(CreateThread, 4);
IRX_STUB(StartThread, 6);
IRX_STUB(DelayThread, 33);
IRX_STUB(SetAlarm, 35);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thsemap");
IRX_STUB(CreateSema, 4);
IRX_STUB(iSignalSema, 7);
IRX_STUB(WaitSema, 8);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thevent");
IRX_STUB(CreateEventFlag, 4);
IRX_STUB(SetEventFlag, 6);
IRX_STUB(WaitEventFlag, 10);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thmsgbx");
IRX_STUB(CreateMbx, 4);
IRX_STUB(SendMbx, 6);
IRX_STUB(ReceiveMbx, 8);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("vblank");
IRX_STUB(WaitVblankStart, 4);
IRX_STUB(RegisterVblankHandler, 8);
IRX_IMPORTS_END();

struct FlagParam {
    unsigned attr, option, bits;
};
struct MbxParam {
    unsigned attr, option;
};
struct SysClock {
    unsigned low, high;
};

int CreateThread(struct ThreadParam* param);
int StartThread(int id, void* arg);
int DelayThread(unsigned usec);
int SetAlarm(struct SysClock* delay, unsigned (*handler)(void*), void* arg);
int CreateSema(struct SemaParam* param);
int iSignalSema(int id);
int WaitSema(int id);
int CreateEventFlag(struct FlagParam* param);
int SetEventFlag(int id, unsigned bits);
int WaitEventFlag(int id, unsigned bits, int mode, unsigned* result);
int CreateMbx(struct MbxParam* param);
int SendMbx(int id, void* message);
int ReceiveMbx(void** message, int id);
int WaitVblankStart(void);
int RegisterVblankHandler(int edge, int priority, int (*handler)(void*), void* arg);

static int sema, flag, mbx;
static int handler_calls, alarm_calls;
/* The message box links messages through their first word, so link must stay first. Messages are
   queued by address rather than copied; with two of them used in turn, one is not rewritten until
   two frames later. */
static struct {
    void* link;
    int frame;
} messages[2];

/* Runs in interrupt context, hence the i-variant of the signal call. The nonzero return keeps the
   handler registered. */
static int on_vblank(void* arg) {
    (void)arg;
    ++handler_calls;
    iSignalSema(sema);
    return 1;
}

static unsigned on_alarm(void* arg) {
    (void)arg;
    ++alarm_calls;
    /* The returned value is the delay until the next alarm, in clock ticks; returning 0 would stop
       the alarm. */
    return 100000;
}

static void framer(void* arg) {
    (void)arg;
    for (int frame = 1;; ++frame) {
        WaitVblankStart();
        DelayThread(2000);
        /* The bit cycles with the frame number: frames 1, 2, 3 and 4 set 0x2, 0x4, 0x8 and 0x1. */
        SetEventFlag(flag, 1u << (frame & 3));
        messages[frame & 1].frame = frame;
        SendMbx(mbx, &messages[frame & 1]);
        if (frame % 3 == 0) Kprintf("frame %d: handler %d alarm %d\n", frame, handler_calls, alarm_calls);
    }
}

static void counter(void* arg) {
    (void)arg;
    for (int n = 1;; ++n) {
        WaitSema(sema);
        if (n % 4 == 0) Kprintf("semaphore taken %d times\n", n);
    }
}

static void flag_reader(void* arg) {
    (void)arg;
    for (int n = 1;; ++n) {
        unsigned bits = 0;
        /* If this thread falls behind, bits of several frames arrive together in one wait. When it
           keeps pace, every fourth wait sees 0x1. */
        WaitEventFlag(flag, 0xF, 1 | 0x20, &bits); /* any bit, then clear them all */
        if (n % 4 == 0) Kprintf("flag wait %d saw 0x%x\n", n, bits);
    }
}

static void receiver(void* arg) {
    (void)arg;
    for (;;) {
        void* m = 0;
        ReceiveMbx(&m, mbx);
        /* Word 0 is the link, so word 1 is the frame number. It is read at once, before framer
           comes round to this message again. */
        const int frame = ((int*)m)[1];
        if (frame % 5 == 0) Kprintf("message of frame %d\n", frame);
    }
}

/* The parameter block can live on the stack because CreateThread takes what it needs from it
   before returning. A lower number means a higher priority. */
static void spawn(void (*entry)(void*), unsigned priority) {
    struct ThreadParam p = {0x2000000, 0, entry, 0x800, priority};
    StartThread(CreateThread(&p), 0);
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    struct SemaParam sp = {0, 0, 0, 0};
    struct FlagParam fp = {0, 0, 0};
    struct MbxParam mp = {0, 0};
    struct SysClock delay = {100000, 0};
    /* These come before the registrations and spawns below, since on_vblank and the threads use
       the ids as soon as they run. */
    sema = CreateSema(&sp);
    flag = CreateEventFlag(&fp);
    mbx = CreateMbx(&mp);
    RegisterVblankHandler(0, 32, on_vblank, 0);
    SetAlarm(&delay, on_alarm, 0);
    spawn(framer, 20);
    spawn(counter, 21);
    spawn(flag_reader, 22);
    spawn(receiver, 23);
    Kprintf("resident threads started\n");
    /* Returning 0 keeps the module in memory, which the threads, the handlers and their static
       data need. */
    return 0;
}
