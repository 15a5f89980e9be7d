// The IPU: its registers, FIFOs and commands. A command runs when it is written, as far as the input
// present allows; short of input it rolls back to the start of its unit of work and is retried the next
// time anything touches the IPU.
#include "ipu/ipu.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common/env.h"
#include "common/guest_word.h"
#include "common/log.h"
#include "dma/dmac.h"
#include "ee/hw/hw.h"
#include "ipu/decoder.h"
#include "state/stream.h"

namespace ps2::ipu {

State state;

namespace {

constexpr u32 kCauseIpu = 8;
constexpr u32 kCtrlRst = 1u << 30;
constexpr u32 kCtrlStored = 0x3FFF0000;  // bits 16-29; ECD and SCD are the IPU's own
constexpr u32 kTraceSpan = 200000;
// The first snapshot version with this layout; older files hold the register map of the earlier
// register-only model.
constexpr u32 kSectionVersion = 17;

enum Code : s32 { kBclr, kIdec, kBdec, kVdec, kFdec, kSetiq, kSetvq, kCsc, kPack, kSetth };

bool running = false;

u32 field(u32 value, u32 shift, u32 bits) { return (value >> shift) & ((1u << bits) - 1); }

// Bytes in front of the decoder's qword are dropped once a unit has consumed them.
void compact() {
    const u64 n = std::min<u64>(state.in_fifo.size() & ~std::size_t{15}, (state.bit / 128) * 16);
    if (n == 0) return;
    state.in_fifo.erase(state.in_fifo.begin(), state.in_fifo.begin() + static_cast<std::ptrdiff_t>(n));
    state.bit -= 8 * n;
}

void complete() {
    state.stalled = false;
    state.decoding = false;
}

// Runs one unit of work: a stall puts back the position, the DC predictors and the output of the unit;
// a bad code ends the command. True when the unit finished.
template <typename Work>
bool unit(Work work) {
    const u64 bit = state.bit;
    const std::array<s16, 3> dc = state.dc_pred;
    const std::size_t out = state.out_fifo.size();
    try {
        work();
    } catch (const NeedData&) {
        ++state.stall_count;
        state.bit = bit;
        state.dc_pred = dc;
        state.out_fifo.resize(out);
        state.stalled = true;
        return false;
    } catch (const BadCode&) {
        log("[ipu] bad code in command 0x%08X\n", state.command);
        state.ctrl |= kCtrlEcd;
        state.decoding = false;
        state.busy = false;
        state.stalled = false;
        return false;
    }
    compact();
    return true;
}

// Output nobody takes waits without end; past this much a decoding command pauses before its next
// macroblock until some of it has gone, so a guest cannot make the host hold more.
constexpr std::size_t kOutputLimit = 4u << 20;
bool output_full() { return state.out_fifo.size() - state.out_pos >= kOutputLimit; }

void append_samples(const Macroblock& mb) {
    const std::size_t at = state.out_fifo.size();
    state.out_fifo.resize(at + sizeof mb);
    std::memcpy(state.out_fifo.data() + at, mb.data(), sizeof mb);
}

// 384 bytes of Y, Cb and Cr from the stream.
void read_bytes(u8* to, u32 count) {
    for (u32 i = 0; i < count; ++i) to[i] = static_cast<u8>(read_bits(8));
}

void run_idec() {
    const u32 cmd = state.command;
    const Tables& t = build_tables();
    for (;;) {
        s32 next = state.idec_step + 1;
        bool ok = true;
        switch (state.idec_step) {
        case 0: ok = unit([&] { skip_bits(field(cmd, 0, 6)); }); break;
        case 1:
            if (output_full()) return;
            ok = unit([&] {
                const u32 type = static_cast<u32>(t.mb_type_i.decode()) & 0xFFFF;
                const bool field_dct = field(cmd, 24, 1) != 0 && read_bits(1) != 0;
                const u32 qsc = (type & 0x10) != 0 ? read_bits(5) : static_cast<u32>(state.idec_qsc);
                const Macroblock mb = decode_macroblock(true, field_dct, state.idec_reset_dc, qsc);
                u8 bytes[384];
                for (u32 i = 0; i < 384; ++i) bytes[i] = static_cast<u8>(std::clamp<s32>(mb[i], 0, 255));
                convert_macroblock(bytes, field(cmd, 27, 1) != 0);
                state.idec_qsc = static_cast<s32>(qsc);
                state.idec_reset_dc = false;
            });
            break;
        case 2:
            ok = unit([&] {
                const Peek p = try_peek_bits(8);
                if (p.available < 8) throw NeedData{};
                if (p.value == 0) {
                    state.bit = (state.bit + 7) & ~u64{7};
                    next = 3;
                    return;
                }
                // Stuffing and escapes come before the increment; the increment itself only separates.
                u32 increment;
                do {
                    increment = static_cast<u32>(t.address_increment.decode()) & 0xFFFF;
                } while (increment == 34 || increment == 35);
                next = 1;
            });
            break;
        case 3:
            ok = unit([&] {
                Peek p = try_peek_bits(24);
                for (std::size_t searched = 0; p.available >= 24 && p.value != 1; ++searched) {
                    if (p.value != 0 || searched > kInputLimit) throw BadCode{};
                    state.bit += 8;
                    // A long run of zeros is not kept: nothing in this step rolls back.
                    compact();
                    p = try_peek_bits(24);
                }
            });
            break;
        default:
            state.ctrl |= kCtrlScd;
            complete();
            return;
        }
        if (!ok) return;
        state.idec_step = next;
    }
}

void run_command() {
    const u32 cmd = state.command;
    const Tables& t = build_tables();
    state.stalled = false;
    switch (state.code) {
    case kBclr:
        state.in_fifo.clear();
        state.bit = field(cmd, 0, 7);
        return complete();
    case kIdec: return run_idec();
    case kBdec:
        if (unit([&] {
                skip_bits(field(cmd, 0, 6));
                append_samples(decode_macroblock(field(cmd, 27, 1) != 0, field(cmd, 25, 1) != 0,
                                                 field(cmd, 26, 1) != 0, field(cmd, 16, 5)));
            })) {
            // A start code next: the game goes on to its headers without waiting for the interrupt.
            const Peek p = try_peek_bits(8);
            if (p.available >= 8 && p.value == 0) {
                state.ctrl |= kCtrlScd;
                state.irq_on_done = false;
            }
            complete();
        }
        return;
    case kVdec:
        if (unit([&] {
                skip_bits(field(cmd, 0, 6));
                const VlcTable* table = nullptr;
                switch (field(cmd, 26, 2)) {
                case 0: table = &t.address_increment; break;
                case 1: {
                    const u32 pct = field(state.ctrl, 24, 3);
                    if (pct < 1 || pct > 3) throw BadCode{};
                    table = pct == 1 ? &t.mb_type_i : pct == 2 ? &t.mb_type_p : &t.mb_type_b;
                    break;
                }
                case 2: table = &t.motion_code; break;
                default: table = &t.dmvector; break;
                }
                state.result = static_cast<u32>(table->decode());
            })) {
            complete();
        }
        return;
    case kFdec:
        if (unit([&] {
                skip_bits(field(cmd, 0, 6));
                state.result = peek_bits(32);
            })) {
            complete();
        }
        return;
    case kSetiq:
        if (unit([&] {
                skip_bits(field(cmd, 0, 6));
                u8 bytes[64];
                read_bytes(bytes, 64);
                std::array<u8, 64>& matrix = field(cmd, 27, 1) != 0 ? state.iq_nonintra : state.iq_intra;
                for (u32 j = 0; j < 64; ++j) matrix[kZigzag[j]] = bytes[j];
            })) {
            complete();
        }
        return;
    case kSetvq:
        if (unit([&] {
                skip_bits(field(cmd, 0, 6));
                std::array<u16, 16> table;
                for (u16& v : table) v = static_cast<u16>(read_bits(16));
                state.vqclut = table;
            })) {
            complete();
        }
        return;
    case kCsc:
        while (state.csc_remaining > 0) {
            if (output_full()) return;
            const bool ok = unit([&] {
                u8 bytes[384];
                read_bytes(bytes, 384);
                convert_macroblock(bytes, field(cmd, 27, 1) != 0);
            });
            if (!ok) return;
            state.csc_remaining -= 1;
        }
        return complete();
    case kSetth:
        state.th0 = static_cast<u16>(field(cmd, 0, 9));
        state.th1 = static_cast<u16>(field(cmd, 16, 9));
        return complete();
    default:
        log("[ipu] command 0x%08X is not implemented\n", cmd);
        return complete();
    }
}

void handle_output() {
    std::vector<u8>& out = state.out_fifo;
    while (state.out_pos + 16 <= out.size()) {
        if (!dmac::ipu_push(out.data() + state.out_pos)) break;
        state.out_pos += 16;
        ++state.out_qwords;
    }
    if (state.out_pos == out.size()) {
        out.clear();
        state.out_pos = 0;
    }
    if (out.empty() && state.busy && !state.decoding) {
        state.busy = false;
        if (state.irq_on_done) hw::raise_intc(kCauseIpu);
    }
}

void prefetch() {
    while (state.in_fifo.size() < 128 && pull_qword()) {
    }
}

// Input the EE stores; refused past the limit rather than held without end.
void append_input(const u8* bytes, std::size_t count) {
    if (state.in_fifo.size() + count > kInputLimit) {
        static bool told = false;
        if (!told) {
            told = true;
            log("[ipu] input FIFO full at %zu bytes: stores are dropped until the decoder takes them\n", kInputLimit);
        }
        return;
    }
    state.in_fifo.insert(state.in_fifo.end(), bytes, bytes + count);
}

u32 next_word() { return bits_at(state.bit, 32); }

u64 available_bits() {
    const u64 have = state.in_fifo.size() * 8;
    return have > state.bit ? have - state.bit : 0;
}

u64 trace_start(bool& on) {
    static const char* text = env_text("PS2_TRACE_IPU");
    on = text != nullptr;
    return on ? std::strtoull(text, nullptr, 10) : 0;
}

void trace(u32 value) {
    static bool on = false;
    static const u64 start = trace_start(on);
    static u64 n = 0;
    if (!on) return;
    ++n;
    if (n < start || n >= start + kTraceSpan) return;
    log("[ipu] cmd 0x%08X -> result %08X ctrl %08X bit %zu next %08X%08X\n", value, state.result, state.ctrl,
        static_cast<std::size_t>(state.bit), next_word(), bits_at(state.bit + 32, 32));
}

// What IPU_CTRL's RST and the machine reset share: idle, both FIFOs empty, no thresholds.
void stop_and_empty() {
    state.stalled = false;
    state.decoding = false;
    state.busy = false;
    state.in_fifo.clear();
    state.out_fifo.clear();
    state.bit = 0;
    state.out_pos = 0;
    state.th0 = 0;
    state.th1 = 0;
}

void start_command(u32 value) {
    state.ctrl &= ~(kCtrlEcd | kCtrlScd);
    state.stalled = false;
    state.command_counts[value >> 28] += 1;
    state.command = value;
    state.code = static_cast<s32>(value >> 28);
    state.irq_on_done = true;
    state.decoding = true;
    state.busy = true;
    state.idec_step = 0;
    state.idec_qsc = static_cast<s32>(field(value, 16, 5));
    state.idec_reset_dc = true;
    state.csc_remaining = static_cast<s32>(field(value, 0, 11));
    execute();
    trace(value);
}

}  // namespace

void execute() {
    // A DMA start from inside a pull or push would find the IPU mid-command; it waits for the next call.
    if (running) return;
    running = true;
    if (state.busy && state.decoding) run_command();
    handle_output();
    prefetch();
    running = false;
}

void reset() {
    // The stall goes too: a reset must not leave the FIFO reading as empty for a command that is gone.
    stop_and_empty();
    state.command = 0;
    state.result = 0;
    state.ctrl = 0;
    state.code = -1;
    std::memcpy(state.iq_intra.data(), kDefaultIntraMatrix, 64);
    state.iq_nonintra.fill(16);
    state.vqclut.fill(0);
    state.dc_pred.fill(0);
}

void dump_stats() {
    std::string counts;
    for (u32 c = 0; c < 16; ++c) {
        if (state.command_counts[c] == 0) continue;
        char piece[40];
        std::snprintf(piece, sizeof piece, " %X:%llu", c, static_cast<unsigned long long>(state.command_counts[c]));
        counts += piece;
    }
    log("[ipu] commands:%s stalls %llu out %llu qwords, busy %d decoding %d cmd 0x%08X in %zu bytes bit %zu out %zu\n",
        counts.c_str(), static_cast<unsigned long long>(state.stall_count),
        static_cast<unsigned long long>(state.out_qwords), state.busy ? 1 : 0, state.decoding ? 1 : 0, state.command,
        state.in_fifo.size(), static_cast<std::size_t>(state.bit),
        static_cast<std::size_t>(state.out_fifo.size() - state.out_pos));
}

u32 read_register(u32 address) {
    const u32 busy = state.busy ? 0x80000000u : 0;
    switch (address & ~3u) {
    case 0x10002000: return state.code == kVdec || state.code == kFdec ? state.result : next_word();
    case 0x10002004: return busy;
    case 0x10002010: {
        const u64 pending = (state.out_fifo.size() - state.out_pos) / 16;
        const u32 ofc = static_cast<u32>(std::min<u64>(pending, 8));
        const u32 ifc = state.stalled ? 0 : static_cast<u32>(std::min<u64>(state.in_fifo.size() / 16, 8));
        return busy | (state.ctrl & 0x7FFFFF00) | ofc << 4 | ifc;
    }
    case 0x10002020: {
        if (state.stalled) return 0;
        const u32 bp = static_cast<u32>(state.bit % 128);
        const u64 fifo_qwords = state.in_fifo.size() / 16, used = state.bit / 128;
        const u64 q = fifo_qwords > used ? fifo_qwords - used : 0;
        const u32 fp = bp != 0 && q != 0 ? 1 : 0;
        const u32 ifc = static_cast<u32>(std::min<u64>(q - fp, 8));
        return fp << 16 | ifc << 8 | bp;
    }
    case 0x10002030: return state.busy ? 0 : next_word();
    case 0x10002034: return state.busy || available_bits() < 32 ? 0x80000000u : 0;
    default: return 0;
    }
}

void write_register(u32 address, u32 value) {
    if (address >= 0x10007010 && address <= 0x1000701F) {
        u8 bytes[4];
        store_le<u32>(bytes, value);
        append_input(bytes, 4);
        return execute();
    }
    switch (address & ~3u) {
    case 0x10002000: return start_command(value);
    case 0x10002010:
        if ((value & kCtrlRst) != 0) stop_and_empty();
        state.ctrl = (state.ctrl & ~kCtrlStored) | (value & kCtrlStored);
        return;
    default: return;
    }
}

void write_fifo(const void* quadword) {
    append_input(static_cast<const u8*>(quadword), 16);
    execute();
}

void read_fifo(void* destination) {
    if (state.out_pos + 16 <= state.out_fifo.size()) {
        std::memcpy(destination, state.out_fifo.data() + state.out_pos, 16);
        state.out_pos += 16;
    } else {
        std::memset(destination, 0, 16);
    }
    execute();
}

void on_dma_start(u32) { execute(); }

void save_state(state::Stream& s) {
    s.section("ipu");
    if (!s.saving && s.version < kSectionVersion) {
        // That build kept the values written by address and decoded nothing: the IPU is idle with the
        // IPU_CTRL bits the game set.
        std::map<u32, u32> written;
        s.io_map(written);
        stop_and_empty();
        state.command = 0;
        state.result = 0;
        state.code = -1;
        const auto ctrl = written.find(0x10002010);
        state.ctrl = ctrl == written.end() ? 0 : ctrl->second & kCtrlStored;
        return;
    }
    State& st = state;
    s.io_list(st.in_fifo);
    s.io_field(st.bit);
    s.io_list(st.out_fifo);
    s.io_field(st.out_pos);
    s.io_field(st.ctrl);
    s.io_field(st.result);
    s.io_field(st.command);
    s.io_field(st.code);
    s.io_flag(st.busy);
    s.io_flag(st.decoding);
    s.io_flag(st.irq_on_done);
    s.io_flag(st.stalled);
    s.io_field(st.idec_step);
    s.io_field(st.idec_qsc);
    s.io_field(st.csc_remaining);
    s.io_flag(st.idec_reset_dc);
    s.io_field(st.iq_intra);
    s.io_field(st.iq_nonintra);
    s.io_field(st.vqclut);
    s.io_field(st.th0);
    s.io_field(st.th1);
    s.io_field(st.dc_pred);
    if (s.saving) return;
    // A file's fields are guest-made: keep the invariants the decoder relies on.
    st.out_fifo.resize(st.out_fifo.size() & ~std::size_t{15});
    st.out_pos = std::min<u64>(st.out_pos & ~u64{15}, st.out_fifo.size());
    st.bit = std::min<u64>(st.bit, st.in_fifo.size() * 8 + 127);
    st.idec_step = std::clamp(st.idec_step, 0, 4);
    st.idec_qsc &= 31;
    st.csc_remaining = std::clamp(st.csc_remaining, 0, 2047);
    st.th0 &= 0x1FF;
    st.th1 &= 0x1FF;
    st.ctrl &= kCtrlStored | kCtrlEcd | kCtrlScd;
    if (st.code < -1 || st.code > 15) st.code = -1;
}

}  // namespace ps2::ipu
