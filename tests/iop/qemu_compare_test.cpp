// Random blocks of MIPS I code run in the IOP interpreter and, as the same words, natively under
// Debian's qemu-mipsel through guest/iop/linux/block_runner.S; registers and the data area must agree.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "iop_support.h"
#include "support/test_support.h"

namespace {

using namespace iop_test;
using namespace iop_test::enc;
using ps2::iop::cpu;

constexpr u32 kCodeBase = 0x00180000;
constexpr u32 kDataBase = 0x001C0000;
constexpr u32 kDataWords = 1024;
constexpr u32 kDataPointer = kDataBase + 0x800;  // gp, never written by a block
constexpr int kBlocks = 2000;
constexpr int kBlockLength = 48;
constexpr unsigned kSeed = 20261219;

struct Block {
    std::vector<u32> code;
    u32 regs[34];  // r0-r31, HI, LO
    u32 data[kDataWords];
};

// Registers a block may write: not r0, k0/k1 (the runner's way back), gp (the data pointer) or sp.
const u32 kWritable[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31};

class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    Block block() {
        Block b{};
        for (u32 k = 0; k < 32; ++k) b.regs[k] = interesting();
        b.regs[0] = 0;
        b.regs[26] = b.regs[27] = b.regs[29] = 0;
        b.regs[28] = kDataPointer;
        b.regs[32] = interesting();
        b.regs[33] = interesting();
        for (u32& w : b.data) w = static_cast<u32>(rng_());
        const int n = kBlockLength;
        std::vector<u32>& code = b.code;
        while (static_cast<int>(code.size()) < n) {
            const int at = static_cast<int>(code.size());
            // Control transfers need room for their delay slot inside the block.
            if (at <= n - 6 && pick(5) == 0) {
                control(code, n);
            } else {
                code.push_back(plain());
            }
        }
        code.resize(static_cast<std::size_t>(n));
        std::erase_if(fixups_, [n](const Fixup& f) { return f.at + (f.kind == 7 ? 4 : 2) > n; });
        place_targets(code);
        return b;
    }

private:
    u32 pick(u32 count) { return static_cast<u32>(rng_() % count); }
    u32 dest() { return kWritable[pick(std::size(kWritable))]; }
    u32 src() { return pick(4) == 0 ? 0 : (pick(8) == 0 ? 28 : dest()); }
    u32 interesting() {
        static const u32 edges[] = {0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFF, 0x8000, 31, 32};
        return pick(3) == 0 ? edges[pick(std::size(edges))] : static_cast<u32>(rng_());
    }
    u32 imm() { return pick(4) == 0 ? static_cast<u32>(interesting()) & 0xFFFF : static_cast<u32>(rng_()) & 0xFFFF; }
    // A data offset from gp, a multiple of the access size.
    u32 offset(u32 size) { return static_cast<u32>(static_cast<s32>(pick(4096 / size)) * static_cast<s32>(size) - 2048) & 0xFFFF; }

    u32 plain() {
        static const u32 alu[] = {0x21, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B, 0x04, 0x06, 0x07};
        static const u32 shifts[] = {0x00, 0x02, 0x03};
        static const u32 imms[] = {9, 10, 11, 12, 13, 14};
        switch (pick(10)) {
            case 0:
            case 1: return r(alu[pick(std::size(alu))], src(), src(), dest());
            case 2: return r(shifts[pick(3)], 0, src(), dest(), pick(32));
            case 3:
            case 4: return i(imms[pick(std::size(imms))], src(), dest(), imm());
            case 5: return lui(dest(), imm());
            case 6: {
                switch (pick(6)) {
                    case 0: return r(0x18, src(), src(), 0);  // mult
                    case 1: return r(0x19, src(), src(), 0);  // multu
                    case 2: return r(0x10, 0, 0, dest());     // mfhi
                    case 3: return r(0x12, 0, 0, dest());     // mflo
                    case 4: return r(0x11, src(), 0, 0);      // mthi
                    default: return r(0x13, src(), 0, 0);     // mtlo
                }
            }
            case 7: {  // loads from the data area
                static const u32 ops[] = {32, 36, 33, 37, 35, 34, 38};
                static const u32 sizes[] = {1, 1, 2, 2, 4, 1, 1};
                const u32 k = pick(std::size(ops));
                return i(ops[k], 28, dest(), offset(sizes[k]));
            }
            case 8: {  // stores into the data area
                static const u32 ops[] = {40, 41, 43, 42, 46};
                static const u32 sizes[] = {1, 2, 4, 1, 1};
                const u32 k = pick(std::size(ops));
                return i(ops[k], 28, src(), offset(sizes[k]));
            }
            default: return r(0x21, src(), src(), dest());
        }
    }

