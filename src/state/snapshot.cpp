#include "state/snapshot.h"

#include "common/log.h"

namespace ps2::state {

std::atomic<u32> host_request{0};
std::string request_path;
void (*request_done)(bool, bool) = nullptr;

bool save_file(const std::string& path) {
    log("[state] cannot save %s: snapshots are not in this build yet\n", path.c_str());
    return false;
}

bool load_file(const std::string& path) {
    log("[state] cannot load %s: snapshots are not in this build yet\n", path.c_str());
    return false;
}

}  // namespace ps2::state
