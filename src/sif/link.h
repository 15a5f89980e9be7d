#pragma once
// The SIF's own state and helpers, shared by the files of src/sif and by nothing outside it.
#include <deque>
#include <map>
#include <vector>

#include "common/types.h"
#include "iop/kernel.h"
#include "sif/sif.h"

namespace ps2::sif::link {

constexpr u32 kEeRamSize = 0x2000000;
constexpr u32 kIopRamSize = 0x200000;
constexpr u32 kEeMask = kEeRamSize - 1;
constexpr u32 kIopMask = kIopRamSize - 1;

constexpr u32 kHandleKey = 0xACACACAC;
constexpr u32 kSendBuffer = 0xDEADBEF0;
constexpr u32 kSecondBuffer = 0xDEADCAFE;
constexpr u32 kIopCommandBuffer = 0x1E000;

constexpr u32 kCmdSetSreg = 0x80000001;
constexpr u32 kCmdInit = 0x80000002;
constexpr u32 kCmdEnd = 0x80000008;
constexpr u32 kCmdBind = 0x80000009;
constexpr u32 kCmdCall = 0x8000000A;
constexpr u32 kCmdOtherData = 0x8000000C;

using iop::kernel::kEventSifDmaDone;
using iop::kernel::kEventSifReply;
constexpr s32 kWaitRpc = 8;

// The transfer queue of either side holds this many descriptors; a longer list is cut there, so a guest
// count cannot keep a syscall or export busy.
constexpr u32 kMaxTransfers = 32;

// A bind nobody answers gives up after four seconds of EE time.
constexpr u64 kBindTimeout = 0x46500000;

struct ServerRecord {
    bool native = false;
    Server handler;
    u32 data_block = 0;
    u32 function = 0;
    u32 buffer = 0;
    u32 queue_key = 0;
};

struct PendingBind {
    u32 answer[12] = {};
    u64 timeout = 0;
};

struct State {
    u32 ee_command_buffer = 0;
    u32 msflag = 0;
    u32 smflag = 0x60000;
    u32 sreg[32] = {};
    u32 call_data = 0;
    u32 last_ee_transfer = 0;
    u64 busy_until = 0;
    bool fileio_async = false;
    // Where the asynchronous FILEIO protocol writes its results; 0 until the EE names one.
    u32 fileio_result_area = 0;
    std::map<u32, CommandHandler> command_handlers;

    u32 receive_buffer = 0;
    bool receive_armed = true;
    std::deque<std::vector<u8>> packets;
    u32 next_iop_transfer = 1;

    std::map<u32, ServerRecord> servers;
    std::map<u32, PendingBind> pending_binds;
    // One queue per server: a second call that arrives while the first is served keeps its own answer.
    std::map<u32, std::deque<CallRecord>> pending_calls;
    std::deque<CallRecord> replies;
    std::map<u32, std::deque<QueuedCall>> guest_queues;
    std::map<u32, u32> queue_threads;
    u32 loop_stub = 0;
    u32 return_stub = 0;

    u32 next_rpc_id = 1;
    std::map<u32, u32> client_waits;
};

extern State state;

// Clipped copies: each moves the part of the span that lies inside both RAMs and returns its length.
u64 copy_ee_to_iop(u32 ee_offset, u32 iop_offset, u64 size);
u64 copy_iop_to_ee(u32 iop_offset, u32 ee_offset, u64 size);
// The bytes of a span of EE RAM, clipped at its end.
std::vector<u8> ee_bytes(u32 ee_offset, u64 size);
// Writes bytes into IOP RAM, clipped at its end.
void put_iop_bytes(u32 iop_offset, const std::vector<u8>& bytes);
// Writes bytes into EE RAM, clipped at its end; the count written.
u64 put_ee_bytes(u32 ee_offset, const u8* bytes, u64 size);
// A little-endian word of EE RAM at an offset; 0 for bytes past the end.
u32 ee_word(u64 ee_offset);

// Queues an IOP-to-EE packet of whole words; the caller pumps.
void queue_words(const u32* words, u32 count);
void queue_and_pump(const u32* words, u32 count);

// The 48-byte answer to a request whose first 8 words are given.
void build_end(const u32* request, u32 request_id, u32* out);
void queue_call_end(const CallRecord& record);

// Handlers of the RPC packets and of the EE's end packets, reached from the command dispatch.
void handle_bind(u32 packet);
void handle_call(u32 packet);
void handle_other_data(u32 packet);
void handle_end(u32 packet);

// Sends a pending bind's answer when the server id now has a server.
void answer_pending_bind(u32 server_id);

}  // namespace ps2::sif::link

namespace ps2::iop::kernel {
struct EventArgs;
}

namespace ps2::sif::link {

// Handlers of IOP event kinds 11 (a transfer's callback) and 12 (a native server's answer).
void dma_done_event(iop::kernel::EventArgs* e);
void reply_event(iop::kernel::EventArgs* e);

}  // namespace ps2::sif::link