    // A branch or jump forward (so every block ends) and its delay slot; a register jump also gets the
    // two instructions that build its target. Targets are chosen once the block is laid out.
    void control(std::vector<u32>& code, int) {
        const u32 kind = pick(9);
        if (kind == 8) {  // divide by a register made odd, hence not zero
            const u32 d = dest();
            code.push_back(ori(d, d, 1));
            code.push_back(r(pick(2) ? 0x1A : 0x1B, src(), d, 0));
            no_landing_.push_back(static_cast<int>(code.size()) - 1);
            return;
        }
        const int at = static_cast<int>(code.size());
        if (kind == 7) {  // jr / jalr through a built address
            const u32 reg = dest();
            code.push_back(lui(reg, 0));
            code.push_back(ori(reg, reg, 0));
            u32 link = dest();
            if (link == reg) link = reg == 31 ? 1 : 31;
            code.push_back(pick(2) ? jr(reg) : jalr(link, reg));
            code.push_back(plain());
            fixups_.push_back({at, kind});
            return;
        }
        switch (kind) {
            case 0: code.push_back(i(4, src(), src(), 0)); break;  // beq
            case 1: code.push_back(i(5, src(), src(), 0)); break;  // bne
            case 2: code.push_back(i(6, src(), 0, 0)); break;      // blez
            case 3: code.push_back(i(7, src(), 0, 0)); break;      // bgtz
            case 4: {
                // bltz, bgez, bltzal, bgezal; a linking branch must not test r31, which it writes.
                const u32 rt = pick(4);
                const u32 rt_field = rt < 2 ? rt : 16 + (rt - 2);
                u32 rs = src();
                if (rt_field >= 16 && rs == 31) rs = 1;
                code.push_back(i(1, rs, rt_field, 0));
                break;
            }
            case 5: code.push_back(j(2, 0)); break;
            default: code.push_back(j(3, 0)); break;
        }
        code.push_back(plain());
        fixups_.push_back({at, kind});
    }

    // Every target lies ahead of its delay slot and never inside the sequence that builds a register
    // jump's address (so each block runs straight to its end) or on a divide (whose divisor the
    // instruction before makes non-zero).
    void place_targets(std::vector<u32>& code) {
        const int n = static_cast<int>(code.size());
        std::vector<bool> forbidden(static_cast<std::size_t>(n) + 1, false);
        for (const Fixup& f : fixups_) {
            if (f.kind == 7) forbidden[static_cast<std::size_t>(f.at + 1)] = forbidden[static_cast<std::size_t>(f.at + 2)] = true;
        }
        for (int at : no_landing_) {
            if (at < n) forbidden[static_cast<std::size_t>(at)] = true;
        }
        no_landing_.clear();
        for (const Fixup& f : fixups_) {
            const int branch_at = f.kind == 7 ? f.at + 2 : f.at;
            std::vector<int> allowed;
            for (int t = branch_at + 2; t <= n; ++t) {
                if (!forbidden[static_cast<std::size_t>(t)]) allowed.push_back(t);
            }
            const int target = allowed[pick(static_cast<u32>(allowed.size()))];
            const u32 address = kCodeBase + 4 * static_cast<u32>(target);
            u32& w = code[static_cast<std::size_t>(f.at)];
            if (f.kind == 7) {
                w |= address >> 16;
                code[static_cast<std::size_t>(f.at + 1)] |= address & 0xFFFF;
            } else if (f.kind >= 5) {
                w |= (address >> 2) & 0x3FFFFFF;
            } else {
                w |= static_cast<u32>(target - f.at - 1) & 0xFFFF;
            }
        }
        fixups_.clear();
    }

    struct Fixup {
        int at;
        u32 kind;
    };
    std::vector<Fixup> fixups_;
    std::vector<int> no_landing_;
    std::mt19937 rng_;
};

