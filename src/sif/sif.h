#pragma once

namespace ps2::sif {

// Delivers at most one queued IOP-to-EE packet when the EE's receive buffer is armed.
void pump();

}  // namespace ps2::sif
