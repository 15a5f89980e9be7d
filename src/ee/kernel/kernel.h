#pragma once
#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/types.h"
#include "ee/cpu.h"

namespace ps2::state {
class Stream;
}

namespace ps2::kernel {

enum ThreadStatus : s32 { kRun = 1, kReady = 2, kWait = 4, kSuspend = 8, kWaitSuspend = 12, kDormant = 16 };
enum WaitKind : s32 { kWaitNone = 0, kWaitSleep = 1, kWaitSema = 2 };

// The handler return address of nested guest calls, and the idle address every thread entry returns to.
constexpr u32 kHandlerReturn = 0x1000;
constexpr u32 kIdle = 0x1010;
constexpr u32 kSyscallTable = 0x1800;

// One EE guest thread; the kernel's snapshot stores it raw, so the offsets are a file format.
struct Thread {
    s32 id;
    s32 status;
    s32 priority;  // lower number = more urgent
    s32 initial_priority;
    u32 entry;
    u32 stack;  // lowest address
    u32 stack_size;
    u32 gp;
    u32 heap_end;
    u32 option;
    u32 attr;
    s32 wakeup_count;
    s32 suspend_count;
    s32 wait_kind;
    s32 wait_id;
    u8 reserved0[4];
    u64 ready_stamp;  // among equal priorities, the smaller stamp has been ready longer
    u8 reserved1[8];
    SavedContext context;
};
static_assert(sizeof(Thread) == 768);
static_assert(offsetof(Thread, status) == 4);
static_assert(offsetof(Thread, entry) == 16);
static_assert(offsetof(Thread, heap_end) == 32);
static_assert(offsetof(Thread, wakeup_count) == 44);
static_assert(offsetof(Thread, wait_kind) == 52);
static_assert(offsetof(Thread, wait_id) == 56);
static_assert(offsetof(Thread, ready_stamp) == 64);
static_assert(offsetof(Thread, context) == 80);

struct Semaphore {
    s32 count = 0;
    s32 max_count = 0;
    s32 initial_count = 0;
    u32 attr = 0;
    u32 option = 0;
    std::deque<s32> waiters;  // thread ids in the order they began to wait
};

struct Handler {
    s32 id;
    s32 cause;
    u32 handler;
    u32 arg;
    u32 gp;
};
static_assert(sizeof(Handler) == 20);

struct Alarm {
    u32 handler;
    u32 arg;
    u32 gp;
    u8 reserved[4];
    u64 due;
};
static_assert(sizeof(Alarm) == 24);

// Threads and scheduling.
extern std::map<s32, Thread> threads;
extern s32 current_thread_id;
extern u64 ready_counter;
extern bool reschedule_pending;
// Set by every change of a thread's state or of the table; the idle run loop reschedules only then.
extern bool threads_changed;
extern bool in_handler;
extern s32 boot_argc;
extern u32 boot_argv;

void reset();
// Thread 1 starts at the entry point with a0 = argc and a1 = argv; the EE context is cleared and seeded.
void boot_main_thread(u32 entry, u32 gp, u32 argc, u32 argv);
s32 current_thread();
bool in_interrupt();
Thread* current_record();
// id 0 is the current thread.
Thread* find_thread(s32 id);
s32 create_thread(u32 param);
void prepare_thread_context(Thread& thread, u32 argument);
void block_current(ee::Cpu& context, s32 wait_kind, s32 wait_id);
void exit_thread(ee::Cpu& context, bool remove);
void reschedule(ee::Cpu& context);
u64 next_ready_stamp();
// A waiting thread's wait ends with v0 as its result: WAIT becomes READY, WAIT-SUSPEND becomes SUSPEND.
void end_wait(Thread& thread, s32 result);
void dump_threads();

// Syscalls.
extern u32 osd_config;
extern u32 vsync_flag_address;
extern u32 vsync_csr_address;
// PS2_SYSCALL_CYCLES: decimal like atoi; 300 when absent or outside 0-100000.
s32 parse_syscall_cycles(const char* text);
const char* syscall_name(u32 number);
// SYSCALL at pc: the call number is in v1; the pc after it is already stored.
void syscall(ee::Cpu& context, u32 pc);
void dispatch_syscall(ee::Cpu& context, u32 pc);
std::string read_guest_string(u32 address);

// Interrupt handlers, alarms and delivery.
extern std::vector<Handler> intc_handlers;
extern std::vector<Handler> dmac_handlers;
extern s32 next_handler_id;
extern std::map<s32, Alarm> alarms;
extern std::deque<s32> fired_alarms;
extern std::vector<u32> handler_stack;
// Nested handlers get a stack of their own each, 0x4000 bytes apart below 0x80000.
constexpr u32 kHandlerStack = 0x80000;
constexpr u32 kHandlerStackSize = 0x4000;
constexpr u32 kMaxHandlerNesting = 8;

void add_handler(ee::Cpu& context, std::vector<Handler>& list);
void remove_handler(ee::Cpu& context, std::vector<Handler>& list);
// kind names the handler in the line of a run that was cut short ("interrupt", "alarm", "syscall").
s32 call_handler(ee::Cpu& context, u32 handler, u32 a0, u32 a1, u32 a2, u32 gp, u32 a3,
                 const char* kind = "interrupt");
void request_reschedule();
bool interrupt_pending();
// Between slices of the run loop: runs the guest handlers of raised causes and performs thread switches.
void deliver_interrupts(ee::Cpu& context);
// SetAlarm: v0 = id or -1; ReleaseAlarm: v0 = 0.
void set_alarm(ee::Cpu& context);
void release_alarm(ee::Cpu& context);
void arm_alarm(s32 id);
// The action of kernel alarm n, rebuilt after a snapshot load.
std::function<void()> alarm_action(s32 id);
// The SetVSyncFlag words, written at each vertical blank.
void vsync_flag_update();

// Semaphores.
extern std::map<s32, Semaphore> semaphores;
extern std::array<Semaphore*, 256> sema_index;
void rebuild_sema_index();
void create_sema(ee::Cpu& context);
void delete_sema(ee::Cpu& context);
void signal_sema(ee::Cpu& context, s32 id, bool interrupt_form);
void wait_sema(ee::Cpu& context, s32 id);
void poll_sema(ee::Cpu& context);
void refer_sema_status(ee::Cpu& context);
// TerminateThread, ReleaseWaitThread and DeleteThread take a thread off every waiter list.
void leave_wait_lists(s32 thread_id);

// COP0 for MFC0, MTC0, ERET, EI and DI.
u32 read_cop0(ee::Cpu& context, u32 index);
void write_cop0(ee::Cpu& context, u32 index, u32 value);
u32 eret(ee::Cpu& context);
void set_eie(ee::Cpu& context, bool on);

// Register conventions of the syscalls: arguments are the low words of a0-a3; ids and signed
// results are sign-extended into v0, addresses, counts and flags zero-extended.
inline u32 arg(const ee::Cpu& context, u32 n) { return context.gpr[4 + n].uw[0]; }
inline void set_v0(ee::Cpu& context, s32 value) { context.gpr[2].sd[0] = value; }
inline void set_v0_unsigned(ee::Cpu& context, u32 value) { context.gpr[2].ud[0] = value; }
inline void set_reg(ee::Cpu& context, u32 reg, u32 value) {
    context.gpr[reg].sd[0] = static_cast<s32>(value);
}

// The "eekern" snapshot section. Saving inside a guest handler fails: its host frames cannot be stored.
void save_state(state::Stream& s);
void save_semaphore(state::Stream& s, Semaphore& sema);
void save_handler_list(state::Stream& s, std::vector<Handler>& list);

}  // namespace ps2::kernel
