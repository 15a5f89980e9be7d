#pragma once
#include <atomic>

namespace ps2 {

// The VU worker: while it runs it owns VIF1's working copy, VU1 and the GIF data they make, and the
// emulation thread reaches them only through the worker ring (drain_vu_thread in host.h waits for it).

// Gives the worker ring its buffer, which makes it active; the threaded run calls it before it starts
// the worker, never with PS2_NO_VU_THREAD or on one thread.
void enable_vu_queue();
// Body of the worker thread: executes the worker ring's records until the process ends.
void vu_thread_main();
// The same loop, left once stop is set and the ring is notified; for tests that join their worker.
void run_vu_worker(const std::atomic<bool>& stop);

}  // namespace ps2
