#pragma once

namespace ps2::platform {

// CPU time the whole process has used, kernel and user, in seconds; 0 when it cannot be read.
double process_cpu_seconds();
// Memory the process holds in RAM (its resident set), in MiB; 0 when it cannot be read.
double resident_memory_mb();
// The resident figure of a /proc/<pid>/statm text; 0 when the text does not hold one.
double statm_resident_mb(const char* text, long page_bytes);

}  // namespace ps2::platform
