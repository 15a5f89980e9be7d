// SIF RPC at the IOP end: the server registry, binds, calls for native and guest servers, other data.
#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "ee/clock.h"
#include "ee/memory.h"
#include "iop/kernel.h"
#include "iop/memory.h"
#include "sif/link.h"
#include "sif/sif.h"

namespace ps2::sif {

using namespace link;

namespace link {

namespace {

// A record is the packet's first 14 words, copied so that a call can be answered after the EE has
// reused the packet's memory.
CallRecord read_record(u32 packet) {
    CallRecord r;
    for (u32 i = 0; i < 14; ++i) r.word[i] = ee_word(u64{packet} + 4 * i);
    return r;
}

}  // namespace

// Words 1 and 4 to 7 of the request are echoed, and word 8 names the kind of request being ended.
// The first word is the packet's length, 0x30 or 48 bytes. Words 9 to 11 stay 0 unless the caller
// fills them, as handle_bind does.
void build_end(const u32* request, u32 request_id, u32* out) {
    const u32 words[12] = {0x30, request[1], kCmdEnd, 0, request[4], request[5], request[6], request[7],
                           request_id, 0, 0, 0};
    std::memcpy(out, words, sizeof words);
}

void queue_call_end(const CallRecord& record) {
    u32 end[12];
    build_end(record.word, kCmdCall, end);
    queue_and_pump(end, 12);
}

void answer_pending_bind(u32 server_id) {
    const auto it = state.pending_binds.find(server_id);
    if (it == state.pending_binds.end()) return;
    // The bind is copied and erased before pumping, because pump walks and may erase the same map;
    // an entry left there could also be answered a second time as expired.
    const PendingBind bind = it->second;
    state.pending_binds.erase(it);
    queue_and_pump(bind.answer, 12);
}

void handle_bind(u32 packet) {
    const CallRecord request = read_record(packet);
    const u32 id = request.word[8];
    PendingBind bind;
    build_end(request.word, kCmdBind, bind.answer);
    // The handle is the server id XORed with a fixed key, so handle_call gets the id back with the
    // same XOR: 0x80000006 becomes 0x2CACACAA.
    bind.answer[9] = id ^ kHandleKey;
    bind.answer[10] = kSendBuffer;
    bind.answer[11] = kSecondBuffer;
    if (state.servers.count(id) != 0) {
        queue_and_pump(bind.answer, 12);
        return;
    }
    // Without a server the finished answer is stored with a deadline. register_server can release
    // it through answer_pending_bind, and pump answers with a zero handle once the deadline has
    // passed.
    log("[sif] bind to 0x%08X waits for the server\n", id);
    bind.timeout = hw::cycle_now() + kBindTimeout;
    state.pending_binds[id] = bind;
}

// A native server runs here directly, while a guest server's request is queued for its IOP thread.
// The packet gives the function in word 8, the send size in 9, the receive address and size in 10
// and 11, and the handle in 13.
void handle_call(u32 packet) {
    const CallRecord record = read_record(packet);
    const u32 id = record.word[13] ^ kHandleKey;
    const auto found = state.servers.find(id);
    if (found == state.servers.end()) {
        log("[sif] call %u to unknown server 0x%08X\n", record.word[8], id);
        // A call to an unknown server is ended at once, with no result data, so the EE does not
        // wait for it.
        queue_call_end(record);
        return;
    }
    if (found->second.native) {
        sync_iop();
        // The server may have been replaced while the IOP ran: look it up again.
        const auto it = state.servers.find(id);
        if (it == state.servers.end() || !it->second.handler) {
            queue_call_end(record);
            return;
        }
        // The handler is copied so that it stays alive even if the server registers a replacement
        // while it runs.
        const Server handler = it->second.handler;
        std::deque<CallRecord>& calls = state.pending_calls[id];
        if (!calls.empty()) {
            log("[sif] call %u to 0x%08X arrives while %zu earlier calls wait for their replies\n", record.word[8], id,
                calls.size());
        }
        // The record must be listed before the handler starts, since a handler may cause
        // finish_call to run for this id.
        calls.push_back(record);
        const bool done = handler(record.word[8], state.call_data, record.word[9], record.word[10] & kEeMask,
                                  record.word[11]);
        // An unfinished call stays in the list until finish_call ends it.
        if (!done) return;
        // The answer of this call, whatever the server finished meanwhile.
        std::deque<CallRecord>& now = state.pending_calls[id];
        // The search runs from the newest entry and compares all 14 words, so an older call that
        // is still open keeps its place.
        const auto mine = std::find_if(now.rbegin(), now.rend(),
                                       [&](const CallRecord& r) { return std::equal(r.word, r.word + 14, record.word); });
        // A reverse iterator's base is one element further on, so it is advanced first: for the
        // last of three calls this yields the forward iterator to that third call.
        if (mine != now.rend()) now.erase(std::next(mine).base());
        if (now.empty()) state.pending_calls.erase(id);
        // The reply goes out 50 microseconds later. The event carries no record; since the delay
        // is the same for each call, events and queued replies stay in the same order.
        state.replies.push_back(record);
        iop::kernel::EventArgs args;
        args.kind = kEventSifReply;
        iop::kernel::schedule_event(iop::cycles() + iop::kernel::us_to_cycles(50), args);
        return;
    }
    const ServerRecord server = found->second;
    QueuedCall call;
    call.record = record;
    call.send_size = record.word[9];
    // The send data is captured on arrival because the request may be served much later. Its size
    // is rounded up to 16 bytes, so 20 becomes 32, while send_size keeps the exact value for the
    // server.
    if (server.buffer != 0) call.data = ee_bytes(state.call_data, (u64{record.word[9]} + 15) & ~u64{15});
    state.guest_queues[server.queue_key].push_back(std::move(call));
    const auto thread = state.queue_threads.find(server.queue_key);
    // With no thread known for the queue, the request simply stays there until serve_next_request
    // takes it.
    if (thread == state.queue_threads.end()) return;
    iop::kernel::Thread* t = iop::kernel::find_thread(static_cast<s32>(thread->second));
    // Only an RPC wait is released. A thread blocked on something else must not be woken by a
    // request; it finds the call when it next asks for work.
    if (t != nullptr && t->status == iop::kernel::kWait && t->wait_kind == kWaitRpc) {
        iop::kernel::release_wait(t, 0);
        iop::kernel::request_reschedule();
    }
}

// Words 8, 9 and 10 are the IOP source, the EE destination and the size. The data is copied before
// the end packet is queued, so the EE finds it in place.
void handle_other_data(u32 packet) {
    const CallRecord request = read_record(packet);
    const u64 n = copy_iop_to_ee(request.word[8] & kIopMask, request.word[9] & kEeMask, request.word[10]);
    ee::watch_span(request.word[9], static_cast<u32>(n), "sif:other_data");
    u32 end[12];
    build_end(request.word, kCmdOtherData, end);
    queue_and_pump(end, 12);
}

}  // namespace link

void register_server(u32 id, Server handler) {
    ServerRecord& r = state.servers[id];
    // The record is cleared first, so nothing of a guest server formerly under this id remains. It
    // is complete before the waiting bind is answered.
    r = ServerRecord{};
    r.native = true;
    r.handler = std::move(handler);
    answer_pending_bind(id);
}

// Ends the oldest open call of a server whose handler returned false; with none open it does
// nothing. An emptied queue is removed from the map.
void finish_call(u32 id) {
    const auto it = state.pending_calls.find(id);
    if (it == state.pending_calls.end() || it->second.empty()) return;
    const CallRecord record = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) state.pending_calls.erase(it);
    queue_call_end(record);
}

