/*
 * Player::play walks the stream from start code to start code and keeps what the headers say in
 * member fields until a picture's first slice, when start_picture passes them to the IPU. A slice
 * is queued by load_input and handed over by give, at once or in pieces from feed_while_busy.
 * Commands follow one order: write the word, feed, wait_idle, then read the result or take the
 * output. Decoded bytes gather in picture_ until the next picture header or the stream's end hands
 * them to the caller. make_clip supplies such streams together with a reference decode.
 */
#pragma once
// A game's video code on the host side: it parses an MPEG-1 or MPEG-2 intra stream's headers, sets
// IPU_CTRL from them, loads the matrices with SETIQ and decodes each picture through the IPU, IDEC per
// slice or BDEC per macroblock, with the input on DMA channel 4 (or EE stores) and the output on channel 3.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/guest_word.h"
#include "dma/dmac.h"
#include "ee/memory.h"
#include "ipu/decoder.h"
#include "ipu/ipu.h"

namespace ipu_test {

using ps2::u32;
using ps2::u64;
using ps2::u8;

constexpr u32 kCmd = 0x10002000, kCtrl = 0x10002010, kBp = 0x10002020, kTop = 0x10002030;
constexpr u32 kFromIpu = 0x1000B000, kToIpu = 0x1000B400;
constexpr u32 kChcr = 0x00, kMadr = 0x10, kQwc = 0x20, kStr = 1u << 8;
// The output count is larger than a slice needs, so channel 3 keeps running and the advance of
// MADR tells how much came out. 0xFFFF quadwords are 1,048,560 bytes, room for 1023 whole RGB32
// macroblocks.
constexpr u32 kInputAt = 0x100000, kOutputAt = 0x800000, kOutputQwords = 0xFFFF;

inline u32 ctrl() { return ps2::ipu::read_register(kCtrl); }
// Bit 31 stays set while a command waits for input too, which is what lets feed_while_busy run on
// it.
inline bool busy() { return (ctrl() & 0x80000000u) != 0; }

// A file that can't be opened gives an empty vector, which make_clip treats as a failure.
inline std::vector<u8> read_file(const std::string& path) {
    std::vector<u8> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        u8 buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

// ffmpeg makes the clip from its test pattern and decodes it to raw 4:2:0; false when either step fails.
struct Clip {
    int width = 0, height = 0, frames = 0;
    std::vector<u8> stream;
    std::vector<u8> yuv;  // ffmpeg's decode, frame after frame
};
// "-g 1" makes each picture intra, the only kind the player decodes. The clip is filled only after
// both ffmpeg runs succeed.
inline bool make_clip(Clip& clip, const std::string& dir, const std::string& name, int width, int height, int frames,
                      const std::string& options, bool mpeg1 = false) {
    const std::string base = dir + "/" + name;
    const std::string stream = base + (mpeg1 ? ".m1v" : ".m2v"), yuv = base + ".yuv";
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", width, height);
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=" + std::string(size) +
                             ":rate=25 -frames:v " + std::to_string(frames) + " -c:v " +
                             (mpeg1 ? "mpeg1video -f mpeg1video " : "mpeg2video -f mpeg2video ") + "-g 1 " + options +
                             " " + stream;
    const std::string decode = "ffmpeg -hide_banner -loglevel error -y -i " + stream + " -frames:v " +
                               std::to_string(frames) + " -f rawvideo -pix_fmt yuv420p " + yuv;
    if (std::system(make.c_str()) != 0 || std::system(decode.c_str()) != 0) return false;
    clip.width = width;
    clip.height = height;
    clip.frames = frames;
    clip.stream = read_file(stream);
    clip.yuv = read_file(yuv);
    std::remove(stream.c_str());
    std::remove(yuv.c_str());
    // A 4:2:0 frame takes one and a half bytes per pixel: two frames of 64 x 48 must give 3072 * 3
    // / 2 * 2 = 9216 bytes.
    return !clip.stream.empty() && clip.yuv.size() == static_cast<std::size_t>(width * height * 3 / 2 * frames);
}

// Reads bits from the most significant end of each byte; "at" counts bits, not bytes. Past the end
// it yields zeros. It only points into the stream, which must outlive it.
struct Bits {
    const u8* data;
    std::size_t size;
    u64 at = 0;
    // From the byte 0xB3 (1011 0011), get(4) gives 11 and a following get(3) gives 1. A count
    // above 32 still advances fully but returns just the last 32 bits, so it serves for skipping.
    u32 get(u32 n) {
        u32 v = 0;
        for (u32 i = 0; i < n; ++i, ++at) {
            const u8 byte = at / 8 < size ? data[at / 8] : 0;
            v = v << 1 | ((byte >> (7 - at % 8)) & 1);
        }
        return v;
    }
};

enum class Output { rgb32, rgb16, samples };

// How input reaches the IPU: whole slices by one DMA start, or pieces of a given size by DMA (qwords) or by
// 32-bit stores (words), each piece given only once the IPU has stalled for it.
struct Feed {
    // By DMA a piece must be a multiple of 16 bytes, since give starts n / 16 quadwords but counts
    // n bytes as given; by stores, a multiple of 4.
    u32 piece_bytes = 0;  // 0: the whole slice at once
    bool word_stores = false;
    // Called once, when the IPU first stalls in a piece-fed slice; may save and load the machine.
    std::function<void()> on_stall;
    // Off: the output is taken and counted, not kept (for timing).
    bool keep_output = true;
};

class Player {
public:
    explicit Player(Feed feed = {}) : feed_(std::move(feed)) {}

    // Decodes every picture; each result holds the IPU's output for the picture in macroblock order.
    bool play(const std::vector<u8>& stream, Output output, std::vector<std::vector<u8>>& pictures) {
        output_ = output;
        for (std::size_t at = 0; (at = next_start(stream, at)) < stream.size();) {
            const u8 code = stream[at + 3];
            const std::size_t end = std::min(next_start(stream, at + 4), stream.size());
            Bits b{stream.data() + at + 4, end - at - 4};
            if (code == 0xB3) {
                sequence_header(b);
            } else if (code == 0xB5) {
                extension(b);
            } else if (code == 0x00) {
                // A picture has no end mark of its own, so the next header closes it. Before the
                // first picture this does nothing.
                if (!finish_picture(pictures)) return false;
                b.get(10);
                picture_type_ = b.get(3);
                in_picture_ = true;
                mpeg2_picture_ = false;
            } else if (code >= 0x01 && code <= 0xAF) {
                // Setup waits for the first slice because the MPEG-2 extensions, which carry the
                // DC precision, scan and matrices, come after the picture header.
                if (!started_picture_ && !start_picture()) return false;
                // The slice and the start code after it, which ends its last macroblock.
                std::vector<u8> slice(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                      stream.begin() + static_cast<std::ptrdiff_t>(std::min(end + 4, stream.size())));
                if (!(output_ == Output::samples ? bdec_slice(slice) : idec_slice(slice))) return false;
            }
            at += 4;
        }
        return finish_picture(pictures);
    }
    std::string error;
    u64 output_bytes = 0;

private:
    // Finds the prefix 00 00 01 only where a fourth byte follows it, so the caller may read the
    // code at + 3. Returns the stream's size when there is none, which ends the loop in play.
    static std::size_t next_start(const std::vector<u8>& s, std::size_t from) {
        for (std::size_t i = from; i + 3 < s.size(); ++i) {
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
        }
        return s.size();
    }
    void sequence_header(Bits& b) {
        // These 62 bits are the size, rates and buffer fields; the intra matrix flag comes next.
        // The stream counts as MPEG-1 until a sequence extension follows.
        b.get(12 + 12 + 4 + 4 + 18 + 1 + 10 + 1);
        mpeg2_ = false;
        load_matrix(b, intra_, ps2::ipu::kDefaultIntraMatrix, false);
        load_matrix(b, nonintra_, nullptr, false);
    }
    // A matrix as the stream holds it, in zigzag order; the defaults when the flag bit is 0.
    static void load_matrix(Bits& b, u8 (&m)[64], const u8* defaults, bool keep) {
        // With "keep" a 0 flag leaves the matrix of an earlier header in force. Otherwise the
        // default is put into stream order through kZigzag, or is a flat 16 when there is no
        // table.
        if (b.get(1) != 0) {
            for (u8& v : m) v = static_cast<u8>(b.get(8));
            return;
        }
        if (keep) return;
        for (u32 j = 0; j < 64; ++j) m[j] = defaults != nullptr ? defaults[ps2::ipu::kZigzag[j]] : 16;
    }
    void extension(Bits& b) {
        const u32 id = b.get(4);
        if (id == 1) mpeg2_ = true;
        // The picture coding extension: the skipped bits are fields this intra decode does not
        // use, but they must be read for the later flags to line up.
        if (id == 8) {
            b.get(16);
            dc_precision_ = b.get(2);
            b.get(2 + 1);
            frame_pred_frame_dct_ = b.get(1);
            b.get(1);
            q_scale_type_ = b.get(1);
            intra_vlc_ = b.get(1);
            alternate_scan_ = b.get(1);
            mpeg2_picture_ = true;
        }
        if (id == 3) {
            load_matrix(b, intra_, nullptr, true);
            load_matrix(b, nonintra_, nullptr, true);
        }
    }

    bool wait_idle(const char* what) {
        // The bound on the passes turns a command starved of input into an error instead of an
        // endless loop.
        for (int i = 0; i < 4 && busy(); ++i) ps2::ipu::execute();
        if (busy()) {
            error = std::string(what) + " did not finish";
            return false;
        }
        if ((ctrl() & ps2::ipu::kCtrlEcd) != 0) {
            error = std::string(what) + " met a bad code";
            return false;
        }
        return true;
    }
    void command(u32 word) { ps2::ipu::write_register(kCmd, word); }
    static void set_channel(u32 base, u32 madr, u32 qwc) {
        // The channel is stopped before its address and count change, and the start bit goes in
        // last, so it never runs on half-set registers.
        ps2::dmac::write_register(base + kChcr, 0);
        ps2::dmac::write_register(base + kMadr, madr);
        ps2::dmac::write_register(base + kQwc, qwc);
        ps2::dmac::write_register(base + kChcr, (base == kToIpu ? 1u : 0u) | kStr);
    }
    static bool channel_running(u32 base) { return (ps2::dmac::read_register(base + kChcr) & kStr) != 0; }

    // Data for a command that starts at the FIFO's front, by one DMA start.
    void load_input(const u8* bytes, std::size_t size) {
        // Stopping channel 4 before BCLR keeps the rest of an earlier slice from flowing into the
        // emptied FIFO.
        ps2::dmac::write_register(kToIpu + kChcr, 0);
        command(0x00000000);  // BCLR
        pending_.assign(bytes, bytes + size);
        // DMA moves whole quadwords, so the tail is filled with zeros: 65 bytes become 80.
        pending_.resize((pending_.size() + 15) & ~std::size_t{15});
        given_ = 0;
        if (feed_.piece_bytes == 0) give(pending_.size());
    }
    void give(std::size_t n) {
        n = std::min(n, pending_.size() - given_);
        if (feed_.word_stores) {
            for (std::size_t i = 0; i < n; i += 4) {
                ps2::ipu::write_register(0x10007010, ps2::load_le<u32>(pending_.data() + given_ + i));
            }
        } else if (n != 0) {
            // Every piece lands at the same address, so the previous transfer must have ended;
            // feed_while_busy checks that before calling.
            std::memcpy(ps2::ee::ram + kInputAt, pending_.data() + given_, n);
            set_channel(kToIpu, kInputAt, static_cast<u32>(n / 16));
        }
        given_ += n;
    }
    // Gives pieces while the IPU waits for them.
    void feed_while_busy() {
        while (busy() && given_ < pending_.size()) {
            if (!feed_.word_stores && channel_running(kToIpu)) {
                ps2::ipu::execute();
                // A transfer that is still running after a pass has data left, so no new piece is
                // due and wait_idle takes over.
                if (channel_running(kToIpu)) return;
                continue;
            }
            if (feed_.on_stall && (ps2::ipu::read_register(kCtrl) & 15) == 0 && ps2::ipu::state.stalled) {
                // The hook is taken out of the field before it runs, so later stalls do not call
                // it again.
                auto hook = std::move(feed_.on_stall);
                feed_.on_stall = nullptr;
                hook();
            }
            give(std::max<u32>(feed_.piece_bytes, 4));
        }
    }
    void start_output() { set_channel(kFromIpu, kOutputAt, kOutputQwords); }
    void take_output() {
        // MADR has moved past the last quadword written, so its distance from kOutputAt is the
        // output's size. Restarting the channel there makes the next output overwrite this one,
        // hence the copy first.
        const u32 madr = ps2::dmac::read_register(kFromIpu + kMadr);
        output_bytes += madr - kOutputAt;
        if (feed_.keep_output) picture_.insert(picture_.end(), ps2::ee::ram + kOutputAt, ps2::ee::ram + madr);
        start_output();
    }

    bool start_picture() {
        // An MPEG-2 intra picture with DC code 2 and the other flags clear gives 0x01020000. For
        // MPEG-1 the mask leaves only bit 23 and the picture type, 0x01800000.
        u32 value = (dc_precision_ & 3) << 16 | (alternate_scan_ ? 1u : 0u) << 20 | (intra_vlc_ ? 1u : 0u) << 21 |
                    (q_scale_type_ ? 1u : 0u) << 22 | (mpeg2_ ? 0u : 1u) << 23 | (picture_type_ & 7) << 24;
        if (!mpeg2_) value &= 0x07800000;
        ps2::ipu::write_register(kCtrl, 1u << 30);
        ps2::ipu::write_register(kCtrl, value);
        start_output();
        for (int m = 0; m < 2; ++m) {
            load_input(m == 0 ? intra_ : nonintra_, 64);
            // Bit 27 selects the non-intra matrix. Both are sent for each picture, since an
            // extension may have changed them.
            command(0x50000000 | (m == 1 ? 1u << 27 : 0));
            feed_while_busy();
            if (!wait_idle("SETIQ")) return false;
        }
        started_picture_ = true;
        picture_.clear();
        return true;
    }
    bool finish_picture(std::vector<std::vector<u8>>& pictures) {
        if (!in_picture_ || !started_picture_) return true;
        pictures.push_back(picture_);
        started_picture_ = false;
        in_picture_ = false;
        return true;
    }
    // Only then does each macroblock carry a dct_type bit; reading one elsewhere would shift all
    // later codes.
    bool field_dct_coded() const { return mpeg2_ && frame_pred_frame_dct_ == 0; }

    // FDEC: the next 32 bits after skipping fb.
    bool fdec(u32 fb, u32& word) {
        command(0x40000000 | fb);
        feed_while_busy();
        if (!wait_idle("FDEC")) return false;
        word = ps2::ipu::read_register(kCmd);
        return true;
    }
    bool vdec(u32 fb, u32 table, u32& value) {
        command(0x30000000 | table << 26 | fb);
        feed_while_busy();
        if (!wait_idle("VDEC")) return false;
        value = ps2::ipu::read_register(kCmd);
        return true;
    }
    // The slice header's quantiser scale code, then the first macroblock's address increment.
    bool slice_header(u32& qsc) {
        u32 word;
        if (!fdec(0, word)) return false;
        // The scale code is the top five bits and the extra-information flag the sixth. For
        // 0x12000000 the code is 2 and the flag 0; VDEC then skips those 6 bits and finds the
        // increment code "1".
        qsc = word >> 27;
        if (((word >> 26) & 1) != 0) {
            error = "slices with extra information are not played";
            return false;
        }
        u32 increment;
        return vdec(6, 0, increment);
    }

    bool idec_slice(const std::vector<u8>& slice) {
        load_input(slice.data(), slice.size());
        u32 qsc;
        if (!slice_header(qsc)) return false;
        // The FIFO now stands at the first macroblock's type, so IDEC skips no bits. RGB32 with
        // frame DCT and scale code 2 gives 0x10020000.
        const u32 word = 0x10000000 | (output_ == Output::rgb16 ? 1u << 27 : 0) |
                         (field_dct_coded() ? 1u << 24 : 0) | qsc << 16;
        command(word);
        feed_while_busy();
        if (!wait_idle("IDEC")) return false;
        if ((ctrl() & ps2::ipu::kCtrlScd) == 0) {
            error = "IDEC ended without a start code";
            return false;
        }
        take_output();
        return true;
    }

    bool bdec_slice(const std::vector<u8>& slice) {
        load_input(slice.data(), slice.size());
        u32 qsc;
        if (!slice_header(qsc)) return false;
        for (bool first = true;; first = false) {
            u32 type;
            if (!vdec(0, 1, type)) return false;
            u32 skip = 0, dct_type = 0, word;
            if (field_dct_coded()) {
                // FDEC with 0 only peeks, so the dct_type bit is still in the FIFO and "skip"
                // leaves it to the next command to drop.
                if (!fdec(0, word)) return false;
                dct_type = word >> 31;
                skip = 1;
            }
            // This type bit says a new scale code follows; without it the last one stays in force.
            // With dct_type present, FDEC drops 1 bit and BDEC the 5 of the code.
            if ((type & 0x10) != 0) {
                if (!fdec(skip, word)) return false;
                qsc = word >> 27;
                skip = 5;
            }
            // Bit 26 resets the DC predictors, at the slice's first macroblock only. That one with
            // scale code 2, frame DCT and nothing to skip gives 0x2C020000.
            command(0x20000000 | 1u << 27 | (first ? 1u << 26 : 0) | dct_type << 25 | qsc << 16 | skip);
            feed_while_busy();
            if (!wait_idle("BDEC")) return false;
            take_output();
            if ((ctrl() & ps2::ipu::kCtrlScd) != 0) return true;
            u32 increment;
            // Real increments end at 33; a higher value is stuffing or an escape, with another
            // code behind it. The increment itself is not used, as macroblocks are stored in the
            // order they arrive.
            do {
                if (!vdec(0, 0, increment)) return false;
            } while ((increment & 0xFFFF) >= 34);
        }
    }

    Feed feed_;
    Output output_ = Output::rgb32;
    std::vector<u8> pending_;
    // Bytes of pending_ already handed over, never more than its size.
    std::size_t given_ = 0;
    std::vector<u8> picture_;
    u8 intra_[64] = {}, nonintra_[64] = {};
    bool mpeg2_ = false, mpeg2_picture_ = false, in_picture_ = false, started_picture_ = false;
    // These starting values suit a stream without extensions; a picture coding extension replaces
    // them, and they then hold until the next one.
    u32 picture_type_ = 1, dc_precision_ = 0, frame_pred_frame_dct_ = 1, q_scale_type_ = 0, intra_vlc_ = 0,
        alternate_scan_ = 0;
};

}  // namespace ipu_test
