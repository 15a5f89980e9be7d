/*
 * Measures this process's CPU time through getrusage and its resident memory through
 * /proc/self/statm, with 0 for a failed reading.
 */
#include "platform/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace ps2::platform {

double process_cpu_seconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The second field counts pages, so 2560 pages of 4096 bytes give 10 MiB.
double statm_resident_mb(const char* text, long page_bytes) {
    unsigned long long total = 0;
    unsigned long long resident = 0;
    if (text == nullptr || page_bytes <= 0 || std::sscanf(text, "%llu %llu", &total, &resident) != 2) return 0.0;
    return static_cast<double>(resident) * static_cast<double>(page_bytes) / (1024.0 * 1024.0);
}

double resident_memory_mb() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0.0;
    char text[128] = {};
    // One byte is held back for the terminator, which sscanf needs to stop.
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    return statm_resident_mb(text, sysconf(_SC_PAGESIZE));
}

}  // namespace ps2::platform
