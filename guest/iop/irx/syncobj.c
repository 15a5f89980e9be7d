/* Semaphores, event flags, message boxes and the two kinds of pools, as one module sees them. Its only
   thread waits on each kind in turn; a vertical-blank interrupt handler ends each wait from interrupt
   context, one step per frame. Every result goes to the console. */
#include "irx.h"

/* _start first runs four probes that print what the calls return for ordinary and odd arguments,
   then waits(), where the thread blocks. waits() and vblank() share object ids and held blocks
   through the file's statics, which must be filled before the interrupt is enabled. Case n of the
   handler ends the nth wait in waits(), so a wait added, removed or moved there needs the same
   change in the switch. The printed tick shows which interrupt ended a wait. */
IRX_NAME("syncobj");
IRX_IMPORTS_BEGIN("sysmem");
IRX_STUB(Kprintf, 14);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("intrman");
IRX_STUB(RegisterIntrHandler, 4);
IRX_STUB(EnableIntr, 6);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thsemap");
IRX_STUB(CreateSema, 4);
IRX_STUB(DeleteSema, 5);
IRX_STUB(SignalSema, 6);
IRX_STUB(iSignalSema, 7);
IRX_STUB(WaitSema, 8);
IRX_STUB(PollSema, 9);
IRX_STUB(ReferSemaStatus, 11);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thevent");
IRX_STUB(CreateEventFlag, 4);
IRX_STUB(DeleteEventFlag, 5);
IRX_STUB(iSetEventFlag, 7);
IRX_STUB(ClearEventFlag, 8);
IRX_STUB(WaitEventFlag, 10);
IRX_STUB(PollEventFlag, 11);
IRX_STUB(ReferEventFlagStatus, 13);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thmsgbx");
IRX_STUB(CreateMbx, 4);
IRX_STUB(SendMbx, 6);
IRX_STUB(iSendMbx, 7);
IRX_STUB(ReceiveMbx, 8);
IRX_STUB(PollMbx, 9);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thfpool");
IRX_STUB(CreateFpl, 4);
IRX_STUB(DeleteFpl, 5);
IRX_STUB(AllocateFpl, 6);
IRX_STUB(pAllocateFpl, 7);
IRX_STUB(FreeFpl, 9);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thvpool");
IRX_STUB(CreateVpl, 4);
IRX_STUB(DeleteVpl, 5);
IRX_STUB(AllocateVpl, 6);
IRX_STUB(pAllocateVpl, 7);
IRX_STUB(FreeVpl, 9);
IRX_STUB(ReferVplStatus, 11);
IRX_IMPORTS_END();

int RegisterIntrHandler(int line, int mode, int (*handler)(void*), void* arg);
int EnableIntr(int line);

struct sema_param { unsigned attr, option; int initial, max; };
struct sema_status { unsigned attr, option; int initial, max, count, waiters; };
int CreateSema(struct sema_param* p);
int DeleteSema(int id);
int SignalSema(int id);
int iSignalSema(int id);
int WaitSema(int id);
int PollSema(int id);
int ReferSemaStatus(int id, struct sema_status* s);

struct flag_param { unsigned attr, option, bits; };
struct flag_status { unsigned attr, option, initial, bits, waiters; };
int CreateEventFlag(struct flag_param* p);
int DeleteEventFlag(int id);
int iSetEventFlag(int id, unsigned bits);
int ClearEventFlag(int id, unsigned mask);
int WaitEventFlag(int id, unsigned pattern, unsigned mode, unsigned* result);
int PollEventFlag(int id, unsigned pattern, unsigned mode, unsigned* result);
int ReferEventFlagStatus(int id, struct flag_status* s);

struct mbx_param { unsigned attr, option; };
int CreateMbx(struct mbx_param* p);
int SendMbx(int id, void* message);
int iSendMbx(int id, void* message);
int ReceiveMbx(void** message, int id);
int PollMbx(void** message, int id);

struct fpl_param { unsigned attr, option, block_size, count; };
int CreateFpl(struct fpl_param* p);
int DeleteFpl(int id);
void* AllocateFpl(int id);
void* pAllocateFpl(int id);
int FreeFpl(int id, void* block);

struct vpl_param { unsigned attr, option, size; };
struct vpl_status { unsigned attr, option, size, free, waiters; };
int CreateVpl(struct vpl_param* p);
int DeleteVpl(int id);
void* AllocateVpl(int id, unsigned size);
void* pAllocateVpl(int id, unsigned size);
int FreeVpl(int id, void* block);
int ReferVplStatus(int id, struct vpl_status* s);

/* Plain int although an interrupt changes it: waits() reads it after calls into the kernel, which
   the compiler must assume can run vblank(). */
static int ticks;
static int wake_sema, doomed_sema, flag, box, fpl, vpl;
/* Blocks that waits() takes in advance so that its later allocations cannot be met until the
   handler gives them back. */
