#pragma once

namespace ps2::platform {

// Flushes every output stream and ends the process at once, without global destructors:
// device threads and guest memories never need tearing down.
[[noreturn]] void exit_now(int code);

}  // namespace ps2::platform
