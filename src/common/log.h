#pragma once
#include <set>

#include "common/types.h"

namespace ps2 {

// Every log line goes to standard error; the format string carries the component tag ("[ee] ...").
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True the first time a key is seen in the set: the one way to log a harmless case once per address or kind.
inline bool first_sighting(std::set<u64>& seen, u64 key) { return seen.insert(key).second; }

}  // namespace ps2
