#pragma once
#include <atomic>
#include <cstddef>
#include <ctime>
#include <string>

#include "common/types.h"

namespace ps2::state {

class Stream;

// The format version written; versions 2 to this one are read.
constexpr u32 kFormatVersion = 19;
constexpr u32 kOldestVersion = 2;

// The whole machine in the fixed section order; throws std::runtime_error on any problem.
void serialize(Stream& s);
// "[state] saved ..." or "[state] cannot save: ..."; an earlier file at the path survives a failure, and
// nothing but a missing path or a regular file (or a link to one) is replaced.
bool save_file(const std::string& path);
// "[state] loaded ..." or "[state] cannot load: ..."; a failed load leaves the machine partly loaded,
// except that a file refused at its magic or version (an empty one too) changes nothing.
bool load_buffer(const u8* data, std::size_t size);
// Reads the file as it loads, the memories straight into their arrays; "[state] cannot open ..." for a
// path that is no regular file it can open.
bool load_file(const std::string& path);

// The host's snapshot request kind: 0 none, 1 save, 2 load; published by the window thread.
extern std::atomic<u32> host_request;
inline bool request_waiting() { return host_request.load(std::memory_order_acquire) != 0; }
extern std::string request_path;
// Called on the emulation thread when the request has been performed: (was a load, succeeded).
extern void (*request_done)(bool was_load, bool ok);

// Asks the run loop for a save or a load at its next safe point; false while a request is pending.
bool request(bool load, const char* path, void (*done)(bool was_load, bool ok));
// The run loop's side: performs a waiting request; false when it was a load that failed.
bool perform_request();

// F5: a snapshot named after the local time in PS2_STATE_DIR (the working folder when unset or empty).
void quick_save();
void quick_save_done(bool was_load, bool ok);
std::string quick_save_path(const char* folder, std::time_t when);

}  // namespace ps2::state
