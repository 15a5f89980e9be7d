#pragma once
// The kernel objects of the IOP libraries (semaphores, event flags, message boxes, fixed and variable
// pools) and the rest of the state those libraries and sysclib keep outside IOP memory. Plain data, so a
// snapshot can move it as it is.
#include <algorithm>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "iop/kernel.h"

namespace ps2::iop::kernel {

// A thread in a waiter list, with the serial of the wait it joined. An entry whose thread has left that
// wait by another route (ReleaseWaitThread, termination, deletion) is stale: it is skipped and dropped,
// and never takes a signal, a message or a block meant for a real waiter.
struct Waiter {
    s32 thread = 0;
    u32 wait_serial = 0;
};
using WaiterList = std::deque<Waiter>;

struct Semaphore {
    s32 count = 0;
    s32 max = 0;  // 0 or less: no maximum
    u32 attr = 0;
    u32 option = 0;
    WaiterList waiters;
};

struct EventFlag {
    u32 bits = 0;
    u32 attr = 0;
    u32 option = 0;
    WaiterList waiters;  // each thread keeps its pattern, mode and result address in its record
};

struct MessageBox {
    u32 attr = 0;
    u32 option = 0;
    std::deque<u32> messages;  // message addresses, oldest first; the messages themselves are never touched
    WaiterList waiters;        // each receiver keeps its result address in its record
};

struct FixedPool {
    u32 attr = 0;
    u32 option = 0;
    u32 block_size = 0;  // a multiple of 4
    u32 block_count = 0;
    u32 base = 0;
    std::vector<u32> free_blocks;  // a stack: the last one goes out first
    WaiterList waiters;
};

struct VariablePoolRequest : Waiter {
    u32 size = 0;  // as the caller asked
};

struct VariablePool {
    u32 attr = 0;
    u32 option = 0;
    u32 base = 0;
    u32 size = 0;  // a multiple of 8
    std::map<u32, u32> allocations;  // address -> size, each a multiple of 8
    std::deque<VariablePoolRequest> waiters;

    // First fit in address order; 0 when the request does not fit.
    u32 allocate(u32 request);
};

extern std::map<s32, Semaphore> semaphores;
extern std::map<s32, EventFlag> event_flags;
extern std::map<s32, MessageBox> message_boxes;
extern std::map<s32, FixedPool> fixed_pools;
extern std::map<s32, VariablePool> variable_pools;
// One id counter for all five kinds: ids are unique across them and never reused within a boot.
extern s32 next_object_id;
// Where the next strtok scan goes on; 0 for none.
extern u32 strtok_next;

constexpr s32 kWaitSemaphore = 3;
constexpr s32 kWaitEventFlag = 4;
constexpr s32 kWaitMessageBox = 5;
constexpr s32 kWaitFixedPool = 6;
constexpr s32 kWaitVariablePool = 10;

constexpr u32 kErrorNoMemory = static_cast<u32>(kNoMemory);
constexpr u32 kErrorUnknownSemaphore = static_cast<u32>(-408);
constexpr u32 kErrorUnknownEventFlag = static_cast<u32>(-409);
constexpr u32 kErrorUnknownMessageBox = static_cast<u32>(-410);
constexpr u32 kErrorUnknownVariablePool = static_cast<u32>(-411);
constexpr u32 kErrorUnknownFixedPool = static_cast<u32>(-412);
constexpr u32 kErrorSemaphoreZero = static_cast<u32>(-419);
constexpr u32 kErrorEventFlagCondition = static_cast<u32>(-421);
constexpr u32 kErrorMessageBoxEmpty = static_cast<u32>(-424);
constexpr u32 kErrorWaitDeleted = static_cast<u32>(-425);

s32 take_object_id();

// The object an id names; null, with the kind's error code in v0, when there is none.
template <typename Table>
typename Table::mapped_type* find_object(Table& table, Cpu& c, u32 id, u32 unknown) {
    auto it = table.find(static_cast<s32>(id));
    if (it != table.end()) return &it->second;
    c.gpr[kV0] = unknown;
    return nullptr;
}

// Enters a new object under the next id, which v0 answers.
template <typename Table>
void insert_object(Table& table, typename Table::mapped_type object, Cpu& c) {
    const s32 id = take_object_id();
    table[id] = std::move(object);
    c.gpr[kV0] = static_cast<u32>(id);
}

inline Thread* waiting_thread(const Waiter& w) { return waiting_thread(w.thread, w.wait_serial); }

// Stale entries dropped; what stays is one entry per thread still waiting.
template <typename List>
void drop_stale(List& list) {
    std::erase_if(list, [](const Waiter& w) { return waiting_thread(w) == nullptr; });
}

template <typename List>
u32 live_waiters(const List& list) {
    return static_cast<u32>(std::count_if(list.begin(), list.end(),
                                          [](const Waiter& w) { return waiting_thread(w) != nullptr; }));
}

// Puts the running thread into the object's wait. The entry to queue, or nothing when no thread could
// wait (none runs, or a nested guest call is in progress: block_current has logged it).
std::optional<Waiter> join_wait(Cpu& c, s32 kind, s32 object_id);

// Takes waiters from the front, stale ones dropped on the way; the first thread still waiting, or null.
Thread* take_waiter(WaiterList& list);

// Releases every thread still waiting, front to back, with the result; the list is emptied.
template <typename List>
void release_all(List& list, u32 result) {
    for (const Waiter& w : list) {
        if (Thread* t = waiting_thread(w)) release_wait(t, result);
    }
    list.clear();
}

// A status block: consecutive words through the bus.
void write_words(u32 address, std::initializer_list<u32> words);

// The vsprintf formatter: the arguments are consecutive 32-bit words of IOP memory from that address.
std::string format_words(u32 format_address, u32 argument_words);

}  // namespace ps2::iop::kernel
