#pragma once
// The console's own RPC services that the IOP boot registers: module loading, file access and the IOP heap.
#include "common/types.h"

namespace ps2::sif {

constexpr u32 kLoadfileServer = 0x80000006;
constexpr u32 kFileioServer = 0x80000001;
constexpr u32 kIopheapServer = 0x80000003;

// Each takes (function, EE send address, send size, EE receive address, receive size) and returns
// whether the answer is complete.
bool loadfile_server(u32 function, u32 send, u32 send_size, u32 receive, u32 receive_size);
bool fileio_server(u32 function, u32 send, u32 send_size, u32 receive, u32 receive_size);
bool iopheap_server(u32 function, u32 send, u32 send_size, u32 receive, u32 receive_size);

// Answers the pending LOADFILE call at its receive address once the module's start routine has ended.
void loadfile_done(u32 receive, s32 module_id, s32 start_result);
// The asynchronous FILEIO result: the header and body into the result area, then the notice packet.
void fileio_notify(u32 send, u32 function, const u8* body, u32 body_size);

}  // namespace ps2::sif
