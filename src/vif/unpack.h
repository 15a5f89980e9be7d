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
};

// Words of payload behind an UNPACK command word under that CYCLE register.
u32 unpack_payload_words(u32 command, u32 cycle);
// Runs an UNPACK whose payload (unpack_payload_words of it) has arrived, into the unit's data memory.
void unpack(u32 unit, State& s, u32 command, const u32* payload);
// The per-component path every format can take; unpack uses it when the fast writers do not apply.
void unpack_general(u32 unit, State& s, u32 command, const u32* payload);

}  // namespace ps2::vif
