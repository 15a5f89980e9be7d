// The sifman and sifcmd libraries as IOP code sees them, the IOP-side RPC client, and the EE's answers to it.
#include "sif/iop_side.h"

#include "common/log.h"
#include "ee/memory.h"
#include "iop/bus.h"
#include "iop/kernel.h"
#include "iop/native.h"
#include "sif/link.h"
#include "sif/servers.h"
#include "sif/sif.h"

namespace ps2::sif {

using namespace link;

namespace {

using iop::Cpu;
using iop::kernel::argument;
using iop::kernel::def;

// Sets the return value the IOP caller sees, in register v0.
void result(Cpu& c, u32 value) { c.gpr[iop::kV0] = value; }

// A bind or call waits for the EE's answer unless its mode asks not to.
void wait_for_answer(Cpu& c, u32 client, u32 mode) {
    iop::kernel::Thread* t = iop::kernel::current_thread();
    if ((mode & 1) != 0 || t == nullptr) return;
    // Recorded under the client's address, the key handle_end looks up to wake this thread. A
    // client has room for one waiter.
    state.client_waits[client] = static_cast<u32>(t->id);
    iop::kernel::block_current(c, kWaitRpc, 0);
}

// Marks the client block busy, sends the bind packet and, unless told otherwise, puts the thread
// to sleep. The packet carries the client address so that the answer can be matched to its block.
void bind_rpc(Cpu& c) {
    const u32 client = c.gpr[iop::kA0];
    const u32 id = state.next_rpc_id++;
    // The word at 36 stays 0 until handle_end fills it from the answer.
    iop::write32(client + 36, 0);
    iop::write32(client + 4, id);
    iop::write32(client, 1);
    // The length 0x24 is 36 bytes, the nine words of this array.
    const u32 packet[9] = {0x24, 0, kCmdBind, 0, 0, client, id, client, c.gpr[iop::kA1]};
    queue_and_pump(packet, 9);
    result(c, 0);
    wait_for_answer(c, client, c.gpr[iop::kA2]);
}

// Registers a0 to a3 hold the first four arguments; argument(c, 4) and up fetch the rest. Only a
// client whose bind was answered has the buffer address and server word used here.
void call_rpc(Cpu& c) {
    const u32 client = c.gpr[iop::kA0];
    const u32 send_size = argument(c, 4);
    // The end function and its argument are kept in the client block, where handle_end reads them
    // when the call ends.
    iop::write32(client + 28, argument(c, 7));
    iop::write32(client + 32, argument(c, 8));
    const u32 buffer = iop::read32(client + 20) & kEeMask;
    // The request data must be in EE memory before the packet that announces it. The buffer
    // address came with the bind answer; while it is 0, nothing is copied.
    if (send_size != 0 && buffer != 0) {
        const u64 n = copy_iop_to_ee(c.gpr[iop::kA3] & kIopMask, buffer, send_size);
        ee::watch_span(buffer, static_cast<u32>(n), "sif:call_rpc");
    }
    iop::write32(client, 1);
    const u32 id = state.next_rpc_id++;
    // The length 0x38 is 56 bytes, the 14 words of this array. The last one is the server word
    // that the bind answer left at client + 36.
    const u32 packet[14] = {0x38, 0, kCmdCall, 0, 0, client, id, client, c.gpr[iop::kA1], send_size,
                            argument(c, 5), argument(c, 6), 1, iop::read32(client + 36)};
    queue_and_pump(packet, 14);
    result(c, 0);
    wait_for_answer(c, client, c.gpr[iop::kA2]);
}

// Keeps the server twice: in the guest's own data block and in state.servers under its id.
void register_rpc(Cpu& c) {
    const u32 block = c.gpr[iop::kA0];
    const u32 id = c.gpr[iop::kA1];
    iop::write32(block, id);
    iop::write32(block + 4, c.gpr[iop::kA2]);
    iop::write32(block + 8, c.gpr[iop::kA3]);
    ServerRecord& r = state.servers[id];
    // An id registered again starts from a blank record, so nothing of its former server remains.
    r = ServerRecord{};
    r.data_block = block;
    r.function = c.gpr[iop::kA2];
    r.buffer = c.gpr[iop::kA3];
    r.queue_key = argument(c, 6);
    if (iop::kernel::trace_iop) {
        log("[sif] server 0x%08X registered (func 0x%08X buf 0x%08X)\n", id, r.function, r.buffer);
    }
    // A bind may arrive before its server exists. It is answered here, after the record has been
    // filled in.
    answer_pending_bind(id);
    result(c, 0);
}

// Native servers are the runtime's own: a guest block address never names one.
void remove_rpc(Cpu& c) {
    // Records are keyed by server id, but the guest names its data block, so the blocks are
    // compared one by one. The loop must stop after the erase, which invalidates the iterator.
    for (auto it = state.servers.begin(); it != state.servers.end(); ++it) {
        if (!it->second.native && it->second.data_block == c.gpr[iop::kA0]) {
            state.servers.erase(it);
            break;
        }
    }
    result(c, 0);
}

// Copies from the EE address in a1 to the IOP address in a2, a3 bytes, within the call itself. No
// packet is sent and the thread does not wait.
void get_other_data(Cpu& c) {
    copy_ee_to_iop(c.gpr[iop::kA1] & kEeMask, c.gpr[iop::kA2] & kIopMask, c.gpr[iop::kA3]);
    result(c, 0);
}

void rpc_loop(Cpu& c) {
    // The thread is tied to its queue before the first request is looked for.
    if (iop::kernel::Thread* t = iop::kernel::current_thread()) t->rpc_queue = c.gpr[iop::kA0];
    serve_next_request(c);
}

// Exports with no work to do here report success at once. The two DMA exports share dma_from_iop:
// the plain one passes zeros where the Intr one passes its third and fourth arguments.
void install_sifman() {
    iop::kernel::register_native_library("sifman", 0x101);
    def("sifman", 4, "sceSifDma2Init", [](Cpu& c) { result(c, 0); });
    def("sifman", 5, "sceSifInit", [](Cpu& c) { result(c, 0); });
    def("sifman", 6, "sceSifSetDChain", [](Cpu& c) { result(c, 0); });
    def("sifman", 7, "sceSifSetDma", [](Cpu& c) { dma_from_iop(c, 0, 0); });
    // A negative status means that the transfer is over.
    def("sifman", 8, "sceSifDmaStat", [](Cpu& c) { result(c, static_cast<u32>(-1)); });
    def("sifman", 29, "sceSifCheckInit", [](Cpu& c) { result(c, 1); });
    def("sifman", 32, "sceSifSetDmaIntr", [](Cpu& c) { dma_from_iop(c, c.gpr[iop::kA2], c.gpr[iop::kA3]); });
    def("sifman", 23, "sceSifGetSMFlag", [](Cpu& c) { result(c, state.smflag); });
    def("sifman", 24, "sceSifSetSMFlag", [](Cpu& c) {
        // Bits are only added: 0x10000 followed by 0x20000 leaves 0x30000.
        state.smflag |= c.gpr[iop::kA0];
        result(c, 0);
    });
}

// The numbers are export slots, by which IOP modules import these functions. The three send
// exports share one handler.
void install_sifcmd() {
    iop::kernel::register_native_library("sifcmd", 0x101);
    def("sifcmd", 4, "sceSifInitCmd", [](Cpu& c) { result(c, 0); });
    def("sifcmd", 6, "sceSifGetSreg", [](Cpu& c) { result(c, software_register(c.gpr[iop::kA0])); });
    def("sifcmd", 7, "sceSifSetSreg", [](Cpu& c) {
        set_software_register(c.gpr[iop::kA0], c.gpr[iop::kA1]);
        result(c, 0);
    });
    def("sifcmd", 8, "sceSifSetCmdBuffer", [](Cpu& c) { result(c, 0); });
    def("sifcmd", 10, "sceSifAddCmdHandler", [](Cpu& c) {
        add_command_handler(c.gpr[iop::kA0], {c.gpr[iop::kA1], c.gpr[iop::kA2]});
        result(c, 0);
    });
    def("sifcmd", 11, "sceSifRemoveCmdHandler", [](Cpu& c) {
        remove_command_handler(c.gpr[iop::kA0]);
        result(c, 0);
    });
    def("sifcmd", 12, "sceSifSendCmd", send_cmd);
    def("sifcmd", 13, "isceSifSendCmd", send_cmd);
    def("sifcmd", 14, "sceSifInitRpc", [](Cpu& c) { result(c, 0); });
    def("sifcmd", 15, "sceSifBindRpc", bind_rpc);
    def("sifcmd", 16, "sceSifCallRpc", call_rpc);
    // Reads the busy word that bind_rpc and call_rpc set to 1 and handle_end clears.
    def("sifcmd", 18, "sceSifCheckStatRpc", [](Cpu& c) { result(c, iop::read32(c.gpr[iop::kA0]) != 0 ? 1 : 0); });
    def("sifcmd", 17, "sceSifRegisterRpc", register_rpc);
    def("sifcmd", 19, "sceSifSetRpcQueue", [](Cpu& c) {
        state.queue_threads[c.gpr[iop::kA0]] = c.gpr[iop::kA1];
        result(c, 0);
    });
    def("sifcmd", 22, "sceSifRpcLoop", rpc_loop);
    def("sifcmd", 23, "sceSifGetOtherData", get_other_data);
    def("sifcmd", 24, "sceSifRemoveRpc", remove_rpc);
    def("sifcmd", 25, "sceSifRemoveRpcQueue", [](Cpu& c) {
        state.queue_threads.erase(c.gpr[iop::kA0]);
        result(c, 0);
    });
    def("sifcmd", 28, "sceSifSendCmdIntr", send_cmd);
}

}  // namespace

namespace link {

// Finishes a bind or a call on the client block named in the packet. The block is filled in or the
// end function started before the busy word is cleared, and a waiting thread is released last.
void handle_end(u32 packet) {
    const u32 client = ee_word(u64{packet} + 28);
    const u32 request = ee_word(u64{packet} + 32);
    if (request == kCmdCall) {
        const u32 end_function = iop::read32(client + 28);
        if (end_function != 0) iop::kernel::guest_call(end_function, iop::read32(client + 32), 0, 0, 0);
    } else if (request == kCmdBind) {
        // These three words come from the bind answer; call_rpc later sends the one at 36 and uses
        // the one at 20 as its EE buffer.
        iop::write32(client + 36, ee_word(u64{packet} + 36));
        iop::write32(client + 20, ee_word(u64{packet} + 40));
        iop::write32(client + 24, ee_word(u64{packet} + 44));
    }
    iop::write32(client, 0);
    const auto it = state.client_waits.find(client);
    // A client that asked not to wait has no entry, and clearing its busy word was enough.
    if (it == state.client_waits.end()) return;
    // The thread is looked up by id because it may be gone by now; the entry is erased either way.
    if (iop::kernel::Thread* t = iop::kernel::find_thread(static_cast<s32>(it->second))) iop::kernel::release_wait(t, 0);
    iop::kernel::request_reschedule();
    state.client_waits.erase(it);
}

}  // namespace link

void install_servers() {
    register_server(kLoadfileServer, loadfile_server);
    register_server(kFileioServer, fileio_server);
    register_server(kIopheapServer, iopheap_server);
}

// The reset comes first, so that the handlers, stubs, libraries and servers are set up on a fresh
// state.
void install_iop_side() {
    using namespace iop::kernel;
    reset();
    set_event_handler(kEventSifDmaDone, dma_done_event);
    set_event_handler(kEventSifReply, reply_event);
    state.loop_stub = make_native_stub(serve_next_request);
    state.return_stub = make_native_stub(finish_guest_call);
    install_sifman();
    install_sifcmd();
    install_servers();
}

}  // namespace ps2::sif
