/* Vertical-blank waits and handlers, hard timers with handlers and with interrupt 14, slice DMA and
   heaps, used as a game's modules use them. */
#include "irx.h"

/* _start runs four independent groups in turn: vertical blanks, hard timers, slice DMA and heaps.
   In the first two, handlers count calls or store cycle times in statics while the thread waits,
   and the thread prints them afterwards. Such a wait has to be long enough for the expected
   events, and a counter used twice must be zeroed between uses. Results that depend on interrupt
   latency are checked against a range and printed as text, so the output stays the same from run
   to run. */
IRX_NAME("timers");
IRX_IMPORTS_BEGIN("sysmem");
IRX_STUB(Kprintf, 14);
IRX_STUB(QueryTotalFreeMemSize, 8);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("intrman");
IRX_STUB(RegisterIntrHandler, 4);
IRX_STUB(EnableIntr, 6);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thbase");
IRX_STUB(CreateThread, 4);
IRX_STUB(StartThread, 6);
IRX_STUB(DelayThread, 33);
IRX_STUB(GetSystemTimeLow, 43);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("vblank");
IRX_STUB(WaitVblankStart, 4);
IRX_STUB(WaitVblankEnd, 5);
IRX_STUB(WaitNonVblank, 7);
IRX_STUB(RegisterVblankHandler, 8);
IRX_STUB(ReleaseVblankHandler, 9);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("timrman");
IRX_STUB(AllocHardTimer, 4);
IRX_STUB(SetTimerMode, 7);
IRX_STUB(GetTimerStatus, 8);
IRX_STUB(SetTimerCounter, 9);
IRX_STUB(GetTimerCounter, 10);
IRX_STUB(SetTimerCompare, 11);
IRX_STUB(GetHardTimerIntrCode, 16);
IRX_STUB(SetTimerHandler, 20);
IRX_STUB(StartHardTimer, 23);
IRX_STUB(StopHardTimer, 24);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("dmacman");
IRX_STUB(sceSetSliceDMA, 28);
IRX_STUB(sceStartDMA, 32);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("heaplib");
IRX_STUB(CreateHeap, 4);
IRX_STUB(DeleteHeap, 5);
IRX_STUB(AllocHeapMemory, 6);
IRX_STUB(FreeHeapMemory, 7);
IRX_IMPORTS_END();


unsigned QueryTotalFreeMemSize(void);
int RegisterIntrHandler(int line, int mode, int (*handler)(void*), void* arg);
int EnableIntr(int line);
int CreateThread(struct ThreadParam* param);
int StartThread(int id, void* arg);
int DelayThread(unsigned usec);
unsigned GetSystemTimeLow(void);
int WaitVblankStart(void);
int WaitVblankEnd(void);
int WaitNonVblank(void);
int RegisterVblankHandler(int edge, int priority, int (*handler)(void*), void* arg);
int ReleaseVblankHandler(int edge, int (*handler)(void*));
int AllocHardTimer(int source, int width, int prescale);
int SetTimerMode(int id, int mode);
unsigned GetTimerStatus(int id);
int SetTimerCounter(int id, unsigned count);
unsigned GetTimerCounter(int id);
int SetTimerCompare(int id, unsigned compare);
int GetHardTimerIntrCode(int id);
int SetTimerHandler(int id, unsigned compare, unsigned (*handler)(void*), void* arg);
int StartHardTimer(int id);
int StopHardTimer(int id);
int sceSetSliceDMA(int channel, void* address, int size, int count, int direction);
int sceStartDMA(int channel);
void* CreateHeap(int size, int flags);
int DeleteHeap(void* heap);
void* AllocHeapMemory(void* heap, unsigned size);
int FreeHeapMemory(void* heap, void* block);

/* The waiters share priority 20, so among themselves they start in the order they were spawned. */
static void spawn(void (*entry)(void*), void* arg) {
    struct ThreadParam p = {0x2000000, 0, entry, 0x800, 20};
    StartThread(CreateThread(&p), arg);
}

