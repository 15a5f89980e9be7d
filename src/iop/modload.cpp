/*
 * Registers the native stdio and modload libraries, through which guest code prints text and
 * loads, starts and looks up modules. The two calls that start a module hand a completion to the
 * loader and then block the calling thread. The completion and the call share one StartWait
 * record, which tells whether the start has already reported by the time the call is ready to
 * block. The query calls read the module table directly and write their answers into guest memory.
 */
#include <cstring>
#include <memory>
#include <vector>

#include "cdvd/cdvd.h"
#include "common/guest_span.h"
#include "common/text.h"
#include "iop/bus.h"
#include "iop/memory.h"
#include "iop/modules.h"
#include "iop/native.h"

namespace ps2::iop::kernel {

namespace {

constexpr s32 kWaitModuleStart = 9;
constexpr u32 kNotLoaded = static_cast<u32>(-201);
constexpr u32 kNoModule = static_cast<u32>(-202);

std::string argument_bytes(u32 length, u32 address) {
    // The mask drops the segment bits, so 0x80020000 becomes RAM offset 0x20000. A range that does
    // not fit in RAM gives no arguments at all rather than a shortened string.
    const u64 p = address & 0x1FFFFFFF;
    if (length == 0 || address == 0 || !span_fits(p, length, kRamSize)) return {};
    return std::string(reinterpret_cast<const char*>(ram) + p, length);
}

// Ends the caller's wait: the start result goes to the result address, the module id to v0. A start
// that reports before its caller blocks (a module handled natively) marks done, and the caller then
// does not block at all.
struct StartWait {
    bool done = false;
    s32 id = 0;
};

ModuleCompletion wake_caller(s32 thread, u32 result_address, std::shared_ptr<StartWait> wait) {
    // The thread is captured by id and looked up only when the module reports, since its record
    // may be gone by then. The wait record is shared because the completion can outlive the export
    // call that made it.
    return [thread, result_address, wait](s32 id, s32 result) {
        if (result_address != 0) write32(result_address, static_cast<u32>(result));
        wait->done = true;
        wait->id = id;
        if (Thread* t = thread == 0 ? nullptr : find_thread(thread)) release_wait(t, static_cast<u32>(id));
    };
}

void wait_for_start(Cpu& c, const StartWait& wait) {
    if (wait.done) {
        c.gpr[kV0] = static_cast<u32>(wait.id);
        return;
    }
    // A placeholder: the id arrives in v0 when wake_caller's completion releases the thread.
    c.gpr[kV0] = 0;
    block_current(c, kWaitModuleStart, 0);
}

std::string lower_name(u32 address) {
    std::string name = read_text(address, 64);
    lower_case_ascii(name);
    return name;
}

bool same_lower(std::string module_name, const std::string& lower) {
    lower_case_ascii(module_name);
    return module_name == lower;
}

}  // namespace

void install_stdio() {
    register_native_library("stdio", 0x102);
    def("stdio", 4, "printf", [](Cpu& c) {
        const std::string text = format(c.gpr[kA0], c, 1);
        tty_put(text);
        c.gpr[kV0] = static_cast<u32>(text.size());
    });
    def("stdio", 6, "putchar", [](Cpu& c) {
        tty_put(std::string(1, static_cast<char>(c.gpr[kA0] & 0xFF)));
        c.gpr[kV0] = c.gpr[kA0];
    });
    def("stdio", 7, "puts", [](Cpu& c) {
        tty_put(read_text(c.gpr[kA0], 4096) + "\n");
        c.gpr[kV0] = 0;
    });
}

void install_modload() {
    register_native_library("modload", 0x102);
    def("modload", 7, "LoadStartModule", [](Cpu& c) {
        Thread* t = current_thread();
        // The call may have to block, which needs a thread to put to sleep.
        if (t == nullptr) {
            c.gpr[kV0] = kNoModule;
            return;
        }
        const std::string arguments = argument_bytes(c.gpr[kA1], c.gpr[kA2]);
        const std::string path = read_text(c.gpr[kA0], 256);
        auto wait = std::make_shared<StartWait>();
        const s32 r = cdvd::load_module_file(path, arguments, wake_caller(t->id, c.gpr[kA3], wait));
        if (r < 0) {
            c.gpr[kV0] = kNotLoaded;
            return;
        }
        wait_for_start(c, *wait);
    });
    def("modload", 8, "StartModule", [](Cpu& c) {
        const u32 result_address = argument(c, 4);
        Thread* t = current_thread();
        if (t == nullptr) {
            c.gpr[kV0] = kNoModule;
            return;
        }
        const std::string arguments = argument_bytes(c.gpr[kA2], c.gpr[kA3]);
        auto wait = std::make_shared<StartWait>();
        // An unknown id, a module without an entry point (those handled natively) and a lack of
        // memory for the arguments or the stack all end up as this one error.
        if (!start_module(static_cast<s32>(c.gpr[kA0]), arguments, wake_caller(t->id, result_address, wait))) {
            c.gpr[kV0] = kNoModule;
            return;
        }
        wait_for_start(c, *wait);
    });
    def("modload", 10, "LoadModuleBuffer", [](Cpu& c) {
        const u32 p = c.gpr[kA0] & 0x1FFFFFFF;
        if (p >= kRamSize) {
            c.gpr[kV0] = kNotLoaded;
            return;
        }
        // The guest gives no length, so everything from the address to the end of RAM is taken.
        // Working on a copy also keeps the image intact while load_irx writes the module into the
        // same RAM.
        const std::vector<u8> image(ram + p, ram + kRamSize);
        const s32 id = load_irx(image, "buffer");
        c.gpr[kV0] = id < 0 ? kNotLoaded : static_cast<u32>(id);
    });
    def("modload", 16, "GetModuleIdList", [](Cpu& c) {
        u32 i = 0;
        for (const auto& [id, m] : modules) {
            // Ids beyond the caller's capacity are dropped, but the reported total still covers
            // them: with room for 2 and 3 modules loaded, 2 ids are written and the count is 3.
            if (i < c.gpr[kA1]) write32(c.gpr[kA0] + 4 * i, static_cast<u32>(id));
            ++i;
        }
        if (c.gpr[kA2] != 0) write32(c.gpr[kA2], static_cast<u32>(modules.size()));
        c.gpr[kV0] = 0;
    });
    def("modload", 18, "GetModuleIdListByName", [](Cpu& c) {
        const std::string name = lower_name(c.gpr[kA0]);
        u32 j = 0;
        for (const auto& [id, m] : modules) {
            if (!same_lower(m.name, name)) continue;
            if (j < c.gpr[kA2]) write32(c.gpr[kA1] + 4 * j, static_cast<u32>(id));
            ++j;
        }
        // The count is of all matches, which can exceed the number of ids written.
        if (c.gpr[kA3] != 0) write32(c.gpr[kA3], j);
        c.gpr[kV0] = 0;
    });
    def("modload", 17, "ReferModuleStatus", [](Cpu& c) {
        auto it = modules.find(static_cast<s32>(c.gpr[kA0]));
        if (it == modules.end()) {
            c.gpr[kV0] = kNoModule;
            return;
        }
        const Module& m = it->second;
        const u32 at = c.gpr[kA1];
        // Clearing all 80 bytes first leaves the gap at offset 60 zero and ends the name, which is
        // cut to 55 bytes so that byte 55 stays 0. The mask wraps addresses at the end of RAM.
        for (u32 i = 0; i < 80; ++i) ram[(at + i) & (kRamSize - 1)] = 0;
        for (u32 i = 0; i < 55 && i < m.name.size(); ++i) ram[(at + i) & (kRamSize - 1)] = static_cast<u8>(m.name[i]);
        write32(at + 56, static_cast<u32>(m.id));
        write32(at + 64, m.entry);
        write32(at + 68, m.gp);
        write32(at + 72, m.base);
        write32(at + 76, m.size);
        c.gpr[kV0] = 0;
    });
    def("modload", 22, "SearchModuleByName", [](Cpu& c) {
        const std::string name = lower_name(c.gpr[kA0]);
        c.gpr[kV0] = kNoModule;
        // The table is ordered by id, so among modules of the same name the lowest id wins.
        for (const auto& [id, m] : modules) {
            if (same_lower(m.name, name)) {
                c.gpr[kV0] = static_cast<u32>(id);
                return;
            }
        }
    });
}

}  // namespace ps2::iop::kernel
