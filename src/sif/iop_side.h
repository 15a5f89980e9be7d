#pragma once

namespace ps2::sif {

// The IOP side of the SIF, registered last by the IOP boot.
void install_iop_side();

}  // namespace ps2::sif