static void start_waiter(void* arg) {
    WaitVblankStart();
    Kprintf("%s left its vblank start wait\n", (const char*)arg);
}

static void end_waiter(void* arg) {
    int r = WaitNonVblank();
    Kprintf("%s left its vblank end wait with %d\n", (const char*)arg, r);
}

/* One counter for each registration of count_edge, which finds its own through arg: edge 0, edge 1
   and edge 7. */
static int edge_counts[3];
static int count_edge(void* arg) {
    ++*(int*)arg;
    return 0;
}

/* Four slots, with the index masked by 3 to stay inside them. */
static unsigned timer_times[4];
static int timer_calls;
static unsigned timer_handler(void* arg) {
    (void)arg;
    timer_times[timer_calls++ & 3] = GetSystemTimeLow();
    /* The result is the next compare value in timer counts, and 0 stops the timer. The counter has
       already been incremented, so the first call sees 1 and asks for 500 and the second returns
       0. */
    return timer_calls == 1 ? 500 : 0;
}

static int interrupts;
static int timer_interrupt(void* arg) {
    (void)arg;
    ++interrupts;
    /* Nonzero keeps the interrupt line enabled for the next match. */
    return 1;
}

static void vblank(void) {
    spawn(start_waiter, "first");
    spawn(end_waiter, "third");
    spawn(start_waiter, "second");
    /* Blocks this thread, which gives the waiters a chance to reach their own waits. */
    WaitVblankEnd();
    /* From this end to the next start is the displayed part of a frame. Taking start - end from a
       whole frame leaves the blank, and adding 1180, half of 2359, rounds the division to the
       nearest line. Unsigned differences stay right if the clock's low word wraps in between. */
    unsigned end = GetSystemTimeLow();
    Kprintf("start thread at the vblank end\n");
    WaitVblankStart();
    unsigned start = GetSystemTimeLow();
    WaitVblankStart();
    unsigned frame = GetSystemTimeLow() - start;
    /* 2359 IOP cycles to a PAL scan line; rounded, as the waiters resume a few cycles after the edge. */
    Kprintf("frame of %u cycles, vblank of %u scan lines\n", frame, (frame - (start - end) + 1180) / 2359);

    RegisterVblankHandler(0, 0, count_edge, &edge_counts[0]);
    RegisterVblankHandler(1, 0, count_edge, &edge_counts[1]);
    /* Edge 7 is neither of the two values used above; its counter, printed with the end handlers,
       shows which edge it is taken for. */
    RegisterVblankHandler(7, 0, count_edge, &edge_counts[2]);
    /* The counters are cleared just after a start edge, so the two waits that follow span two
       whole frames and a part of a frame is not counted. */
    WaitVblankStart();
    edge_counts[0] = edge_counts[1] = edge_counts[2] = 0;
    WaitVblankStart();
    WaitVblankStart();
    Kprintf("after 2 frames: start handler %d, end handlers %d %d\n", edge_counts[0], edge_counts[1], edge_counts[2]);
    /* The registration under edge 7 is not released by name, so its count in the next line shows
       whether releasing edge 1 touched it. */
    ReleaseVblankHandler(1, count_edge);
    ReleaseVblankHandler(0, count_edge);
    WaitVblankStart();
    Kprintf("after releasing edges 0 and 1: %d %d %d\n", edge_counts[0], edge_counts[1], edge_counts[2]);
}

