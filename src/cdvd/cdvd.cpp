#include "cdvd/cdvd.h"

#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "disc/disc.h"
#include "iop/kernel.h"
#include "state/stream.h"

namespace ps2::cdvd {

s32 load_module_file(const std::string& path, const std::string& arguments, iop::ModuleCompletion completion) {
    std::string lower = path;
    lower_case_ascii(lower);
    std::vector<u8> data;
    if (lower.rfind("cdrom", 0) == 0) {
        std::optional<disc::FileEntry> file = disc::find_file(path);
        const u64 sectors = file ? (static_cast<u64>(file->size) + disc::kSectorSize - 1) / disc::kSectorSize : 0;
        // A record claiming more than the disc holds cannot be read; its size alone would be allocated.
        if (file && !file->directory && sectors <= disc::sector_count()) {
            data.resize(sectors * disc::kSectorSize);
            if (disc::read_sectors(file->first_sector, static_cast<u32>(sectors), data.data())) {
                data.resize(file->size);
            } else {
                data.clear();
            }
        }
        if (data.empty()) log("[iop] cannot read module %s\n", path.c_str());
    } else if (lower.rfind("rom0:", 0) != 0) {
        log("[iop] cannot read module %s\n", path.c_str());
    }
    return iop::load_module(data, path, arguments, std::move(completion));
}

// The drive and its file server keep nothing from one call to the next: the tags alone.
void save_state(state::Stream& s) { s.section("cdvd"); }

void fsv_save_state(state::Stream& s) { s.section("cdvdfsv"); }

}  // namespace ps2::cdvd

namespace ps2::iop::kernel {

// The file and disc services are not provided yet: the libraries are known by name, so imports of
// them bind to missing-export stubs that report each first call.
void install_io() { register_native_library("ioman", 0x104); }

void install_cdvd() { register_native_library("cdvdman", 0x101); }

// ioman keeps no open files: the tag alone.
void io_save_state(state::Stream& s) { s.section("iopio"); }

}  // namespace ps2::iop::kernel
