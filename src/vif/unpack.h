#pragma once
#include <vector>

#include "common/types.h"

namespace ps2::vif {

// One VIF's registers and the words it holds unexecuted. VIF0 and VIF1 each have one; the VU worker
// keeps a second VIF1.
struct State {
    u32 stat, err, mark, cycle, mode, num, mask, code, itops, base, ofst, tops, itop, top;
    u32 row[4];
    u32 col[4];
    u8 dbf;
    u8 stalled;
    std::vector<u32> pending;
    u64 consumed = 0;  // words executed since reset, not saved: the two VIF1 copies compare it
};

// Words of payload behind an UNPACK command word under that CYCLE register.
u32 unpack_payload_words(u32 command, u32 cycle);
// Runs an UNPACK whose payload (unpack_payload_words of it) has arrived, into the unit's data memory.
void unpack(u32 unit, State& s, u32 command, const u32* payload);
// The per-component path every format can take; unpack uses it when the fast writers do not apply.
// A memory given (of the unit's data-memory size) takes the writes instead of the unit's data memory.
void unpack_general(u32 unit, State& s, u32 command, const u32* payload, u8* memory = nullptr);

}  // namespace ps2::vif
