// The GPU renderer on the three scenes of the software-renderer benchmark. Host side: microseconds
// per primitive for setup and batching (draw records, flush rules, binning and tile lists), with no
// GPU work and so no waits, and the submissions a frame needs. With an adapter (VK_ICD_FILENAMES
// naming lavapipe's ICD) also the whole frame: every primitive, one flush and the wait for the GPU.
// Then the host side of texture uploads, new and repeated.
// Arguments: the resolution scale (default 1), then optionally only scene 1, 2 or 3.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/batch.h"
#include "gpu/gpu.h"
#include "gs/state.h"
#include "gs_scenes.h"
#include "rounds.h"

namespace {

using namespace ps2;

constexpr int kRounds = 7;

void draw_scene(const bench::Scene& s) {
    for (const bench::Primitive& p : s.primitives) gpu::draw_primitive(s.regs, p.v, static_cast<s32>(p.count));
}

void report_host(const bench::Scene& s) {
    const double prims = static_cast<double>(s.primitives.size());
    u32 batches = 0;
    const bench::Times t = bench::time_rounds(kRounds, prims, [&] {
        // A new state generation, as a frame's register writes give.
        gs::bump_state_generation();
        draw_scene(s);
        gpu::record_batch();
        batches = 0;
        for (const gpu::DispatchItem& d : gpu::dispatches()) batches += d.pipeline == 5 ? 1 : 0;
        gpu::discard_recording();
    });
    std::printf("  %-30s host   %6.3f / %6.3f / %6.3f us/primitive  %u batch(es), 1 submission per frame "
                "(min / median / max)\n",
                s.name, t.least / 1e3, t.median / 1e3, t.most / 1e3, batches);
}

void report_frame(const bench::Scene& s) {
    const u64 before = gpu::submission_count();
    const bench::Times t = bench::time_rounds(kRounds, 1e6, [&] {
        gs::bump_state_generation();
        draw_scene(s);
        gpu::finish();
    });
    const double submits = static_cast<double>(gpu::submission_count() - before) / kRounds;
    std::printf("  %-30s frame  %8.2f / %8.2f / %8.2f ms  %.1f submission(s) per frame (min / median / max)\n", s.name,
                t.least, t.median, t.most, submits);
}

// Host side of a 64 x 64 PSMCT32 texture upload: a new payload each time goes inline into the data
// words; the same payload again is found in the upload cache (a sampled hash and one comparison).
void report_uploads() {
    constexpr int kUploads = 256;
    gs::RegisterState r{};
    r.bitbltbuf = u64{0x1000} << 32 | u64{1} << 48;
    r.trxreg = 64 | u64{64} << 32;
    std::vector<u8> texture(64 * 64 * 4);
    for (std::size_t i = 0; i < texture.size(); ++i) texture[i] = static_cast<u8>(i * 131 + 7);
    u32 serial = 0;
    const auto uploads = [&](bool fresh) {
        for (int i = 0; i < kUploads; ++i) {
            if (fresh) std::memcpy(texture.data(), &++serial, 4);
            gpu::begin_transfer(r);
            gpu::transfer_data(texture.data(), texture.size());
        }
        gpu::record_batch();
        gpu::discard_recording();
    };
    const char* names[] = {"64x64 upload, a new payload", "64x64 upload, the same again"};
    for (int fresh = 1; fresh >= 0; --fresh) {
        const bench::Times t = bench::time_rounds(kRounds, kUploads, [&] { uploads(fresh != 0); });
        std::printf("  %-30s host   %6.3f / %6.3f / %6.3f us/upload (min / median / max)\n", names[1 - fresh],
                    t.least / 1e3, t.median / 1e3, t.most / 1e3);
    }
    // The same texture written 8 bytes at a time, as HWREG writes come: one work item per write.
    constexpr int kPieced = 16;
    const bench::Times t = bench::time_rounds(kRounds, kPieced, [&] {
        for (int i = 0; i < kPieced; ++i) {
            gpu::begin_transfer(r);
            for (std::size_t at = 0; at < texture.size(); at += 8) gpu::transfer_data(texture.data() + at, 8);
        }
        gpu::record_batch();
        gpu::discard_recording();
    });
    std::printf("  %-30s host   %6.3f / %6.3f / %6.3f us/upload (min / median / max)\n", "64x64 upload, 8 bytes a call",
                t.least / 1e3, t.median / 1e3, t.most / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scale = argc > 1 ? argv[1] : "1";
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;
    setenv("PS2_SCALE", scale.c_str(), 1);
    gs::build_swizzle_tables();
    const bool gpu = gpu::init(2);
    if (!gpu) gpu::set_binning_scale(static_cast<u32>(std::atoi(scale.c_str())));
    const bench::Scene scenes[] = {bench::flat_sprites(), bench::clut_sprites(), bench::gouraud_strips()};
    std::printf("GPU renderer at scale %u, %d rounds per figure%s\n", gpu ? gpu::scale() : std::atoi(scale.c_str()),
                kRounds, gpu ? "" : " (no adapter: host side only)");
    for (int i = 0; i < 3; ++i) {
        if (only != 0 && only != i + 1) continue;
        report_host(scenes[i]);
        if (gpu) report_frame(scenes[i]);
    }
    if (only == 0) report_uploads();
    return 0;
}