// Runs a block in the interpreter to its end; false when it never got there.
bool interpret_block(const Block& b, u32 out_regs[34], u32 out_data[kDataWords]) {
    std::memset(&cpu, 0, sizeof cpu);
    std::memcpy(cpu.gpr, b.regs, 32 * 4);
    cpu.hi = b.regs[32];
    cpu.lo = b.regs[33];
    put_code(kCodeBase, b.code);
    std::memcpy(ps2::iop::ram + kDataBase, b.data, sizeof b.data);
    const u32 end = kCodeBase + 4 * static_cast<u32>(b.code.size());
    cpu.pc = kCodeBase;
    cpu.next_pc = kCodeBase + 4;
    for (int step = 0; step < 10000; ++step) {
        if (cpu.pc == end && cpu.next_pc == end + 4) {
            std::memcpy(out_regs, cpu.gpr, 32 * 4);
            out_regs[32] = cpu.hi;
            out_regs[33] = cpu.lo;
            std::memcpy(out_data, ps2::iop::ram + kDataBase, kDataWords * 4);
            return true;
        }
        ps2::s64 budget = 1;
        ps2::iop::interpret(cpu, budget);
    }
    return false;
}

// Runs every block under qemu-mipsel; the output words, or an empty vector when the run failed.
std::vector<u32> run_under_qemu(const std::string& qemu, const std::vector<Block>& blocks) {
    std::vector<u32> input;
    for (const Block& b : blocks) {
        input.push_back(static_cast<u32>(b.code.size()));
        input.insert(input.end(), b.code.begin(), b.code.end());
        input.insert(input.end(), b.regs, b.regs + 34);
        input.insert(input.end(), b.data, b.data + kDataWords);
    }
    input.push_back(0);
    const std::string in_path = test::temp_path("blocks.bin");
    const std::string out_path = test::temp_path("results.bin");
    std::FILE* f = std::fopen(in_path.c_str(), "wb");
    std::fwrite(input.data(), 4, input.size(), f);
    std::fclose(f);
    const std::string command =
        qemu + " " + test::guest("iop/block_runner.linux") + " < " + in_path + " > " + out_path;
    const int status = std::system(command.c_str());
    if (status != 0) std::fprintf(stderr, "%s ended with status %d\n", command.c_str(), status);
    std::vector<u32> output;
    if (status == 0) {
        std::FILE* g = std::fopen(out_path.c_str(), "rb");
        u32 word;
        while (g != nullptr && std::fread(&word, 4, 1, g) == 1) output.push_back(word);
        if (g != nullptr) std::fclose(g);
    }
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    return output;
}

std::string find_qemu() {
    for (const char* path : {"/usr/bin/qemu-mipsel", "/usr/local/bin/qemu-mipsel"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

class IopAgainstQemu : public Iop {};

TEST_F(IopAgainstQemu, RandomBlocksGiveTheSameRegistersAndMemory) {
    const std::string qemu = find_qemu();
    ASSERT_FALSE(qemu.empty()) << "qemu-mipsel is not installed: the outside model cannot run (apt-get install "
                                  "qemu-user)";
    Generator gen(kSeed);
    std::vector<Block> blocks;
    for (int k = 0; k < kBlocks; ++k) blocks.push_back(gen.block());
    const std::vector<u32> model = run_under_qemu(qemu, blocks);
    constexpr std::size_t kPerBlock = 34 + kDataWords;
    ASSERT_EQ(model.size(), blocks.size() * kPerBlock) << "the qemu run failed or was cut short";
    int differing = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        u32 regs[34];
        static u32 data[kDataWords];
        ASSERT_TRUE(interpret_block(blocks[k], regs, data)) << "block " << k << " never reached its end";
        const u32* want = model.data() + k * kPerBlock;
        bool same = true;
        for (u32 reg = 0; reg < 34; ++reg) {
            if (reg == 26 || reg == 27 || reg == 29) continue;  // the runner's own
            if (regs[reg] != want[reg]) {
                same = false;
                ADD_FAILURE() << "block " << k << " register " << reg << ": interpreter 0x" << std::hex << regs[reg]
                              << ", qemu 0x" << want[reg];
            }
        }
        if (std::memcmp(data, want + 34, sizeof data) != 0) {
            same = false;
            ADD_FAILURE() << "block " << k << ": the data area differs";
        }
        differing += same ? 0 : 1;
    }
    std::printf("[iop-compare] %zu blocks of %d instructions compared with qemu-mipsel, %d differed\n", blocks.size(),
                kBlockLength, differing);
    EXPECT_EQ(differing, 0);
}

}  // namespace
