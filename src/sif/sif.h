#pragma once

namespace ps2::sif {

// Delivers at most one queued IOP-to-EE packet when the EE's receive buffer is armed.
void pump();
// End-of-run status: calls waiting for replies, queued requests, packets waiting for the EE.
void dump();

}  // namespace ps2::sif
