/*
 * Saves and restores the whole machine through one function, serialize, whose stream decides the
 * direction, and lets another thread ask for either. Saving gathers all the sections before the
 * file is written; loading overwrites the live machine as it reads. A request passes from request
 * to perform_request through host_request: the path and callback are filled in first, the kind is
 * published last, and it returns to zero when the work is done. Failures inside the sections
 * arrive as exceptions and leave save_file and load as a log line and false.
 */
#include "state/snapshot.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "common/env.h"
#include "common/file.h"
#include "common/log.h"
#include "dma/dmac.h"
#include "ee/hw/hw.h"
#include "ee/kernel/kernel.h"
#include "ee/registry.h"
#include "ee/run_loop.h"
#include "ee/state.h"
#include "frontend/host.h"
#include "gif/gif.h"
#include "gs/gs.h"
#include "iop/state.h"
#include "ipu/ipu.h"
#include "sif/sif.h"
#include "state/stream.h"
#include "vif/vif.h"
#include "vu/registers.h"

namespace ps2::state {

std::atomic<u32> host_request{0};
std::string request_path;
void (*request_done)(bool, bool) = nullptr;

namespace {

constexpr char kMagic[8] = {'P', 'S', '2', 'S', 'T', 'A', 'T', 'E'};
// Far above any snapshot this machine writes; a larger file is not read into memory.
constexpr u64 kMaxFileSize = u64{1} << 30;

std::mutex request_mutex;
// The path of the request being completed, kept apart from request_path, which a new request may
// overwrite as soon as the pending kind is cleared.
std::string completed_path;

// Runs after the machine sections, and a save from before version 8 holds no name here, so nothing
// is read for it. When saving, the name is only written; when loading, the switch to it must
// succeed or the load fails.
void executable_name(Stream& s) {
    if (s.version < 8) {
        // Older files ran the boot executable's tables.
        ee::switch_executable("");
        return;
    }
    std::string name = ee::current_executable();
    s.io_text(name);
    if (!s.saving && !ee::switch_executable(name)) {
        throw std::runtime_error("state saved in " + name + ", which this build did not translate");
    }
}

}  // namespace

void serialize(Stream& s) {
    char magic[8];
    std::memcpy(magic, kMagic, sizeof magic);
    u32 version = kFormatVersion;
    s.io(magic, sizeof magic);
    s.io_field(version);
    // Both checks come before the first section, so a refused file has not touched the machine.
    // With the present limits, versions 2 and 19 pass while 1 and 20 throw.
    if (!s.saving) {
        if (std::memcmp(magic, kMagic, sizeof magic) != 0) throw std::runtime_error("not a state file");
        if (version < kOldestVersion || version > kFormatVersion) throw std::runtime_error("state file from another version");
    }
    // Sections choose their layout by this number, so it must be set before them; the sound
    // section, for example, takes its old layout below 16.
    s.version = version;
    ee::save_state(s);
    kernel::save_state(s);
    hw::save_state(s);
    dmac::save_state(s);
    // The worker's VIF1 and VU1 must be at rest before their sections are read or replaced.
    drain_vu_thread();
    vif::save_state(s);
    vu::save_state(s);
    ipu::save_state(s);
    gs::save_state(s);
    gif::save_state(s);
    iop::save_state(s);
    sif::save_state(s);
    executable_name(s);
    s.section("end");
}

// The pieces point into w and into live guest memory, so they are written here while both are
// still in place. A section that throws does so before the path is touched.
bool save_file(const std::string& path) {
    try {
        GatherWriter w;
        serialize(w);
        const WriteResult written = write_file_replacing(path, w.pieces());
        if (written == WriteResult::not_a_file) throw std::runtime_error("cannot write " + path + ": not a regular file");
        if (written != WriteResult::written) throw std::runtime_error("cannot write " + path);
        log("[state] saved frame %llu to %s (%zu KB)\n", static_cast<unsigned long long>(frame_count()), path.c_str(),
            w.size() / 1024);
        return true;
    } catch (const std::exception& e) {
        log("[state] cannot save: %s\n", e.what());
        return false;
    }
}

namespace {

bool load(Stream& s) {
    try {
        serialize(s);
    } catch (const std::exception& e) {
        log("[state] cannot load: %s\n", e.what());
        return false;
    }
    // Set only after every section has loaded; a load that throws midway skips it.
    state_loaded = true;
    log("[state] loaded frame %llu\n", static_cast<unsigned long long>(frame_count()));
    return true;
}

}  // namespace

bool load_buffer(const u8* data, std::size_t size) {
    Reader r(data, size);
    return load(r);
}

bool load_file(const std::string& path) {
    u64 size = 0;
    std::FILE* f = open_file(path, kMaxFileSize, size);
    if (f == nullptr) {
        log("[state] cannot open %s\n", path.c_str());
        return false;
    }
    FileReader r(f, static_cast<std::size_t>(size));
    // load turns a failed section into false, so the close below is reached on that path too.
    const bool ok = load(r);
    std::fclose(f);
    return ok;
}

bool request(bool load, const char* path, void (*done)(bool, bool)) {
    // The lock makes the test for a pending request and the filling of its slot one step, so two
    // callers cannot both claim it.
    std::lock_guard lock(request_mutex);
    if (host_request.load(std::memory_order_acquire) != 0) return false;
    request_path = path;
    request_done = done;
    // The release store comes last: whoever acquires a nonzero kind also sees the path and
    // callback written above.
    host_request.store(load ? 2 : 1, std::memory_order_release);
    return true;
}

bool perform_request() {
    const u32 kind = host_request.load(std::memory_order_acquire);
    if (kind == 0) return true;
    completed_path = request_path;
    void (*done)(bool, bool) = request_done;
    const bool load = kind == 2;
    const bool ok = load ? load_file(completed_path) : save_file(completed_path);
    // Clearing the kind only now keeps new requests refused during the file work. From here the
    // shared path and callback may be overwritten, which is why both were copied first.
    host_request.store(0, std::memory_order_release);
    if (done != nullptr) done(load, ok);
    // A failed save still answers true, because saving leaves the machine able to run on; only a
    // failed load gives false.
    return ok || !load;
}

std::string quick_save_path(const char* folder, std::time_t when) {
    char name[64];
    const std::tm* local = std::localtime(&when);
    if (local == nullptr || std::strftime(name, sizeof name, "state-%Y%m%d-%H%M%S.state", local) == 0) {
        std::strcpy(name, "state.state");
    }
    const std::string dir = folder != nullptr && *folder != 0 ? folder : ".";
    return dir + "/" + name;
}

void quick_save() {
    // The folder is looked up once, on the first call, and kept for later ones.
    static const char* folder = env_text("PS2_STATE_DIR");
    const std::string path = quick_save_path(folder, std::time(nullptr));
    if (!request(false, path.c_str(), quick_save_done)) log("[state] F5: outro estado ainda está sendo gravado\n");
}

void quick_save_done(bool, bool ok) { log("[state] F5: %s %s\n", ok ? "gravado" : "FALHOU", completed_path.c_str()); }

}  // namespace ps2::state