void link::reply_event(iop::kernel::EventArgs*) {
    // The list can be empty when the event fires, for instance after an older snapshot layout has
    // cleared the replies.
    if (state.replies.empty()) return;
    const CallRecord record = state.replies.front();
    state.replies.pop_front();
    queue_call_end(record);
}

// Gives the current IOP thread its next request by setting up registers as if the server function
// had been called. finish_guest_call is its counterpart when that function returns.
void serve_next_request(iop::Cpu& c) {
    iop::kernel::Thread* t = iop::kernel::current_thread();
    if (t == nullptr) return;
    const u32 key = t->rpc_queue;
    std::deque<QueuedCall>& queue = state.guest_queues[key];
    if (queue.empty()) {
        // The program counter is set before blocking, so the thread resumes at the loop stub when
        // handle_call releases it.
        c.pc = state.loop_stub;
        c.next_pc = state.loop_stub + 4;
        iop::kernel::block_current(c, kWaitRpc, static_cast<s32>(key));
        return;
    }
    QueuedCall call = std::move(queue.front());
    queue.pop_front();
    const u32 id = call.record.word[13] ^ kHandleKey;
    const ServerRecord& server = state.servers[id];
    // The data enters the server's buffer only now, because an earlier request could still have
    // been using that buffer when this one arrived.
    if (server.buffer != 0 && !call.data.empty()) put_iop_bytes(server.buffer & kIopMask, call.data);
    // The id is kept on the thread so that finish_guest_call knows which server's call has ended.
    t->rpc_request = id;
    state.pending_calls[id].push_back(call.record);
    c.gpr[iop::kA0] = call.record.word[8];
    c.gpr[iop::kA1] = server.buffer;
    c.gpr[iop::kA2] = call.send_size;
    // The return address leads to a stub, so the server function can return normally and its
    // result in V0 can be collected.
    c.gpr[iop::kRa] = state.return_stub;
    c.pc = server.function;
    c.next_pc = server.function + 4;
}

void finish_guest_call(iop::Cpu& c) {
    iop::kernel::Thread* t = iop::kernel::current_thread();
    if (t == nullptr) return;
    const auto it = state.pending_calls.find(t->rpc_request);
    if (it != state.pending_calls.end() && !it->second.empty()) {
        const CallRecord record = it->second.front();
        it->second.pop_front();
        if (it->second.empty()) state.pending_calls.erase(it);
        // The server function returns the IOP address of its result data in V0.
        const u32 answer = c.gpr[iop::kV0];
        const u32 receive = record.word[10];
        const u32 size = record.word[11];
        // Without a receive address, a result or a size nothing is copied, but the call is still
        // ended below. A copied size is rounded up to whole words, so 6 becomes 8.
        if (receive != 0 && answer != 0 && size != 0) {
            const u64 n = copy_iop_to_ee(answer & kIopMask, receive & kEeMask, (u64{size} + 3) & ~u64{3});
            ee::watch_span(receive, static_cast<u32>(n), "sif:rpc_finish");
        }
        queue_call_end(record);
    }
    // The thread goes back to the loop stub even when no pending call was found.
    c.pc = state.loop_stub;
    c.next_pc = state.loop_stub + 4;
}

}  // namespace ps2::sif
