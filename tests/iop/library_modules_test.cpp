// The kernel-object libraries and sysclib as IRX modules use them, run by the real machine through
// iop_harness: each module prints what it observes, and the lines must be what the libraries promise.
#include "irx_support.h"
#include "support/test_support.h"

namespace {

using iop_test::run_harness;

// Runs two guest modules through the harness and compares their console lines, in order, with a
// fixed list, so a missing, extra or changed line fails the test. The first module tries
// semaphores, event flags, message boxes and pools, first without waiting and then with one wait
// per frame, which is why it gets ten frames. The second only computes and needs one. The full
// output is printed on failure.
TEST(IopLibraryModules, SynchronisationObjectsAndTheirWaits) {
    const std::string text =
        run_harness("--frames 10 " + std::string(GUEST_DIR) + "/iop/syncobj.irx", "syncobj");
    // Some figures can be checked by hand. Bits 0x5 do not satisfy AND 0x3, since only bit 0 is
    // set, but they do satisfy OR 0x3, and clearing 0x3 then leaves 4.
    EXPECT_EQ(test::lines_starting(text, "[iop-tty] "),
              (std::vector<std::string>{
                  "[iop-tty] sema 1 initial 5 max 2: signal 0 count 5",
                  "[iop-tty] sema polls 0 0 0 0, two signals: count 2 max 2 initial 0",
                  "[iop-tty] sema poll at 0 -419, unknown id -408, delete 0, again -408",
                  "[iop-tty] flag 3: AND 0x3 on 0x5 -421, result eeee",
                  "[iop-tty] flag OR 0x3 clearing 0x3: 0, result 5, bits now 4",
                  "[iop-tty] flag cleared with mask 0: 0; unknown id -409",
                  "[iop-tty] mbx 4 order 1 2 3, then poll -424 leaves 55",
                  "[iop-tty] fpl 5 blocks at +12 +24, fourth 0",
                  "[iop-tty] fpl freed +12 then +0, reused +0 then +12",
                  "[iop-tty] fpl of 0xFFFFFFFF blocks -400, next id 6",
                  "[iop-tty] vpl 7 size 104: +8 +24, after a free +8 +32; 64 more -400, free 48",
                  // One wait per frame, each ended from the vertical-blank interrupt handler.
                  "[iop-tty] WaitSema 0 at tick 1",
                  "[iop-tty] WaitEventFlag AND 0x6 0 at tick 2, saw 7, clear-all left 0",
                  "[iop-tty] ReceiveMbx 0 at tick 3: 1234",
                  "[iop-tty] AllocateFpl at tick 4 got the freed block: 1",
                  "[iop-tty] AllocateVpl at tick 5 got the base: 1",
                  "[iop-tty] WaitSema on a deleted semaphore -425 at tick 6",
                  "[iop-tty] syncobj done",
              }))
        << text;
    // The size needs 33 bits, so the request is worked out in a wider type; cut to 32 bits it
    // would be 0.
    EXPECT_NE(text.find("[iop] out of memory allocating 0x100000000\n"), std::string::npos);
    EXPECT_NE(text.find("[harness] module 1 result 1\n"), std::string::npos);
}

TEST(IopLibraryModules, StringMemoryAndFormattingRoutines) {
    const std::string text = run_harness("--frames 1 " + std::string(GUEST_DIR) + "/iop/clib.irx", "clib");
    // The number after sprintf and vsprintf is the length of the text in the brackets, 28 and 15,
    // with %f copied through unformatted. Eleven nines do not fit in 32 bits, so strtol stops at
    // 7fffffff. setjmp prints more than once because longjmp returns to the same call.
    EXPECT_EQ(test::lines_starting(text, "[iop-tty] "),
              (std::vector<std::string>{
                  "[iop-tty] strchr +2, of 0 +6; index of 0 0; strrchr +3; strstr +2; strlen 6",
                  "[iop-tty] strcat 1234, strcmp -1 1 0",
                  "[iop-tty] strncpy pads: 0 0 o",
                  "[iop-tty] strtok +0 +3 0",
                  "[iop-tty] strtol 0x1F 31 end +4; eleven nines 7fffffff; strtoul -1 ffffffff",
                  "[iop-tty] ctype a 42 5 44 space 8 del 20 e9 0; toupper Q",
                  "[iop-tty] memmove up 0101234589, down 3456786789; memcmp -1",
                  "[iop-tty] _wmemset 5 bytes: abcd abcd 7",
                  "[iop-tty] sprintf 28 [-5 abc 0000BEEF 0000beef %f|]",
                  "[iop-tty] vsprintf 15 [42   |   ab|ff%]",
                  "[iop-tty] setjmp returned 0",
                  "[iop-tty] setjmp returned 1",
                  "[iop-tty] setjmp returned 9",
                  "[iop-tty] clib done",
              }))
        << text;
}

}  // namespace
