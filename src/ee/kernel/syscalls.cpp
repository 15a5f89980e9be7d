// The EE kernel's syscalls, answered natively unless the game installed its own with SetSyscall.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/log.h"
#include "ee/boot.h"
#include "ee/clock.h"
#include "ee/dispatch.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/store.h"
#include "frontend/run_options.h"
#include "sif/sif.h"

namespace ps2::kernel {

u32 osd_config = 0;

namespace {

constexpr s32 kDefaultSyscallCycles = 300;
constexpr s32 kMaxSyscallCycles = 100000;
constexpr s32 kReleasedWait = -418;
constexpr u32 kDefaultStackTop = 0x1FFF000;
constexpr u32 kStartFrame = 0x2A0;
constexpr u32 kMemorySize = 0x2000000;
constexpr u32 kMaxGuestString = 256;
constexpr u32 kMaxArguments = 16;
constexpr u32 kArgumentTexts = 0x44;
constexpr u32 kArgumentEnd = 0x143;

// The environment is read and checked once, at the first syscall; later changes to the variable
// have no effect.
s32 syscall_cycles() {
    static const s32 cycles = parse_syscall_cycles(env_text("PS2_SYSCALL_CYCLES"));
    return cycles;
}

struct NamedCall {
    u32 number;
    const char* name;
};
constexpr NamedCall kNames[] = {
    {2, "GsSetCrt"}, {4, "Exit"}, {6, "LoadExecPS2"}, {7, "ExecPS2"}, {16, "AddIntcHandler"},
    {17, "RemoveIntcHandler"}, {18, "AddDmacHandler"}, {19, "RemoveDmacHandler"}, {20, "EnableIntc"},
    {21, "DisableIntc"}, {22, "EnableDmac"}, {23, "DisableDmac"}, {24, "SetAlarm"}, {25, "ReleaseAlarm"},
    {26, "iEnableIntc"}, {27, "iDisableIntc"}, {28, "iEnableDmac"}, {29, "iDisableDmac"}, {30, "iSetAlarm"},
    {31, "iReleaseAlarm"}, {32, "CreateThread"}, {33, "DeleteThread"}, {34, "StartThread"}, {35, "ExitThread"},
    {36, "ExitDeleteThread"}, {37, "TerminateThread"}, {38, "iTerminateThread"}, {41, "ChangeThreadPriority"},
    {42, "iChangeThreadPriority"}, {43, "RotateThreadReadyQueue"}, {44, "iRotateThreadReadyQueue"},
    {45, "ReleaseWaitThread"}, {46, "iReleaseWaitThread"}, {47, "GetThreadId"}, {48, "ReferThreadStatus"},
    {49, "iReferThreadStatus"}, {50, "SleepThread"}, {51, "WakeupThread"}, {52, "iWakeupThread"},
    {53, "CancelWakeupThread"}, {54, "iCancelWakeupThread"}, {55, "SuspendThread"}, {56, "iSuspendThread"},
    {57, "ResumeThread"}, {58, "iResumeThread"}, {60, "SetupThread"}, {61, "SetupHeap"}, {62, "EndOfHeap"},
    {64, "CreateSema"}, {65, "DeleteSema"}, {66, "SignalSema"}, {67, "iSignalSema"}, {68, "WaitSema"},
    {69, "PollSema"}, {70, "iPollSema"}, {71, "ReferSemaStatus"}, {72, "iReferSemaStatus"},
    {74, "SetOsdConfigParam"}, {75, "GetOsdConfigParam"}, {91, "GetEntryAddress"}, {100, "FlushCache"},
    {104, "iFlushCache"}, {107, "SifStopDma"}, {112, "GsGetIMR"}, {113, "GsPutIMR"}, {115, "SetVSyncFlag"},
    {116, "SetSyscall"}, {118, "SifDmaStat"}, {119, "SifSetDma"}, {120, "SifSetDChain"}, {121, "SifSetReg"},
    {122, "SifGetReg"}, {124, "Deci2Call"}, {126, "MachineType"}, {127, "GetMemorySize"},
};

// Entry n - 2 names call n, for 2-127.
const std::array<const char*, 126> name_table = [] {
    std::array<const char*, 126> t{};
    t.fill("?");
    // Each number in kNames must lie within 2 to 127, or the index leaves the 126 entries.
    for (const NamedCall& c : kNames) t[c.number - 2] = c.name;
    return t;
}();

// find_thread takes id 0 as the current thread, so each call that gets its thread here accepts 0
// for the caller itself.
Thread* thread_arg(const ee::Cpu& c) { return find_thread(static_cast<s32>(arg(c, 0))); }

// The fresh stamp puts the thread behind those of equal priority that are already ready. The
// switch is only requested; the caller decides whether to reschedule at once.
void make_ready(Thread& t) {
    threads_changed = true;
    t.status = kReady;
    t.ready_stamp = next_ready_stamp();
    reschedule_pending = true;
}

void start_thread(ee::Cpu& c) {
    Thread* t = thread_arg(c);
    if (t == nullptr) return set_v0(c, -1);
    // A thread restarted while it waited must not stay on a waiter list and swallow a later signal.
    leave_wait_lists(t->id);
    prepare_thread_context(*t, arg(c, 1));
    // The result is set before reschedule, which may save these registers for the caller and load
    // another thread's. Set afterwards, it would land in the wrong thread.
    set_v0(c, t->id);
    make_ready(*t);
    reschedule(c);
}

void delete_thread(ee::Cpu& c) {
    // The id is looked up as given, so unlike in the calls that use thread_arg, 0 does not mean
    // the caller here.
    const s32 id = static_cast<s32>(arg(c, 0));
    auto it = threads.find(id);
    if (it != threads.end()) {
        // Without a record it cannot be woken: a waiter left behind would swallow a signal.
        leave_wait_lists(id);
        threads.erase(it);
        threads_changed = true;
        if (id == current_thread_id) {
            // The code that deleted its own thread has no thread to run in any more: it leaves for the
            // run loop at once, and the switch there takes it away.
            current_thread_id = 0;
            reschedule_pending = true;
            c.pc |= 1;
        }
    }
    set_v0(c, 0);
}

void terminate_thread(ee::Cpu& c) {
    Thread* t = thread_arg(c);
    if (t == nullptr) return set_v0(c, -1);
    leave_wait_lists(t->id);
    // The record stays in the table as dormant, so start_thread can run the thread again from its
    // entry.
    t->status = kDormant;
    threads_changed = true;
    t->wait_kind = kWaitNone;
    set_v0(c, 0);
}

void change_priority(ee::Cpu& c, bool interrupt_form) {
    Thread* t = thread_arg(c);
    if (t == nullptr) return set_v0(c, -1);
    // The call returns the old priority, so this must come before the change.
    set_v0(c, t->priority);
    // Only the low seven bits count, which keeps priorities within 0 to 127: 0x85 becomes 5.
    t->priority = static_cast<s32>(arg(c, 1) & 0x7F);
    threads_changed = true;
    // A ready thread joins the back of the queue at its new priority instead of carrying its old
    // place along.
    if (t->status == kReady) t->ready_stamp = next_ready_stamp();
    if (interrupt_form) {
        reschedule_pending = true;
    } else {
        reschedule(c);
    }
}

// Rotation works by stamps alone: whichever thread gets a new stamp falls behind its equals. If
// the current thread has priority p, it is the one that yields. Otherwise the ready thread with
// the lowest stamp does: with stamps 4, 6 and 9 and the counter at 9, the first becomes 10 and the
// thread with 6 is next.
void rotate_ready_queue(ee::Cpu& c, bool interrupt_form) {
    const s32 p = static_cast<s32>(arg(c, 0) & 0x7F);
    set_v0(c, p);
    threads_changed = true;
    Thread* cur = current_record();
    if (cur != nullptr && cur->priority == p) {
        cur->ready_stamp = next_ready_stamp();
    } else {
        Thread* oldest = nullptr;
        for (auto& [id, t] : threads) {
            if (t.status == kReady && t.priority == p && (oldest == nullptr || t.ready_stamp < oldest->ready_stamp)) {
                oldest = &t;
            }
        }
        if (oldest != nullptr) oldest->ready_stamp = next_ready_stamp();
    }
    // The interrupt form leaves the switch pending, because the caller expects to go on running
    // until its handler is done.
    if (interrupt_form) {
        reschedule_pending = true;
    } else {
        reschedule(c);
    }
}

void release_wait_thread(ee::Cpu& c, bool interrupt_form) {
    Thread* t = thread_arg(c);
    if (t == nullptr) return set_v0(c, -1);
    set_v0(c, t->id);
    // A thread that is not waiting is left alone, yet the call still returns its id.
    if (t->status != kWait && t->status != kWaitSuspend) return;
    // If the thread later waited on the same semaphore again, an old entry would pass
    // still_waiting and give it an earlier place in the queue.
    leave_wait_lists(t->id);
    end_wait(*t, kReleasedWait);
    if (!interrupt_form) reschedule(c);
}

void refer_thread_status(ee::Cpu& c) {
    Thread* t = thread_arg(c);
    // The comparison is unsigned: an unused id from 0 to 255 gives 0, while a negative id reads as
    // a huge number and gives -1.
    if (t == nullptr) return set_v0(c, arg(c, 0) <= 255 ? 0 : -1);
    // With a null output address only the status is returned; otherwise twelve words, 48 bytes,
    // are written.
    if (const u32 out = arg(c, 1); out != 0) {
        // Only sleep and semaphore waits are shown to the game by kind; anything else reads as 0.
        const s32 wait_type = t->wait_kind == kWaitSleep || t->wait_kind == kWaitSema ? t->wait_kind : 0;
        const u32 words[12] = {static_cast<u32>(t->status), t->entry, t->stack, t->stack_size, t->gp,
                               static_cast<u32>(t->initial_priority), static_cast<u32>(t->priority), t->attr,
                               t->option, static_cast<u32>(wait_type), static_cast<u32>(t->wait_id),
                               static_cast<u32>(t->wakeup_count)};
        for (u32 i = 0; i < 12; ++i) ee::store32(out + 4 * i, words[i]);
    }
    set_v0(c, t->status);
}

void sleep_thread(ee::Cpu& c) {
    set_v0(c, current_thread_id);
    Thread* t = current_record();
    if (t == nullptr) return;
    // A wakeup that came before the sleep was counted, and it is used up here instead of blocking.
    // With a count of 2, this call and the next return at once and the third sleeps.
    if (t->wakeup_count > 0) {
        --t->wakeup_count;
        return;
    }
    block_current(c, kWaitSleep, 0);
}

void wakeup_thread(ee::Cpu& c, bool interrupt_form) {
    Thread* t = thread_arg(c);
    if (t == nullptr) return set_v0(c, -1);
    set_v0(c, t->id);
    // The test is on the wait kind and not on the status, so a thread that was suspended while
    // asleep is woken too. end_wait then leaves it suspended, which is why the switch below asks
    // for kReady.
    if (t->wait_kind != kWaitSleep) {
        ++t->wakeup_count;
        return;
    }
    end_wait(*t, t->id);
    if (!interrupt_form && t->status == kReady) reschedule(c);
}

void cancel_wakeup(ee::Cpu& c) {
    Thread* t = thread_arg(c);
    if (t == nullptr) return set_v0(c, -1);
    set_v0(c, t->wakeup_count);
    t->wakeup_count = 0;
}

void suspend_thread(ee::Cpu& c) {
    Thread* t = thread_arg(c);
    if (t == nullptr) return set_v0(c, -1);
    set_v0(c, t->id);
    if (t->id == current_thread_id) return;
    threads_changed = true;
    // Both states must survive a suspension: a waiting thread keeps its wait and can still be
    // signalled, while a ready one merely leaves the scheduler's choice.
    if (t->status == kWait) t->status = kWaitSuspend;
    if (t->status == kReady) t->status = kSuspend;
    // Suspensions nest, and resume_thread frees the thread only when the count is back at 0.
    ++t->suspend_count;
}

void resume_thread(ee::Cpu& c, bool interrupt_form) {
    Thread* t = thread_arg(c);
    if (t == nullptr) return set_v0(c, -1);
    set_v0(c, t->id);
    // With a count of 2 the first resume lowers it to 1 and stops here, and the second reaches 0
    // and goes on. A count already at 0 is not lowered further.
    if (t->suspend_count <= 0 || --t->suspend_count > 0) return;
    // The suspension is over but the wait is not, so the thread goes back to plain waiting and
    // must not become ready.
    if (t->status == kWaitSuspend) {
        t->status = kWait;
        threads_changed = true;
        return;
    }
    if (t->status != kSuspend) return;
    make_ready(*t);
    if (!interrupt_form) reschedule(c);
}

// The boot thread's arguments, copied for SetupThread: count, up to 16 pointers, then the texts
// packed into the 256 bytes from +0x44.
void write_argument_block(u32 block) {
    const u32 count = boot_argc > 0 ? static_cast<u32>(boot_argc) : 0;
    const u32 limit = count < kMaxArguments ? count : kMaxArguments;
    u32 position = block + kArgumentTexts;
    // The last byte of the text area, 0x44 + 0xFF. The 16 pointers from +4 end exactly where the
    // texts begin.
    const u32 last = block + kArgumentEnd;
    u32 copied = 0;
    for (u32 i = 0; i < limit; ++i) {
        const u32 text = ee::load_sized<u32>(boot_argv + 4 * i);
        ee::store32(block + 4 + 4 * i, position);
        ++copied;
        bool cut = false;
        for (u32 k = 0;; ++k) {
            u8 byte = ee::load_sized<u8>(text + k);
            // The last byte is kept for a terminator. A first text of 300 characters is stored as
            // 255 and a zero, and cut then ends the copying.
            if (position == last && byte != 0) {
                byte = 0;
                cut = true;
            }
            ee::store8(position++, byte);
            if (byte == 0) break;
        }
        // The area can also be filled exactly, with a terminator in its last byte; the next text
        // would then start outside it.
        if (cut || position > last) break;
    }
    // The count is written last because it gives the texts really stored, which can be fewer than
    // boot_argc.
    ee::store32(block, copied);
}

void setup_thread(ee::Cpu& c) {
    const u32 gp = arg(c, 0);
    const u32 stack = arg(c, 1);
    const u32 size = arg(c, 2);
    const u32 block = arg(c, 3);
    // A stack of 0xFFFFFFFF asks for the default top. Otherwise, a stack at 0x1F00000 with size
    // 0x10000 has its top at 0x1F10000, and the call returns 0x1F0FD60, leaving the start frame
    // free above the stack pointer.
    const u32 top = stack == 0xFFFFFFFF ? kDefaultStackTop : stack + size;
    if (Thread* t = current_record()) {
        // Working back from the top gives the right base for the default stack too, where the
        // argument itself is no address.
        t->stack = top - size;
        t->stack_size = size;
        t->gp = gp;
    }
    if (block != 0 && boot_argv != 0) write_argument_block(block);
    set_v0_unsigned(c, top - kStartFrame);
}

void setup_heap(ee::Cpu& c) {
    Thread* t = current_record();
    // A size of 0xFFFFFFFF lets the heap reach up to the base of the thread's stack. For the boot
    // thread that base is set by setup_thread, so SetupThread has to come first.
    const u32 end = arg(c, 1) == 0xFFFFFFFF ? (t ? t->stack : 0) : arg(c, 0) + arg(c, 1);
    if (t != nullptr) t->heap_end = end;
    set_v0_unsigned(c, end);
}

void load_exec(ee::Cpu& c) {
    const u32 count = arg(c, 1);
    const u32 vector = arg(c, 2);
    std::vector<std::string> arguments;
    // The texts are copied into host strings before the load starts, so they do not depend on what
    // the new program does to guest memory. A null vector gives no arguments, and more than 16 are
    // not read.
    while (vector != 0 && arguments.size() < count && arguments.size() < kMaxArguments) {
        arguments.push_back(read_guest_string(ee::load_sized<u32>(vector + 4 * static_cast<u32>(arguments.size()))));
    }
    const std::string name = read_guest_string(arg(c, 0));
    if (!load_exec_ps2(c, name, arguments)) halt("program asked to run " + name + ", which could not be started");
}

void exec_ps2(ee::Cpu& c) {
    char reason[96];
    std::snprintf(reason, sizeof reason,
                  "ExecPS2 of a program the game loaded itself (entry 0x%08X) is not supported", arg(c, 0));
    halt(reason);
}

void set_syscall(ee::Cpu& c) {
    const u32 number = arg(c, 0);
    if (number > 255) {
        log("[sys] SetSyscall(0x%X) not supported\n", number);
    } else {
        // The entry goes into guest memory, where dispatch_syscall reads it at each call, so it
        // counts from the next syscall on. Storing 0 brings the native answer back.
        ee::store32(kSyscallTable + 4 * number, arg(c, 1));
    }
    set_v0(c, 0);
}

void sif_set_dma(ee::Cpu& c, u32 pc) {
    const u32 list = arg(c, 0);
    const u32 count = arg(c, 1);
    if (options.trace_io) {
        log("[sys] SifSetDma from pc 0x%08X: %u transfers\n", pc, count);
        for (u32 i = 0; i < count && i < 4; ++i) {
            const u32 r = list + 16 * i;
            log("[sys]   %08X -> %08X size %u\n", ee::load_sized<u32>(r), ee::load_sized<u32>(r + 4),
                ee::load_sized<u32>(r + 8));
        }
    }
    set_v0_unsigned(c, sif::dma_from_ee(list, count));
    shorten_slice();
}

// Takes the number without its sign, so both signs of a call arrive at the same case; only case
// 120 looks at the sign. Plain and interrupt forms share a case unless they differ in when the
// thread switch happens.
void handle(ee::Cpu& c, u32 n, bool negative, u32 pc) {
    switch (n) {
    case 2: hw::set_gs_crt(arg(c, 0), arg(c, 1), arg(c, 2)); return set_v0(c, 0);
    case 4: return halt("Exit");
    case 6: return load_exec(c);
    case 7: return exec_ps2(c);
    case 16: return add_handler(c, intc_handlers);
    case 17: return remove_handler(c, intc_handlers);
    case 18: return add_handler(c, dmac_handlers);
    case 19: return remove_handler(c, dmac_handlers);
    case 20: case 26: return set_v0_unsigned(c, hw::enable_intc(arg(c, 0), true));
    case 21: case 27: return set_v0_unsigned(c, hw::enable_intc(arg(c, 0), false));
    case 22: case 28: return set_v0_unsigned(c, hw::enable_dmac(arg(c, 0), true));
    case 23: case 29: return set_v0_unsigned(c, hw::enable_dmac(arg(c, 0), false));
    case 24: case 30: case 252: case 254: return set_alarm(c);
    case 25: case 31: case 253: case 255: return release_alarm(c);
    case 32: return set_v0(c, create_thread(arg(c, 0)));
    case 33: return delete_thread(c);
    case 34: return start_thread(c);
    case 35: return exit_thread(c, false);
    case 36: return exit_thread(c, true);
    case 37: case 38: return terminate_thread(c);
    case 41: return change_priority(c, false);
    case 42: return change_priority(c, true);
    case 43: return rotate_ready_queue(c, false);
    case 44: return rotate_ready_queue(c, true);
    case 45: return release_wait_thread(c, false);
    case 46: return release_wait_thread(c, true);
    case 47: return set_v0(c, current_thread_id);
    case 48: case 49: return refer_thread_status(c);
    case 50: return sleep_thread(c);
    case 51: return wakeup_thread(c, false);
    case 52: return wakeup_thread(c, true);
    case 53: case 54: return cancel_wakeup(c);
    case 55: case 56: return suspend_thread(c);
    case 57: return resume_thread(c, false);
    case 58: return resume_thread(c, true);
    case 60: return setup_thread(c);
    case 61: return setup_heap(c);
    case 62: {
        const Thread* t = current_record();
        return set_v0_unsigned(c, t ? t->heap_end : 0);
    }
    case 64: return create_sema(c);
    case 65: return delete_sema(c);
    case 66: return signal_sema(c, static_cast<s32>(arg(c, 0)), false);
    case 67: return signal_sema(c, static_cast<s32>(arg(c, 0)), true);
    case 68: return wait_sema(c, static_cast<s32>(arg(c, 0)));
    case 69: case 70: return poll_sema(c);
    case 71: case 72: return refer_sema_status(c);
    case 74: osd_config = ee::load_sized<u32>(arg(c, 0)); return set_v0(c, 0);
    case 75: ee::store32(arg(c, 0), osd_config); return set_v0(c, 0);
    case 91: case 100: case 104: case 107: case 126: return set_v0(c, 0);
    case 112: c.gpr[2].ud[0] = hw::gs_get_imr(); return;
    // The old mask is the result, so it must be read before the new one replaces it. Both cases
    // fill all 64 bits of the result register directly.
    case 113: c.gpr[2].ud[0] = hw::gs_get_imr(); return hw::gs_put_imr(arg(c, 0));
    case 115:
        vsync_flag_address = arg(c, 0);
        vsync_csr_address = arg(c, 1);
        return set_v0(c, 0);
    case 116: return set_syscall(c);
    case 118: return set_v0(c, sif::dma_stat(static_cast<s32>(arg(c, 0))));
    case 119: return sif_set_dma(c, pc);
    case 120:
        if (negative) sif::set_dchain();
        return set_v0(c, 0);
    case 121: sif::write_reg(arg(c, 0), arg(c, 1)); return set_v0(c, 0);
    case 122: return set_v0_unsigned(c, sif::read_reg(arg(c, 0)));
    case 124: return set_v0(c, arg(c, 0) >= 1 && arg(c, 0) <= 6 ? -1 : 0);
    case 127: return set_v0_unsigned(c, kMemorySize);
    default:
        log("[sys] unhandled syscall 0x%02X from 0x%08X\n", n, pc);
        return set_v0(c, 0);
    }
}

}  // namespace

s32 parse_syscall_cycles(const char* text) {
    if (text == nullptr) return kDefaultSyscallCycles;
    // Read wide, so that a huge number is refused instead of overflowing; a charge that is negative
    // would move the clock backwards, one that is huge overflows the budget.
    const long long cycles = std::strtoll(text, nullptr, 10);
    if (cycles < 0 || cycles > kMaxSyscallCycles) {
        log("[sys] PS2_SYSCALL_CYCLES=%s is outside 0-%d; each syscall costs %d cycles\n", text, kMaxSyscallCycles,
            kDefaultSyscallCycles);
        return kDefaultSyscallCycles;
    }
    return static_cast<s32>(cycles);
}

const char* syscall_name(u32 number) { return number >= 2 && number <= 127 ? name_table[number - 2] : "?"; }

// Reads at most 256 bytes, so a text without a terminator cannot run on through memory. A null
// address gives an empty text.
std::string read_guest_string(u32 address) {
    std::string text;
    if (address == 0) return text;
    for (u32 i = 0; i < kMaxGuestString; ++i) {
        const char ch = static_cast<char>(ee::load_sized<u8>(address + i));
        if (ch == 0) break;
        text += ch;
    }
    return text;
}

void syscall(ee::Cpu& c, u32 pc) { dispatch_syscall(c, pc); }

void dispatch_syscall(ee::Cpu& c, u32 pc) {
    // The charge is made before anything else, so calls answered by the game's own handler cost
    // the same as native ones.
    c.budget -= syscall_cycles();
    const u32 raw = c.gpr[3].uw[0];
    const bool negative = (raw & 0x80000000u) != 0;
    // Negative numbers name the same calls: 0xFFFFFFBC is -68 and gives 68, WaitSema. The unsigned
    // subtraction is defined for every value; 0x80000000 stays as it is and ends up as an
    // unhandled call.
    const u32 n = negative ? 0u - raw : raw;
    if (n <= 255) {
        const u32 h = ee::load_sized<u32>(kSyscallTable + 4 * n);
        // The mask strips the segment bits from the address. An entry that is zero or has no
        // translated code falls through to the native answer.
        if (h != 0 && ee::has_translated_code(h & 0x1FFFFFFF)) {
            const s32 result =
                call_handler(c, h & 0x1FFFFFFF, arg(c, 0), arg(c, 1), arg(c, 2), c.gpr[ee::kGp].uw[0], arg(c, 3),
                             "syscall");
            return set_v0(c, result);
        }
    }
    if (options.trace_syscalls) {
        log("[sys] %s(0x%02X) %08X %08X %08X %08X from 0x%08X thread %d\n", syscall_name(n), n, arg(c, 0), arg(c, 1),
            arg(c, 2), arg(c, 3), pc, current_thread_id);
    }
    // Only a halt caused by this very call may change pc below, not one that was already in force.
    const bool was_halted = halted();
    handle(c, n, negative, pc);
    // Exit and the other halts leave the guest code at once, like a thread switch.
    if (!was_halted && halted()) c.pc |= 1;
}

}  // namespace ps2::kernel
