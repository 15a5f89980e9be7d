#pragma once

namespace ps2::sif {

// The IOP side of the SIF, installed by every IOP boot: reset, event handlers, the two RPC stubs, the
// sifman and sifcmd libraries and the native servers.
void install_iop_side();
// The native RPC servers of the IOP boot.
void install_servers();

}  // namespace ps2::sif
