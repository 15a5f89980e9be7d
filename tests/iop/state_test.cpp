// The "iopkern" section: what cannot be saved, what a load restores, and the traps it rebinds.
#include "iop/state.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "iop/iop_support.h"
#include "iop/modules.h"
#include "support/state_support.h"

namespace {

using namespace ps2;
using namespace ps2::iop::kernel;
using iop_test::Iop;

std::vector<u8> save_kernel() { return test::save_section(ps2::iop::kernel::save_state); }
// The same save_state function serves both directions, so what a load reads is laid out as the
// save wrote it.
void load_kernel(const std::vector<u8>& bytes) { EXPECT_EQ(test::load_section(bytes, ps2::iop::kernel::save_state), 0u); }

// Gives the text of the exception, or an empty string when the save goes through. A refusal that
// does not happen therefore shows up as a text mismatch.
std::string save_error() {
    try {
        save_kernel();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// set_up is a plain function pointer, so the lambdas in the table cannot capture. They change the
// global kernel state instead.
struct Refusal {
    const char* name;
    void (*set_up)();
    const char* text;
};

const Refusal kRefusals[] = {
    {"ModuleStillStarting",
     [] {
         const s32 id = create_thread(0x30000, 0x800, 20, 0, 0, 0);
         // The function's body does not matter, only that one is set: a host callable has no byte
         // form, so the save must refuse the thread.
         threads[id].exit_function = [] {};
     },
     "an IOP module is still starting"},
    {"EventWithAFunction", [] { schedule_call(100, [] {}); }, "an IOP event cannot be saved"},
    {"InsideAGuestCall", [] { guest_call_depth = 1; }, "the IOP is inside a guest call"},
};

class IopSaveRefusal : public Iop, public ::testing::WithParamInterface<Refusal> {};

TEST_P(IopSaveRefusal, FailsWithItsText) {
    GetParam().set_up();
    EXPECT_EQ(save_error(), GetParam().text);
    // The depth is global and one case sets it to 1, so it is put back by hand whichever case ran.
    guest_call_depth = 0;
}

INSTANTIATE_TEST_SUITE_P(Cases, IopSaveRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

class IopKernelState : public Iop {};

TEST_F(IopKernelState, ALoadBringsBackTheFileAloneAndEventsRunInTheirOrder) {
    const s32 a = create_thread(0x30000, 0x800, 20, 0x1234, 0, 7);
    start_thread(a, 5, 6);
    const u32 block = alloc(0x1000, 0, 0);
    register_interrupt(9, 0x30100, 0x55, 0);
    modules[4] = Module{4, "sound", 0x40000, 0x200, 0x40010, 0x48000};
    register_library("mylib", 0x40100);
    EventArgs dma;
    dma.kind = kEventDmaComplete;
    dma.word[0] = 4;
    schedule_event(500, dma);
    dma.word[0] = 7;
    schedule_event(200, dma);
    // Two events are due at 500, with words 4 and 7, so only their scheduling sequence can tell
    // which runs first.
    schedule_event(500, dma);
    const std::vector<u8> saved = save_kernel();

    boot();
    create_thread(0x50000, 0x400, 30, 0, 0, 0);  // of the running boot only
    load_kernel(saved);
    ASSERT_EQ(threads.size(), 1u);
    const Thread& t = threads.at(a);
    EXPECT_EQ(t.status, kReady);
    EXPECT_EQ(t.saved.gpr[iop::kA0], 5u);
    EXPECT_EQ(t.gp, 0x1234u);
    EXPECT_EQ(t.option, 7u);
    EXPECT_FALSE(t.exit_function);
    EXPECT_EQ(allocations.count(block), 1u);
    EXPECT_EQ(interrupt_handlers.at(9).argument, 0x55u);
    EXPECT_EQ(modules.at(4).name, "sound");
    EXPECT_EQ(guest_libraries.at("mylib"), 0x40100u);
    std::vector<std::pair<u64, u32>> order;
    for (Event e = event_heap.front(); !event_heap.empty(); e = event_heap.front()) {
        // The front is the event with the smallest due time, and the smaller sequence on a tie.
        // pop_heap needs the ordering the heap was built with, and it moves that event to the
        // back, where it is read before being dropped.
        std::pop_heap(event_heap.begin(), event_heap.end(), [](const Event& x, const Event& y) {
            return x.due != y.due ? x.due > y.due : x.sequence > y.sequence;
        });
        order.push_back({event_heap.back().due, event_heap.back().args.word[0]});
        event_heap.pop_back();
    }
    EXPECT_EQ(order, (std::vector<std::pair<u64, u32>>{{200, 7}, {500, 4}, {500, 7}}));
    // The loop above drained the heap, so the state is loaded again before the byte comparison.
    load_kernel(saved);
    EXPECT_EQ(save_kernel(), saved);
}

TEST_F(IopKernelState, AnEventKindThisBuildCannotDispatchIsRefused) {
    EventArgs args;
    args.kind = 9;
    schedule_event(10, args);
    // Saved by a build whose kind 9 had a handler.
    set_event_handler(9, [](EventArgs*) {});
    const std::vector<u8> saved = save_kernel();
    set_event_handler(9, nullptr);
    try {
        load_kernel(saved);
        // Without this a load that returned normally would pass the test, since the text is
        // checked only in the catch.
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "an IOP event of kind 9 has no handler");
    }
}

TEST_F(IopKernelState, LoadingRewritesEveryTrapFromItsLibraryAndNumber) {
    using iop_test::put_code;
    constexpr u32 base = 0x30000;
    // The library name is packed low byte first, as it lies in memory, and gives "sysmem" over the
    // two words.
    const u32 name_lo = 's' | 'y' << 8 | 's' << 16 | 'm' << 24;
    const u32 name_hi = 'e' | 'm' << 8;
    put_code(base, {0x41E00000, 0, 0x101, name_lo, name_hi,
                    kHleTrap | 0x3FFF, kStubNumber | 14,  // a trap of another build
                    0x08004000, 0,                        // bound to a guest library: kept
                    0, 0,                                 // end of the table
                    kHleTrap | 0x3FFF, kStubNumber | 14});
    // The 0x40 bytes cover all 13 words, so the last trap lies inside the image. It can be left
    // alone only because the table ended before it.
    modules[1] = Module{1, "m", base, 0x40, base, 0};
    // An image that claims to run past the end of IOP RAM is scanned only up to it.
    modules[2] = Module{2, "huge", 0x1FFFF0, 0xFFFFFFF0, 0, 0};
    const std::vector<u8> saved = save_kernel();
    const u32 stub = native_stubs.front().address;
    // Cleared after the save, so the trap found there at the end can only have been written by the
    // load.
    iop::ram_write32(stub, 0);
    load_kernel(saved);
    // The entries start after five header words, at offset 20, and take two words each. The old id
    // 0x3FFF gives way to the one this build has for the table's library and the number in the
    // second word.
    EXPECT_EQ(iop::ram_read32(base + 20), kHleTrap | static_cast<u32>(hle_id_for("sysmem", 14)));
    EXPECT_EQ(iop::ram_read32(base + 28), 0x08004000u);
    EXPECT_EQ(iop::ram_read32(base + 44), kHleTrap | 0x3FFF);
    EXPECT_EQ(iop::ram_read32(stub), kHleTrap | static_cast<u32>(native_stubs.front().id));
}

}  // namespace
