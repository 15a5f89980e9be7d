#pragma once
#include <atomic>
#include <string>

#include "common/types.h"

namespace ps2::state {

// The host's snapshot request kind: 0 none, 1 save, 2 load; published by the window thread.
extern std::atomic<u32> host_request;
inline bool request_waiting() { return host_request.load(std::memory_order_acquire) != 0; }
extern std::string request_path;
// Called on the emulation thread when the request has been performed: (was a load, succeeded).
extern void (*request_done)(bool was_load, bool ok);

bool save_file(const std::string& path);
bool load_file(const std::string& path);

}  // namespace ps2::state
