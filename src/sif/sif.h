#pragma once
#include <functional>
#include <string>
#include <vector>

#include "common/types.h"

namespace ps2::state {
class Stream;
}

namespace ps2::iop {
struct Cpu;
}

namespace ps2::sif {

// One transfer descriptor in guest memory: source, destination, size (bit 31 ignored), attributes.
struct Transfer {
    u32 source = 0;
    u32 destination = 0;
    u32 size = 0;
    u32 attributes = 0;
};

// Words 0-13 of a received RPC call: header, rec id, packet address, RPC id, client, function number,
// send size, receive address, receive size, mode, server handle.
struct CallRecord {
    u32 word[14] = {};
};

// A call waiting for a guest server: its record, the send size and the send data kept at arrival.
struct QueuedCall {
    CallRecord record;
    u32 send_size = 0;
    std::vector<u8> data;
};

struct CommandHandler {
    u32 handler = 0;
    u32 data = 0;
};

// A native RPC server: (function, EE send address, send size, EE receive address, receive size); true when
// the answer is complete, false when it comes later through finish_call.
using Server = std::function<bool(u32 function, u32 send, u32 send_size, u32 receive, u32 receive_size)>;

// Back to the state of an IOP boot; the LOADFILE version stays.
void reset();

// Delivers at most one queued IOP-to-EE packet when the EE's receive buffer is armed.
void pump();
// End-of-run status: calls waiting for replies, queued requests, packets waiting for the EE.
void dump();

// SIF registers: 1 EE command buffer, 2 IOP command buffer, 3 MSFLAG, 4 SMFLAG; 0x80000002 asks
// whether RPC is set up.
u32 read_reg(u32 reg);
void write_reg(u32 reg, u32 value);
// The SifSetDma transfer list (16-byte records: source, destination, size); returns the transfer id.
u32 dma_from_ee(u32 list, u32 count);
// 0 while transfer id is in flight, -1 when it is done or unknown.
s32 dma_stat(s32 id);
// Re-arms the EE receive buffer and pumps.
void set_dchain();

// The IOP's sceSifSetDma and sceSifSetDmaIntr: list a0, count a1; the id goes to v0.
void dma_from_iop(iop::Cpu& c, u32 callback, u32 argument);
// sceSifSendCmd and its two twins.
void send_cmd(iop::Cpu& c);

// Native RPC servers.
void register_server(u32 id, Server handler);
void finish_call(u32 id);
void serve_next_request(iop::Cpu& c);
void finish_guest_call(iop::Cpu& c);

// What the FILEIO and LOADFILE servers answer; set by the IOP reboot request.
bool fileio_asynchronous();
std::string loadfile_version();

// The guest command handlers and software registers of sifcmd.
void add_command_handler(u32 id, CommandHandler handler);
void remove_command_handler(u32 id);
u32 software_register(u32 index);
void set_software_register(u32 index, u32 value);

// Counts of the queues, for tests and the status lines.
std::size_t packets_waiting();
std::size_t replies_waiting();

// The "sif" snapshot section: the whole link, the guest's servers and queues with it; a native server the
// file names must be provided by this program ("an HLE RPC server is missing" otherwise).
void save_state(state::Stream& s);

}  // namespace ps2::sif