static void* held_block;
static void* held_vpl_block;
static unsigned letter = 0x1234;

/* One step per vertical blank, each ending the main thread's current wait. */
static int vblank(void* arg) {
    (void)arg;
    /* The increment comes first, so the first interrupt is case 1. Interrupts after the sixth keep
       counting but do nothing else. */
    switch (++ticks) {
        case 1: iSignalSema(wake_sema); break;
        case 2: iSetEventFlag(flag, 0x6); break;
        case 3: iSendMbx(box, &letter); break;
        case 4: FreeFpl(fpl, held_block); break;
        case 5: FreeVpl(vpl, held_vpl_block); break;
        case 6: DeleteSema(doomed_sema); break;
        default: break;
    }
    /* A nonzero result leaves the interrupt line enabled; with 0 the later steps would not come. */
    return 1;
}

static void semaphores(void) {
    /* The initial count 5 is above the maximum 2, so the printed count shows how creation and a
       signal treat a count that starts out of range. */
    struct sema_param p = {0, 0, 5, 2};
    struct sema_status s;
    int id = CreateSema(&p);
    int signal = SignalSema(id);
    ReferSemaStatus(id, &s);
    Kprintf("sema %d initial 5 max 2: signal %d count %d\n", id, signal, s.count);
    /* Declarators run from left to right, which arguments of a call need not do, so a to d are the
       four polls in order. */
    int a = PollSema(id), b = PollSema(id), c = PollSema(id), d = PollSema(id);
    SignalSema(id);
    SignalSema(id);
    ReferSemaStatus(id, &s);
    Kprintf("sema polls %d %d %d %d, two signals: count %d max %d initial %d\n", a, b, c, d, s.count, s.max,
            s.initial);
    /* With an initial count of 0 there is nothing for the poll to take. */
    p.initial = 0;
    p.max = 0;
    int empty = CreateSema(&p);
    int at_zero = PollSema(empty);
    int unknown = SignalSema(999);
    int deleted = DeleteSema(empty);
    /* The id has just been deleted, so this shows the result for a stale id, next to the one for
       999. */
    int again = DeleteSema(empty);
    Kprintf("sema poll at 0 %d, unknown id %d, delete %d, again %d\n", at_zero, unknown, deleted, again);
}

static void event_flags(void) {
    struct flag_param p = {0, 0, 0x5};
    struct flag_status s;
    /* A marker value: if it is still printed after the failed poll, that poll did not write its
       result. */
    unsigned result = 0xEEEE;
    int id = CreateEventFlag(&p);
    /* 0x3 asks for bits 0 and 1 together, but 0x5 holds bits 0 and 2, so the AND condition fails. */
    int unmet = PollEventFlag(id, 0x3, 0x00, &result);
    Kprintf("flag %d: AND 0x3 on 0x5 %d, result %x\n", id, unmet, result);
    /* Mode 0x11 accepts one matching bit and clears: 0x5 meets 0x3 through bit 0, and clearing 0x3
       from 0x5 leaves 0x4. */
    int any = PollEventFlag(id, 0x3, 0x11, &result);
    ReferEventFlagStatus(id, &s);
    Kprintf("flag OR 0x3 clearing 0x3: %d, result %x, bits now %x\n", any, result, s.bits);
    /* The mask names the bits to keep, so 0 clears the whole flag. */
    ClearEventFlag(id, 0);
    ReferEventFlagStatus(id, &s);
    Kprintf("flag cleared with mask 0: %x; unknown id %d\n", s.bits, PollEventFlag(999, 0, 0, 0));
    DeleteEventFlag(id);
}

static void message_boxes(void) {
    struct mbx_param p = {0, 0};
    static unsigned one = 1, two = 2, three = 3;
    void* m = 0;
    int id = CreateMbx(&p);
    SendMbx(id, &one);
    SendMbx(id, &two);
    SendMbx(id, &three);
    Kprintf("mbx %d order", id);
    /* Exactly as many receives as sends: one more would block, as nothing else sends to this box. */
    for (int i = 0; i < 3; ++i) {
        ReceiveMbx(&m, id);
        Kprintf(" %d", *(unsigned*)m);
    }
    /* Another marker, to show whether a poll of the empty box touches the pointer. */
    m = (void*)0x55;
    int empty = PollMbx(&m, id);
    Kprintf(", then poll %d leaves %x\n", empty, (unsigned)m);
}

