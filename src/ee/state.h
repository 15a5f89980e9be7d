#pragma once

namespace ps2::state {
class Stream;
}

namespace ps2::ee {

// The "ee" snapshot section: the EE context, EE RAM, the scratchpad, the clock, the frame counter, the
// PAL flag and the scheduler's events (their actions are rebuilt from the ids when loading).
void save_state(state::Stream& s);

}  // namespace ps2::ee