static void timers(void) {
    int t = AllocHardTimer(1, 32, 8);
    /* The compare value counts prescaled ticks: 10 * 8 = 80 cycles to the first call. The check
       accepts up to 89 to allow for the handler's entry. */
    SetTimerHandler(t, 10, timer_handler, 0);
    unsigned started = GetSystemTimeLow();
    StartHardTimer(t);
    /* About 7372 cycles, enough for 80 and then the second period of at most 500 * 8 = 4000. */
    DelayThread(200);
    Kprintf("handler timer: %d calls, first after %s, then %u cycles later\n", timer_calls,
            timer_times[0] - started >= 80 && timer_times[0] - started < 90 ? "80 cycles" : "the wrong time",
            timer_times[1] - timer_times[0]);

    int code = GetHardTimerIntrCode(t);
    RegisterIntrHandler(code, 1, timer_interrupt, 0);
    EnableIntr(code);
    int r = AllocHardTimer(1, 32, 1);
    SetTimerCompare(r, 100);
    /* Modes 0x50 and 0x10 differ in 0x40, which makes the match repeat. The 10 us delay is 368
       cycles, so matches come at 100, 200 and 300, and a fourth may fall in before the timer is
       stopped. */
    SetTimerMode(r, 0x50);
    DelayThread(10);
    StopHardTimer(r);
    /* Stored before the print so that the second read, among its arguments, surely comes later;
       the pair shows whether reading changes the status. */
    unsigned status = GetTimerStatus(r);
    Kprintf("repeating timer: line %d, %s, status 0x%x then 0x%x\n", code,
            interrupts >= 3 && interrupts <= 4 ? "3 or 4 interrupts in 368 cycles" : "the wrong count", status,
            GetTimerStatus(r));
    /* Cleared so that the one-shot run is counted alone. In 20 us, about 737 cycles, a repeating
       match would come some seven times. */
    interrupts = 0;
    SetTimerMode(r, 0x10);
    DelayThread(20);
    Kprintf("one-shot timer: %d interrupt\n", interrupts);

    int h = AllocHardTimer(4, 16, 0);
    StartHardTimer(h);
    unsigned at_start = GetTimerCounter(h);
    /* Counts of horizontal blanks are thousands of cycles apart, so a read straight after the
       write should still show 5. */
    SetTimerCounter(h, 5);
    Kprintf("hblank counter %u, set to %u\n", at_start, GetTimerCounter(h));
}

static void dma(void) {
    /* Static because nothing here waits for the transfer to end, so the memory must outlive the
       call. Its 32 words are the 2 slices of 16 words. */
    static unsigned buffer[32];
    /* An uncached address, read as volatile, so the prints show the registers themselves: word 0
       is the memory address and word 1 the block control, where 2 slices of 16 words make 0x20010. */
    volatile unsigned* ch8 = (volatile unsigned*)0xBF801510;
    int set = sceSetSliceDMA(8, buffer, 16, 2, 1);
    Kprintf("slice dma %d: madr %s bcr 0x%x\n", set, ch8[0] == (unsigned)buffer ? "is the buffer" : "wrong",
            ch8[1]);
    Kprintf("start dma %d\n", sceStartDMA(8));
}

static void heaps(void) {
    /* Taken before the heap exists, so the last line can compare against it. */
    unsigned free_before = QueryTotalFreeMemSize();
    void* heap = CreateHeap(1024, 0);
    char* p = AllocHeapMemory(heap, 100);
    char* q = AllocHeapMemory(heap, 300);
    Kprintf("heap blocks %d bytes apart, free memory down by %u\n", (int)(q - p),
            free_before - QueryTotalFreeMemSize());
    /* Leaves a 100-byte hole in front of q; the request for 16 fits in it, and getting p back
       shows that the hole is searched first. */
    FreeHeapMemory(heap, p);
    Kprintf("freed block reused: %s\n", AllocHeapMemory(heap, 16) == p ? "yes" : "no");
    /* q and the reused block are still allocated, so the whole memory comes back just if deletion
       frees the heap along with its live blocks. */
    DeleteHeap(heap);
    Kprintf("after DeleteHeap all memory is back: %s\n", QueryTotalFreeMemSize() == free_before ? "yes" : "no");
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    vblank();
    timers();
    dma();
    heaps();
    Kprintf("done\n");
    return 0;
}