static void pools(void) {
    /* The 10-byte size is not a multiple of 4, so the offsets show the rounding: a stride of 12
       puts the blocks at +0, +12 and +24. */
    struct fpl_param f = {0, 0, 10, 3};
    int id = CreateFpl(&f);
    char* a = AllocateFpl(id);
    char* b = pAllocateFpl(id);
    char* c = pAllocateFpl(id);
    void* none = pAllocateFpl(id);
    Kprintf("fpl %d blocks at +%d +%d, fourth %x\n", id, b - a, c - a, (unsigned)none);
    /* Freed in the opposite order to their allocation, so the next two allocations tell reuse by
       order of release from reuse by lowest address. */
    FreeFpl(id, b);
    FreeFpl(id, a);
    char* again1 = pAllocateFpl(id);
    char* again2 = pAllocateFpl(id);
    Kprintf("fpl freed +12 then +0, reused +%d then +%d\n", again1 - a, again2 - a);
    DeleteFpl(id);
    /* The total of 0xFFFFFFFF * 4 does not fit in 32 bits and would wrap to 0xFFFFFFFC, so the
       size check must not rely on a wrapped product. */
    f.count = 0xFFFFFFFF;
    f.block_size = 4;
    int huge = CreateFpl(&f);
    struct mbx_param mp = {0, 0};
    /* The mailbox is created just for its id, which shows whether the pool request before it used
       one up. */
    Kprintf("fpl of 0xFFFFFFFF blocks %d, next id %d\n", huge, CreateMbx(&mp));

    struct vpl_param v = {0, 0, 100};
    struct vpl_status s;
    int vid = CreateVpl(&v);
    char* base = pAllocateVpl(vid, 8);
    char* x = pAllocateVpl(vid, 16);
    char* y = pAllocateVpl(vid, 0);
    /* Opens a gap between base and y. The 16 bytes for z can fill it again, while the 24 for w are
       more than x asked for. */
    FreeVpl(vid, x);
    char* z = pAllocateVpl(vid, 16);
    char* w = pAllocateVpl(vid, 24);
    /* 8 + 16 + 0 + 24 = 48 bytes are already requested out of 100, so 64 more cannot fit even
       without bookkeeping. */
    int full = (int)pAllocateVpl(vid, 64);
    ReferVplStatus(vid, &s);
    Kprintf("vpl %d size %d: +%d +%d, after a free +%d +%d; 64 more %d, free %d\n", vid, s.size, x - base,
            y - base, z - base, w - base, full, s.free);
    DeleteVpl(vid);
}

/* Each wait is ended by the interrupt handler at the next vertical blank. */
static void waits(void) {
    /* These starting values make the waits below block: a count of 0, flag bits 0x1 against a
       wanted 0x6, and pools whose space is taken before the handler runs. */
    struct sema_param sp = {0, 0, 0, 1};
    struct flag_param f = {0, 0, 0x1};
    struct mbx_param m = {0, 0};
    struct fpl_param fp = {0, 0, 64, 1};
    struct vpl_param vp = {0, 0, 64};
    wake_sema = CreateSema(&sp);
    doomed_sema = CreateSema(&sp);
    flag = CreateEventFlag(&f);
    box = CreateMbx(&m);
    fpl = CreateFpl(&fp);
    vpl = CreateVpl(&vp);
    held_block = AllocateFpl(fpl);
    held_vpl_block = AllocateVpl(vpl, 40);
    /* Comes after the ids and held blocks are set, since the first interrupt may arrive as soon as
       the line is enabled. */
    RegisterIntrHandler(0, 1, vblank, 0);
    EnableIntr(0);

    /* An interrupt that comes before the thread reaches its wait is not lost for the first five
       steps: the count, bits, message or freed memory stays until asked for. */
    int r = WaitSema(wake_sema);
    Kprintf("WaitSema %d at tick %d\n", r, ticks);
    unsigned bits = 0;
    /* Setting 0x6 on top of 0x1 gives 0x7. Clear-all leaves 0, where clearing just the pattern
       would leave 0x1. */
    r = WaitEventFlag(flag, 0x6, 0x20, &bits);
    struct flag_status fs;
    ReferEventFlagStatus(flag, &fs);
    Kprintf("WaitEventFlag AND 0x6 %d at tick %d, saw %x, clear-all left %x\n", r, ticks, bits, fs.bits);
    void* message = 0;
    r = ReceiveMbx(&message, box);
    Kprintf("ReceiveMbx %d at tick %d: %x\n", r, ticks, *(unsigned*)message);
    void* block = AllocateFpl(fpl);
    Kprintf("AllocateFpl at tick %d got the freed block: %d\n", ticks, block == held_block);
    /* With 40 of 64 bytes held at most 24 are left, so 48 must wait for the release. */
    void* piece = AllocateVpl(vpl, 48);
    Kprintf("AllocateVpl at tick %d got the base: %d\n", ticks, piece == held_vpl_block);
    /* Nothing signals this semaphore; the wait ends by its deletion, and r shows the code a waiter
       gets then. */
    r = WaitSema(doomed_sema);
    Kprintf("WaitSema on a deleted semaphore %d at tick %d\n", r, ticks);
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    semaphores();
    event_flags();
    message_boxes();
    pools();
    waits();
    Kprintf("syncobj done\n");
    return 1;
}
