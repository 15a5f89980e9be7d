/*
 * Maps library functions to host code by id. An export's id is its index in hle_exports; guest
 * code holds it inside a trap word, and call_hle runs the body it names. Entries are added or
 * given a new body but not removed here, so an id already written to guest RAM stays valid.
 */
#include "common/log.h"
#include "iop/bus.h"
#include "iop/kernel.h"

namespace ps2::iop::kernel {

std::vector<HleExport> hle_exports;
std::map<std::pair<std::string, u32>, s32> hle_ids;
std::map<std::string, u32> native_libraries;
std::map<std::string, u32> guest_libraries;
std::vector<NativeStub> native_stubs;
std::set<std::pair<std::string, u32>> missing_reported;

namespace {
constexpr u32 kStubNumberBase = 4096;
constexpr u32 kStubSize = 16;
}  // namespace

s32 define_export(const std::string& library, u32 number, HleBody body) {
    auto key = std::make_pair(library, number);
    auto it = hle_ids.find(key);
    // A second definition replaces the body under the old id, so callers already linked reach the
    // new one.
    if (it != hle_ids.end()) {
        hle_exports[static_cast<std::size_t>(it->second)].body = std::move(body);
        return it->second;
    }
    const s32 id = static_cast<s32>(hle_exports.size());
    hle_exports.push_back({library, number, std::move(body)});
    hle_ids.emplace(std::move(key), id);
    return id;
}

void register_native_library(const std::string& library, u32 version) { native_libraries[library] = version; }

void register_library(const std::string& library, u32 table_address) {
    guest_libraries[library] = table_address;
    if (trace_iop) log("[iop] library %s at 0x%08X\n", library.c_str(), table_address);
}

u32 make_native_stub(HleBody body) {
    // The table grows with each stub, so the number is new each time: with 10 exports the stub
    // gets 4106 and id 10.
    const u32 number = kStubNumberBase + static_cast<u32>(hle_exports.size());
    const s32 id = define_export("kernel", number, std::move(body));
    const u32 address = kernel_area_next;
    kernel_area_next += kStubSize;
    if (kernel_area_next > kKernelAreaLimit) log("[iop] kernel area exhausted\n");
    // The id is or-ed in, so it must fit in the bits that kHleTrap leaves clear. The zero word
    // after it is a MIPS nop.
    ram_write32(address, kHleTrap | static_cast<u32>(id));
    ram_write32(address + 4, 0);
    native_stubs.push_back({address, id});
    return address;
}

s32 hle_id_for(const std::string& library, u32 number) {
    auto it = hle_ids.find({library, number});
    if (it != hle_ids.end()) return it->second;
    // An unknown function gets an id at once, with a body that logs its first call and returns 0.
    // If define_export supplies the real one later, it takes over this id.
    return define_export(library, number, [library, number](Cpu& c) {
        if (missing_reported.insert({library, number}).second) {
            log("[iop] missing %s #%u called from 0x%08X\n", library.c_str(), number, c.gpr[kRa]);
        }
        c.gpr[kV0] = 0;
    });
}

void call_hle(Cpu& c, u32 id) {
    if (id < hle_exports.size()) {
        // A body may define exports and so move the table: run a copy of the callable's handle.
        const HleBody& body = hle_exports[id].body;
        // An export with an empty body does nothing and leaves the registers as they were.
        if (body) {
            HleBody run_body = body;
            run_body(c);
        }
        return;
    }
    fault("bad HLE id");
}

void log_hle_call(const std::string& library, const std::string& name, const Cpu& c) {
    if (!trace_iop_hle) return;
    log("[iop-hle] %s:%s(%08X, %08X, %08X, %08X) ra 0x%08X thread %d\n", library.c_str(), name.c_str(), c.gpr[kA0],
        c.gpr[kA1], c.gpr[kA2], c.gpr[kA3], c.gpr[kRa], current_id);
}

bool library_known(const std::string& library) {
    return guest_libraries.count(library) != 0 || native_libraries.count(library) != 0;
}

}  // namespace ps2::iop::kernel
