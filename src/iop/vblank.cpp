#include "iop/native.h"
#include "iop/thbase.h"

namespace ps2::iop::kernel {

std::vector<VblankHandler> vblank_handlers;
std::vector<Waiter> vblank_start_waiters;
std::vector<Waiter> vblank_end_waiters;

namespace {

// Every wait lasts until the next edge of its kind, wherever the frame is when it is asked for.
void wait_for_edge(Cpu& c, bool start) {
    c.gpr[kV0] = 0;
    if (current_thread() == nullptr) return;
    // Inside a nested call nothing blocks, so no entry is kept for a wait that never began.
    if (std::optional<Waiter> w = join_wait(c, kWaitVblank, start ? 0 : 1)) {
        (start ? vblank_start_waiters : vblank_end_waiters).push_back(*w);
    }
}

}  // namespace

void wake_vblank_edge(bool start) {
    std::vector<Waiter>& list = start ? vblank_start_waiters : vblank_end_waiters;
    if (list.empty()) return;
    release_all(list, 0);
    request_reschedule();
}

void call_vblank_handlers(bool start) {
    if (vblank_handlers.empty()) return;
    // A copy, so handlers registered or released by a handler take effect at the next edge.
    const std::vector<VblankHandler> handlers = vblank_handlers;
    for (const VblankHandler& h : handlers) {
        if ((h.edge == 0) == start) guest_call(h.handler, h.argument, 0, 0, 0);
    }
}

void install_vblank() {
    vblank_handlers.clear();
    vblank_start_waiters.clear();
    vblank_end_waiters.clear();

    const char* lib = "vblank";
    register_native_library(lib, 0x101);
    def(lib, 4, "WaitVblankStart", [](Cpu& c) { wait_for_edge(c, true); });
    def(lib, 5, "WaitVblankEnd", [](Cpu& c) { wait_for_edge(c, false); });
    def(lib, 6, "WaitVblank", [](Cpu& c) { wait_for_edge(c, true); });
    def(lib, 7, "WaitNonVblank", [](Cpu& c) { wait_for_edge(c, false); });
    def(lib, 8, "RegisterVblankHandler", [](Cpu& c) {
        vblank_handlers.push_back({c.gpr[kA0], c.gpr[kA2], c.gpr[kA3]});
        c.gpr[kV0] = 0;
    });
    def(lib, 9, "ReleaseVblankHandler", [](Cpu& c) {
        std::erase_if(vblank_handlers,
                      [&](const VblankHandler& h) { return h.edge == c.gpr[kA0] && h.handler == c.gpr[kA1]; });
        c.gpr[kV0] = 0;
    });
}

}  // namespace ps2::iop::kernel
