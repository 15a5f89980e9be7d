/*
 * Passes the EE hardware registers and timers through a stream in one fixed order, clearing
 * raised_latch for streams older than version 7.
 */
#include "ee/hw/hw.h"
#include "state/stream.h"

namespace ps2::hw {

void save_io_values(state::Stream& s) { s.io_map(io_values); }

void save_state(state::Stream& s) {
    s.section("eehw");
    s.io_field(i_stat);
    if (s.version >= 7) {
        s.io_field(raised_latch);
    } else {
        raised_latch = 0;
    }
    s.io_field(i_mask);
    s.io_field(d_stat);
    save_io_values(s);
    s.io_field(gs_crt);
    s.io(timers, sizeof timers);
}

}  // namespace ps2::hw
