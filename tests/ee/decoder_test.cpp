/*
 * Tests the instruction decoder against a table that holds one sample word for each valid kind,
 * laid out in kind order so that a row's position gives its number. The tests take words through
 * decode_kind or decode and then check what hangs on the kind: its name, control class, delay
 * slot, branch target and disassembly line. Hand-picked edge words and a long pseudo-random run
 * cover encodings that the table leaves out. The last test writes the table to a file and has
 * binutils' objdump name the same words, so the table itself is checked by an independent decoder.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/types.h"
#include "ee/decoder.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace ps2::ee;

// The number of a kind is not stored here: row i stands for kind i + 1. A new row must therefore
// go at the same place as the kind has in the decoder's numbering, or the rows after it fail. The
// name serves twice, as the text expected from kind_name and, in lower case, as the mnemonic
// expected from objdump when family is null.
struct KindRow {
    const char* name;
    u32 word;            // one encoding of the kind (unused fields zero where binutils accepts that)
    const char* family;  // objdump's mnemonic when it is not the lower-case name
};

// Every kind but "Invalid", in kind order: SPECIAL, REGIMM, primary, MMI, MMI0-3, COP0, COP1, COP2,
// COP2 macro special1 and special2. A few COP2 words carry a dest mask binutils insists on.
const KindRow kKinds[] = {
    {"Sll", 0x00000000, nullptr}, {"Srl", 0x00000002, nullptr}, {"Sra", 0x00000003, nullptr},
    {"Sllv", 0x00000004, nullptr}, {"Srlv", 0x00000006, nullptr}, {"Srav", 0x00000007, nullptr},
    {"Jr", 0x00000008, nullptr}, {"Jalr", 0x00000009, nullptr}, {"Movz", 0x0000000A, nullptr},
    {"Movn", 0x0000000B, nullptr}, {"Syscall", 0x0000000C, nullptr}, {"Break", 0x0000000D, nullptr},
    {"Sync", 0x0000000F, nullptr}, {"Mfhi", 0x00000010, nullptr}, {"Mthi", 0x00000011, nullptr},
    {"Mflo", 0x00000012, nullptr}, {"Mtlo", 0x00000013, nullptr}, {"Dsllv", 0x00000014, nullptr},
    {"Dsrlv", 0x00000016, nullptr}, {"Dsrav", 0x00000017, nullptr}, {"Mult", 0x00000018, nullptr},
    {"Multu", 0x00000019, nullptr}, {"Div", 0x0000001A, nullptr}, {"Divu", 0x0000001B, nullptr},
    {"Add", 0x00000020, nullptr}, {"Addu", 0x00000021, nullptr}, {"Sub", 0x00000022, nullptr},
    {"Subu", 0x00000023, nullptr}, {"And", 0x00000024, nullptr}, {"Or", 0x00000025, nullptr},
    {"Xor", 0x00000026, nullptr}, {"Nor", 0x00000027, nullptr}, {"Mfsa", 0x00000028, nullptr},
    {"Mtsa", 0x00000029, nullptr}, {"Slt", 0x0000002A, nullptr}, {"Sltu", 0x0000002B, nullptr},
    {"Dadd", 0x0000002C, nullptr}, {"Daddu", 0x0000002D, nullptr}, {"Dsub", 0x0000002E, nullptr},
    {"Dsubu", 0x0000002F, nullptr}, {"Tge", 0x00000030, nullptr}, {"Tgeu", 0x00000031, nullptr},
    {"Tlt", 0x00000032, nullptr}, {"Tltu", 0x00000033, nullptr}, {"Teq", 0x00000034, nullptr},
    {"Tne", 0x00000036, nullptr}, {"Dsll", 0x00000038, nullptr}, {"Dsrl", 0x0000003A, nullptr},
    {"Dsra", 0x0000003B, nullptr}, {"Dsll32", 0x0000003C, nullptr}, {"Dsrl32", 0x0000003E, nullptr},
    {"Dsra32", 0x0000003F, nullptr}, {"Bltz", 0x04000000, nullptr}, {"Bgez", 0x04010000, nullptr},
    {"Bltzl", 0x04020000, nullptr}, {"Bgezl", 0x04030000, nullptr}, {"Tgei", 0x04080000, nullptr},
    {"Tgeiu", 0x04090000, nullptr}, {"Tlti", 0x040A0000, nullptr}, {"Tltiu", 0x040B0000, nullptr},
    {"Teqi", 0x040C0000, nullptr}, {"Tnei", 0x040E0000, nullptr}, {"Bltzal", 0x04100000, nullptr},
    {"Bgezal", 0x04110000, nullptr}, {"Bltzall", 0x04120000, nullptr}, {"Bgezall", 0x04130000, nullptr},
    {"Mtsab", 0x04180000, nullptr}, {"Mtsah", 0x04190000, nullptr}, {"J", 0x08000000, nullptr},
    {"Jal", 0x0C000000, nullptr}, {"Beq", 0x10000000, nullptr}, {"Bne", 0x14000000, nullptr},
    {"Blez", 0x18000000, nullptr}, {"Bgtz", 0x1C000000, nullptr}, {"Addi", 0x20000000, nullptr},
    {"Addiu", 0x24000000, nullptr}, {"Slti", 0x28000000, nullptr}, {"Sltiu", 0x2C000000, nullptr},
    {"Andi", 0x30000000, nullptr}, {"Ori", 0x34000000, nullptr}, {"Xori", 0x38000000, nullptr},
    {"Lui", 0x3C000000, nullptr}, {"Beql", 0x50000000, nullptr}, {"Bnel", 0x54000000, nullptr},
    {"Blezl", 0x58000000, nullptr}, {"Bgtzl", 0x5C000000, nullptr}, {"Daddi", 0x60000000, nullptr},
    {"Daddiu", 0x64000000, nullptr}, {"Ldl", 0x68000000, nullptr}, {"Ldr", 0x6C000000, nullptr},
    {"Lq", 0x78000000, nullptr}, {"Sq", 0x7C000000, nullptr}, {"Lb", 0x80000000, nullptr},
    {"Lh", 0x84000000, nullptr}, {"Lwl", 0x88000000, nullptr}, {"Lw", 0x8C000000, nullptr},
    {"Lbu", 0x90000000, nullptr}, {"Lhu", 0x94000000, nullptr}, {"Lwr", 0x98000000, nullptr},
    {"Lwu", 0x9C000000, nullptr}, {"Sb", 0xA0000000, nullptr}, {"Sh", 0xA4000000, nullptr},
    {"Swl", 0xA8000000, nullptr}, {"Sw", 0xAC000000, nullptr}, {"Sdl", 0xB0000000, nullptr},
    {"Sdr", 0xB4000000, nullptr}, {"Swr", 0xB8000000, nullptr}, {"Cache", 0xBC000000, nullptr},
    {"Lwc1", 0xC4000000, nullptr}, {"Pref", 0xCC000000, nullptr}, {"Lqc2", 0xD8000000, nullptr},
    {"Ld", 0xDC000000, nullptr}, {"Swc1", 0xE4000000, nullptr}, {"Sqc2", 0xF8000000, nullptr},
    {"Sd", 0xFC000000, nullptr}, {"Madd", 0x70000000, nullptr}, {"Maddu", 0x70000001, nullptr},
    {"Plzcw", 0x70000004, nullptr}, {"Mfhi1", 0x70000010, nullptr}, {"Mthi1", 0x70000011, nullptr},
    {"Mflo1", 0x70000012, nullptr}, {"Mtlo1", 0x70000013, nullptr}, {"Mult1", 0x70000018, nullptr},
    {"Multu1", 0x70000019, nullptr}, {"Div1", 0x7000001A, nullptr}, {"Divu1", 0x7000001B, nullptr},
    {"Madd1", 0x70000020, nullptr}, {"Maddu1", 0x70000021, nullptr}, {"Pmfhl", 0x70000030, nullptr},
    {"Pmthl", 0x70000031, nullptr}, {"Psllh", 0x70000034, nullptr}, {"Psrlh", 0x70000036, nullptr},
    {"Psrah", 0x70000037, nullptr}, {"Psllw", 0x7000003C, nullptr}, {"Psrlw", 0x7000003E, nullptr},
    {"Psraw", 0x7000003F, nullptr}, {"Paddw", 0x70000008, nullptr}, {"Psubw", 0x70000048, nullptr},
    {"Pcgtw", 0x70000088, nullptr}, {"Pmaxw", 0x700000C8, nullptr}, {"Paddh", 0x70000108, nullptr},
    {"Psubh", 0x70000148, nullptr}, {"Pcgth", 0x70000188, nullptr}, {"Pmaxh", 0x700001C8, nullptr},
    {"Paddb", 0x70000208, nullptr}, {"Psubb", 0x70000248, nullptr}, {"Pcgtb", 0x70000288, nullptr},
    {"Paddsw", 0x70000408, nullptr}, {"Psubsw", 0x70000448, nullptr}, {"Pextlw", 0x70000488, nullptr},
    {"Ppacw", 0x700004C8, nullptr}, {"Paddsh", 0x70000508, nullptr}, {"Psubsh", 0x70000548, nullptr},
    {"Pextlh", 0x70000588, nullptr}, {"Ppach", 0x700005C8, nullptr}, {"Paddsb", 0x70000608, nullptr},
    {"Psubsb", 0x70000648, nullptr}, {"Pextlb", 0x70000688, nullptr}, {"Ppacb", 0x700006C8, nullptr},
    {"Pext5", 0x70000788, nullptr}, {"Ppac5", 0x700007C8, nullptr}, {"Pabsw", 0x70000068, nullptr},
    {"Pceqw", 0x700000A8, nullptr}, {"Pminw", 0x700000E8, nullptr}, {"Padsbh", 0x70000128, nullptr},
    {"Pabsh", 0x70000168, nullptr}, {"Pceqh", 0x700001A8, nullptr}, {"Pminh", 0x700001E8, nullptr},
    {"Pceqb", 0x700002A8, nullptr}, {"Padduw", 0x70000428, nullptr}, {"Psubuw", 0x70000468, nullptr},
    {"Pextuw", 0x700004A8, nullptr}, {"Padduh", 0x70000528, nullptr}, {"Psubuh", 0x70000568, nullptr},
    {"Pextuh", 0x700005A8, nullptr}, {"Paddub", 0x70000628, nullptr}, {"Psubub", 0x70000668, nullptr},
    {"Pextub", 0x700006A8, nullptr}, {"Qfsrv", 0x700006E8, nullptr}, {"Pmaddw", 0x70000009, nullptr},
    {"Psllvw", 0x70000089, nullptr}, {"Psrlvw", 0x700000C9, nullptr}, {"Pmsubw", 0x70000109, nullptr},
    {"Pmfhi", 0x70000209, nullptr}, {"Pmflo", 0x70000249, nullptr}, {"Pinth", 0x70000289, nullptr},
    {"Pmultw", 0x70000309, nullptr}, {"Pdivw", 0x70000349, nullptr}, {"Pcpyld", 0x70000389, nullptr},
    {"Pmaddh", 0x70000409, nullptr}, {"Phmadh", 0x70000449, nullptr}, {"Pand", 0x70000489, nullptr},
    {"Pxor", 0x700004C9, nullptr}, {"Pmsubh", 0x70000509, nullptr}, {"Phmsbh", 0x70000549, nullptr},
    {"Pexeh", 0x70000689, nullptr}, {"Prevh", 0x700006C9, nullptr}, {"Pmulth", 0x70000709, nullptr},
    {"Pdivbw", 0x70000749, nullptr}, {"Pexew", 0x70000789, nullptr}, {"Prot3w", 0x700007C9, nullptr},
    {"Pmadduw", 0x70000029, nullptr}, {"Psravw", 0x700000E9, nullptr}, {"Pmthi", 0x70000229, nullptr},
    {"Pmtlo", 0x70000269, nullptr}, {"Pinteh", 0x700002A9, nullptr}, {"Pmultuw", 0x70000329, nullptr},
    {"Pdivuw", 0x70000369, nullptr}, {"Pcpyud", 0x700003A9, nullptr}, {"Por", 0x700004A9, nullptr},
    {"Pnor", 0x700004E9, nullptr}, {"Pexch", 0x700006A9, nullptr}, {"Pcpyh", 0x700006E9, nullptr},
    {"Pexcw", 0x700007A9, nullptr}, {"Mfc0", 0x40000000, nullptr}, {"Mtc0", 0x40800000, nullptr},
    {"Bc0f", 0x41000000, nullptr}, {"Bc0t", 0x41010000, nullptr}, {"Bc0fl", 0x41020000, nullptr},
    {"Bc0tl", 0x41030000, nullptr}, {"Tlbr", 0x42000001, nullptr}, {"Tlbwi", 0x42000002, nullptr},
    {"Tlbwr", 0x42000006, nullptr}, {"Tlbp", 0x42000008, nullptr}, {"Eret", 0x42000018, nullptr},
    {"Ei", 0x42000038, nullptr}, {"Di", 0x42000039, nullptr}, {"Mfc1", 0x44000000, nullptr},
    {"Cfc1", 0x44400000, nullptr}, {"Mtc1", 0x44800000, nullptr}, {"Ctc1", 0x44C00000, nullptr},
    {"Bc1f", 0x45000000, nullptr}, {"Bc1t", 0x45010000, nullptr}, {"Bc1fl", 0x45020000, nullptr},
    {"Bc1tl", 0x45030000, nullptr}, {"AddS", 0x46000000, "add.s"}, {"SubS", 0x46000001, "sub.s"},
    {"MulS", 0x46000002, "mul.s"}, {"DivS", 0x46000003, "div.s"}, {"SqrtS", 0x46000004, "sqrt.s"},
    {"AbsS", 0x46000005, "abs.s"}, {"MovS", 0x46000006, "mov.s"}, {"NegS", 0x46000007, "neg.s"},
    {"RsqrtS", 0x46000016, "rsqrt.s"}, {"AddaS", 0x46000018, "adda.s"}, {"SubaS", 0x46000019, "suba.s"},
    {"MulaS", 0x4600001A, "mula.s"}, {"MaddS", 0x4600001C, "madd.s"}, {"MsubS", 0x4600001D, "msub.s"},
    {"MaddaS", 0x4600001E, "madda.s"}, {"MsubaS", 0x4600001F, "msuba.s"}, {"CvtWS", 0x46000024, "trunc.w.s"},
    {"MaxS", 0x46000028, "max.s"}, {"MinS", 0x46000029, "min.s"}, {"CF", 0x46000030, "c.f.s"},
    {"CEq", 0x46000032, "c.eq.s"}, {"CLt", 0x46000034, "c.lt.s"}, {"CLe", 0x46000036, "c.le.s"},
    {"CvtSW", 0x46800020, "cvt.s.w"}, {"Qmfc2", 0x48200000, nullptr}, {"Cfc2", 0x48400000, nullptr},
    {"Qmtc2", 0x48A00000, nullptr}, {"Ctc2", 0x48C00000, nullptr}, {"Bc2f", 0x49000000, nullptr},
    {"Bc2t", 0x49010000, nullptr}, {"Bc2fl", 0x49020000, nullptr}, {"Bc2tl", 0x49030000, nullptr},
    {"Vaddbc", 0x4A000000, "vaddx"}, {"Vsubbc", 0x4A000004, "vsubx"}, {"Vmaddbc", 0x4A000008, "vmaddx"},
    {"Vmsubbc", 0x4A00000C, "vmsubx"}, {"Vmaxbc", 0x4A000010, "vmaxx"}, {"Vminibc", 0x4A000014, "vminix"},
    {"Vmulbc", 0x4A000018, "vmulx"}, {"Vmulq", 0x4A00001C, nullptr}, {"Vmaxi", 0x4A00001D, nullptr},
    {"Vmuli", 0x4A00001E, nullptr}, {"Vminii", 0x4A00001F, nullptr}, {"Vaddq", 0x4A000020, nullptr},
    {"Vmaddq", 0x4A000021, nullptr}, {"Vaddi", 0x4A000022, nullptr}, {"Vmaddi", 0x4A000023, nullptr},
    {"Vsubq", 0x4A000024, nullptr}, {"Vmsubq", 0x4A000025, nullptr}, {"Vsubi", 0x4A000026, nullptr},
    {"Vmsubi", 0x4A000027, nullptr}, {"Vadd", 0x4A000028, nullptr}, {"Vmadd", 0x4A000029, nullptr},
    {"Vmul", 0x4A00002A, nullptr}, {"Vmax", 0x4A00002B, nullptr}, {"Vsub", 0x4A00002C, nullptr},
    {"Vmsub", 0x4A00002D, nullptr}, {"Vopmsub", 0x4BC0002E, nullptr}, {"Vmini", 0x4A00002F, nullptr},
    {"Viadd", 0x4A000030, nullptr}, {"Visub", 0x4A000031, nullptr}, {"Viaddi", 0x4A000032, nullptr},
    {"Viand", 0x4A000034, nullptr}, {"Vior", 0x4A000035, nullptr}, {"Vcallms", 0x4A000038, nullptr},
    {"Vcallmsr", 0x4A000039, nullptr}, {"Vaddabc", 0x4A00003C, "vaddax"}, {"Vsubabc", 0x4A00007C, "vsubax"},
    {"Vmaddabc", 0x4A0000BC, "vmaddax"}, {"Vmsubabc", 0x4A0000FC, "vmsubax"}, {"Vitof0", 0x4A00013C, nullptr},
    {"Vitof4", 0x4A00013D, nullptr}, {"Vitof12", 0x4A00013E, nullptr}, {"Vitof15", 0x4A00013F, nullptr},
    {"Vftoi0", 0x4A00017C, nullptr}, {"Vftoi4", 0x4A00017D, nullptr}, {"Vftoi12", 0x4A00017E, nullptr},
    {"Vftoi15", 0x4A00017F, nullptr}, {"Vmulabc", 0x4A0001BC, "vmulax"}, {"Vmulaq", 0x4A0001FC, nullptr},
    {"Vabs", 0x4A0001FD, nullptr}, {"Vmulai", 0x4A0001FE, nullptr}, {"Vclip", 0x4BC001FF, "vclipw"},
    {"Vaddaq", 0x4A00023C, nullptr}, {"Vmaddaq", 0x4A00023D, nullptr}, {"Vaddai", 0x4A00023E, nullptr},
    {"Vmaddai", 0x4A00023F, nullptr}, {"Vsubaq", 0x4A00027C, nullptr}, {"Vmsubaq", 0x4A00027D, nullptr},
    {"Vsubai", 0x4A00027E, nullptr}, {"Vmsubai", 0x4A00027F, nullptr}, {"Vadda", 0x4A0002BC, nullptr},
    {"Vmadda", 0x4A0002BD, nullptr}, {"Vmula", 0x4A0002BE, nullptr}, {"Vsuba", 0x4A0002FC, nullptr},
    {"Vmsuba", 0x4A0002FD, nullptr}, {"Vopmula", 0x4BC002FE, nullptr}, {"Vnop", 0x4A0002FF, nullptr},
    {"Vmove", 0x4A00033C, nullptr}, {"Vmr32", 0x4A00033D, nullptr}, {"Vlqi", 0x4A00037C, nullptr},
    {"Vsqi", 0x4A00037D, nullptr}, {"Vlqd", 0x4A00037E, nullptr}, {"Vsqd", 0x4A00037F, nullptr},
    {"Vdiv", 0x4A0003BC, nullptr}, {"Vsqrt", 0x4A2003BD, nullptr}, {"Vrsqrt", 0x4A0003BE, nullptr},
    {"Vwaitq", 0x4A0003BF, nullptr}, {"Vmtir", 0x4A0003FC, nullptr}, {"Vmfir", 0x4A0003FD, nullptr},
    {"Vilwr", 0x4B0003FE, nullptr}, {"Viswr", 0x4B0003FF, nullptr}, {"Vrnext", 0x4A00043C, nullptr},
    {"Vrget", 0x4A00043D, nullptr}, {"Vrinit", 0x4A00043E, nullptr}, {"Vrxor", 0x4A00043F, nullptr},
};
// The one kind without a row is Invalid, number 0. A kind added to the decoder but not to this
// table stops the build here, instead of going untested.
static_assert(std::size(kKinds) == kOpKindCount - 1);

// Checks both directions for each row: the sample word must decode to the row's number, and that
// number must give back the row's name. The first row, Sll at index 0, is thus kind 1.
TEST(Decoder, KindsAreNumberedInTableOrder) {
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        const u16 kind = decode_kind(kKinds[i].word);
        EXPECT_EQ(kind, i + 1) << kKinds[i].name;
        // Compares the characters; a plain equality test on two const char pointers would compare
        // addresses.
        EXPECT_STREQ(kind_name(static_cast<u32>(i + 1)), kKinds[i].name);
    }
    EXPECT_STREQ(kind_name(0), "Invalid");
    // The loop above ties numbers to rows only, so a kind inserted in the same place in both the
    // decoder and the table would pass it. These fixed numbers catch such a shift. They also pin
    // 268 as the first COP2 macro kind, a number that the control class test relies on.
    const std::map<u32, const char*> anchors = {
        {1, "Sll"},      {2, "Srl"},        {52, "Dsra32"},   {53, "Bltz"}, {69, "J"},      {115, "Sd"},
        {215, "Mfc0"},   {267, "Bc2tl"},    {268, "Vaddbc"},  {301, "Vcallmsr"},
        {302, "Vaddabc"}, {351, "Vrxor"},
    };
    for (const auto& [kind, name] : anchors) EXPECT_STREQ(kind_name(kind), name) << kind;
}

// A COP2 macro special2 word for a code (sa x 4 + the low two funct bits).
constexpr u32 special2(u32 code) { return 0x4A00003C | (code >> 2) << 6 | (code & 3); }

// Covers what one sample per kind can't show: fields that the decoder must ignore, neighbouring
// encodings that share a kind, and gaps that must come out as Invalid rather than as the nearest
// valid kind.
TEST(Decoder, EdgeEncodings) {
    struct Case {
        u32 word;
        const char* name;
    };
    // In the sums below the shift binds tighter than the or, so 0x70000030 | 4 << 6 is 0x70000130.
    // Several rows come in pairs around a boundary: Pmfhl is accepted with 4 in that field and
    // refused with 5, Pmthl is accepted with 0 and refused with 1. The four Vaddbc words differ in
    // their low two bits, which do not take part in choosing the kind.
    const Case cases[] = {
        {0x00000000, "Sll"},
        {0x03E00000, "Sll"},      // rs is not looked at
        {0xFFFFFFFF, "Sd"},
        {0x4A000000, "Vaddbc"},   {0x4A000001, "Vaddbc"}, {0x4A000002, "Vaddbc"}, {0x4A000003, "Vaddbc"},
        {0x4A00003C, "Vaddabc"},  {0x4A00003D, "Vaddabc"}, {0x4A00003E, "Vaddabc"}, {0x4A00003F, "Vaddabc"},
        {0x4BE0003F, "Vaddabc"},  // any rs from 16 up is macro mode
        {special2(0x2B), "Invalid"}, {special2(0x32), "Invalid"}, {special2(0x33), "Invalid"},
        {special2(0x44), "Invalid"}, {special2(0x7F), "Invalid"}, {special2(0x43), "Vrxor"},
        {0x4A000033, "Invalid"},  // special1 funct 51
        {0x70000030 | 4 << 6, "Pmfhl"},  {0x70000030 | 5 << 6, "Invalid"},
        {0x70000031, "Pmthl"},           {0x70000031 | 1 << 6, "Invalid"},
        {0x70000008 | 11 << 6, "Invalid"},  // MMI0 sa 11
        {0x46800021, "Invalid"},  // COP1 W format, funct 33
        {0x46000008, "Invalid"},  // COP1 S format, funct 8
        {0x45040000, "Invalid"},  // BC1 with rt 4
        {0x41040000, "Invalid"},  {0x49040000, "Invalid"},
        {0x42000000, "Invalid"},  // COP0 CO with funct 0
        {0x40200000, "Invalid"},  // COP0 rs 1
        {0x44600000, "Invalid"},  // COP1 rs 3
        {0x48000000, "Invalid"},  // COP2 rs 0
        {0x00000001, "Invalid"},  {0x00000035, "Invalid"},  {0x04040000, "Invalid"},
        {0x4C000000, "Invalid"},  {0x74000000, "Invalid"},  {0xC0000000, "Invalid"},  {0xC8000000, "Invalid"},
        {0xD0000000, "Invalid"},  {0xD4000000, "Invalid"},  {0xE0000000, "Invalid"},  {0xE8000000, "Invalid"},
        {0xEC000000, "Invalid"},  {0xF0000000, "Invalid"},  {0xF4000000, "Invalid"},
    };
    // Comparing names instead of numbers keeps these cases valid when kinds are renumbered, and a
    // failure prints the word in hex, as it stands in the list.
    for (const Case& c : cases) EXPECT_STREQ(kind_name(decode_kind(c.word)), c.name) << std::hex << c.word;

    // Besides the kind, decode must carry the address and the raw word along unaltered, since
    // branch_target and disassemble are given nothing but the resulting Instruction.
    const Instruction in = decode(0xFFFFFFFF, 0x00123450);
    EXPECT_EQ(in.pc, 0x00123450u);
    EXPECT_EQ(in.word, 0xFFFFFFFFu);
    EXPECT_EQ(in.kind, Sd);
}

// Any word gives a kind inside the table, whose class is a real one.
TEST(Decoder, EveryWordDecodesInsideTheTable) {
    // State of a 32-bit xorshift generator. It must not start at 0, because shifts and exclusive
    // ors of 0 stay 0 and the same word would be tested each time. The fixed seed makes a failure
    // repeatable.
    u32 x = 0x12345678;
    // Odd rounds test the generator's word, even rounds a counted one. In the counted word the
    // primary opcode advances on each even round and comes round again after 128 rounds, when the
    // low part goes up by one. For i = 130 the opcode is 65 & 63 = 1 and the low part is 1, which
    // gives 0x040003E1.
    for (u32 i = 0; i < 2000000; ++i) {
        // The state advances in even rounds too, although its value is not used there, so the odd
        // rounds see every second word of the sequence.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Also walk every selecting field of every primary opcode with the other fields set.
        const u32 word = (i & 1) ? x : (((i >> 1) & 63) << 26) | ((i >> 7) & 0x3FFFFFF) | 0x3E0;
        const u16 kind = decode_kind(word);
        // An assertion that ends the test at the first bad word; with two million rounds, one
        // broken opcode could otherwise print a flood of failures.
        ASSERT_LT(kind, kOpKindCount) << std::hex << word;
        ASSERT_LE(control_class(kind), kEndsExecution);
    }
}

// Lists the kinds that change control flow, and expects class 0 of all the others, so a new branch
// or jump fails here until it is given an entry. Classes 1 to 6 have a delay slot: 1 is the plain
// conditional branches, 2 their likely forms, 3 J, 4 the calls with a target in the word, 5 Jr and
// 6 Jalr. Class 7, for Invalid and Eret, has none.
TEST(Decoder, ControlClassesAndDelaySlots) {
    const std::map<std::string, u8> classes = {
        {"Bltz", 1},   {"Bgez", 1},    {"Beq", 1},     {"Bne", 1},     {"Blez", 1},   {"Bgtz", 1},
        {"Bc0f", 1},   {"Bc0t", 1},    {"Bc1f", 1},    {"Bc1t", 1},    {"Bc2f", 1},   {"Bc2t", 1},
        {"Bltzl", 2},  {"Bgezl", 2},   {"Beql", 2},    {"Bnel", 2},    {"Blezl", 2},  {"Bgtzl", 2},
        {"Bc0fl", 2},  {"Bc0tl", 2},   {"Bc1fl", 2},   {"Bc1tl", 2},   {"Bc2fl", 2},  {"Bc2tl", 2},
        {"J", 3},      {"Jal", 4},     {"Bltzal", 4},  {"Bgezal", 4},  {"Bltzall", 4}, {"Bgezall", 4},
        {"Jr", 5},     {"Jalr", 6},    {"Invalid", 7}, {"Eret", 7},
    };
    // Starts at 0, unlike the walks over kKinds, so that Invalid is covered as well.
    for (u32 kind = 0; kind < kOpKindCount; ++kind) {
        auto it = classes.find(kind_name(kind));
        const u8 expected = it == classes.end() ? 0 : it->second;
        EXPECT_EQ(control_class(kind), expected) << kind_name(kind);
        // The delay slot is derived from the expected class, not from the value just returned, so
        // an error in control_class can't hide one in has_delay_slot.
        EXPECT_EQ(has_delay_slot(kind), expected != 0 && expected != 7) << kind_name(kind);
    }
    // Word 0 is the usual MIPS nop and decodes as Sll, so it must not end a straight run of code.
    EXPECT_EQ(control_class(decode_kind(0)), kNoTransfer);
    EXPECT_FALSE(has_delay_slot(Eret));
    EXPECT_TRUE(has_delay_slot(Jal));
    // From 268 on all kinds are COP2 macro operations. That includes Vcallms and Vcallmsr, kinds
    // 300 and 301, which do not redirect the EE's own flow.
    for (u32 kind = 268; kind < kOpKindCount; ++kind) EXPECT_EQ(control_class(kind), kNoTransfer);
    // Past the table there is no transfer.
    EXPECT_EQ(control_class(kOpKindCount), kNoTransfer);
    // The largest value that a 16-bit kind can hold. Along with the check just above it, this
    // requires control_class to test its argument's range before any table access.
    EXPECT_EQ(control_class(0xFFFF), kNoTransfer);
}

// Two rules are covered. A branch adds its sign-extended 16-bit immediate, times 4, to the address
// of the delay slot, pc + 4. A J or Jal replaces the low 28 bits of pc + 4 with its 26-bit index
// times 4. Both work modulo 2^32.
TEST(Decoder, BranchTargets) {
    struct Case {
        u32 word;
        u32 pc;
        u32 target;
    };
    // For 0x10008000 at 0x00100000 the immediate is -32768, so the target is 0x00100004 - 0x20000
    // = 0x000E0004. For 0xFFFE at pc 0 it is 4 - 8, which wraps to 0xFFFFFFFC. For the Jal
    // 0x0C000004 at 0x0FFFFFFC, pc + 4 is 0x10000000 and the index adds 0x10; taking the top bits
    // from pc itself would give 0x00000010.
    const Case cases[] = {
        {0x1000FFFF, 0x00100000, 0x00100000},  // Beq back onto itself
        {0x10000001, 0x00100000, 0x00100008},
        {0x10008000, 0x00100000, 0x000E0004},  // the farthest backward
        {0x10007FFF, 0x00100000, 0x00120000},
        {0x1000FFFE, 0x00000000, 0xFFFFFFFC},  // wraps below 0
        {0x10000000, 0xFFFFFFFC, 0x00000000},  // wraps above the top
        {0x0411FFFF, 0x00200000, 0x00200000},  // Bgezal uses the same rule
        {0x45010004, 0x00100100, 0x00100114},  // Bc1t
        {0x0BFFFFFF, 0x00100000, 0x0FFFFFFC},  // J: the region of the next instruction
        {0x08000000, 0x0FFFFFFC, 0x10000000},  // J in the last slot of a region goes to the next one
        {0x0C000004, 0x0FFFFFFC, 0x10000010},
        {0x0C040000, 0x80001000, 0x80100000},  // Jal keeps the top bits
        {0x08000000, 0xFFFFFFFC, 0x00000000},
    };
    for (const Case& c : cases) {
        // The same word appears with different addresses, so the failure message needs both to
        // identify the case.
        EXPECT_EQ(branch_target(decode(c.word, c.pc)), c.target) << std::hex << c.word << " at " << c.pc;
    }
    // The exact value is 0x10000000 | 0x123 << 2 = 0x1000048C. The two bounds state the wider
    // rule, that the target stays within the 256 MB region of the delay slot.
    const u32 j_target = branch_target(decode(0x08000123, 0x0FFFFFFC));
    EXPECT_GE(j_target, 0x10000000u);
    EXPECT_LE(j_target, 0x1FFFFFFFu);
}

// Fixes the line's exact layout: address and word as eight upper-case hex digits with leading
// zeros, then the kind's name and no operands. The address is printed as given, even when it is
// not a multiple of 4, as with 0x0000ABCD.
TEST(Decoder, DisassemblyLine) {
    EXPECT_EQ(disassemble(decode(0x03E00008, 0x00100010)), "00100010: 03E00008 Jr");
    EXPECT_EQ(disassemble(decode(0x00000000, 0x0000ABCD)), "0000ABCD: 00000000 Sll");
    EXPECT_EQ(disassemble(decode(0xFFFFFFFF, 0xFFFFFFFC)), "FFFFFFFC: FFFFFFFF Sd");
    EXPECT_EQ(disassemble(decode(0x4A00043F, 0x70003FFC)), "70003FFC: 4A00043F Vrxor");
    EXPECT_EQ(disassemble(decode(0x00000001, 0x1)), "00000001: 00000001 Invalid");
    // Builds each Instruction by hand, without decoding, so that each name can be tried, Invalid
    // included. The address and word are both all ones and take 19 characters with their
    // separators, which leaves 76 for the name under this limit.
    for (u32 kind = 0; kind < kOpKindCount; ++kind) {
        EXPECT_LE(disassemble({0xFFFFFFFF, 0xFFFFFFFF, static_cast<u16>(kind)}).size(), 95u);
    }
}

// objdump's pseudo-op spellings for the canonical words, and the kinds they stand for.
const std::map<std::string, std::set<std::string>> kPseudoOps = {
    {"nop", {"sll"}},     {"move", {"or", "addu", "daddu"}}, {"neg", {"sub"}},     {"negu", {"subu"}},
    {"dneg", {"dsub"}},   {"dnegu", {"dsubu"}},              {"b", {"beq", "bgez"}}, {"bal", {"bgezal"}},
    {"beqz", {"beq"}},    {"bnez", {"bne"}},                 {"beqzl", {"beql"}},  {"bnezl", {"bnel"}},
    {"li", {"addiu", "ori"}},
};

// Works on its own copy of the argument, so callers can pass table names and keep the original
// text for messages.
std::string lower(std::string s) {
    // The inner cast matters: std::tolower is undefined for negative values other than EOF, and a
    // plain char may be signed.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// binutils decodes every kind of the table for the R5900: none needs to be left out.
TEST(Decoder, AgreesWithBinutils) {
    // The words go to objdump through a temporary file, and the mnemonics come back through a
    // pipe. The file must stay in place until the pipe is closed, because objdump runs alongside
    // this test.
    const std::string path = test::temp_path("kinds.bin");
    {
        // The enclosing block is there for the stream's destructor, which flushes and closes the
        // file. Without it objdump could start on a file whose last words are still in the buffer.
        std::ofstream f(path, std::ios::binary);
        for (const KindRow& row : kKinds) {
            // Split by hand, lowest byte first, so that the file matches the -EL option whatever
            // the host's byte order. Addiu, 0x24000000, is written as 00 00 00 24.
            const u8 bytes[4] = {static_cast<u8>(row.word), static_cast<u8>(row.word >> 8),
                                 static_cast<u8>(row.word >> 16), static_cast<u8>(row.word >> 24)};
            f.write(reinterpret_cast<const char*>(bytes), 4);
        }
    }
    // A raw file has no headers, so the format, processor and byte order have to be named, and -D
    // is needed to have plain data disassembled. Error text is joined to the output, where the
    // line filter below drops it. Without -z objdump may shorten long runs of zeros, but the table
    // holds only a single zero word.
    const std::string command = "mips64el-linux-gnuabi64-objdump -D -b binary -m mips:5900 -EL " + path + " 2>&1";
    // A null result means that the pipe or process could not be created. When objdump is not
    // installed the shell still starts, and that case shows up later as a non-zero exit status.
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> mnemonics;
    char line[512];
    // Reads to the end of the output, headings included, so that objdump can finish writing and
    // its exit status means something.
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // "   1c:\t4a0103bd \tc2\t0x103bd"
        unsigned offset = 0;
        unsigned word = 0;
        char mnemonic[64] = {};
        // The sample line gives offset 0x1c, the word 0x4a0103bd and the mnemonic c2; %63s stops
        // at the tab, so operands are left out, and leaves room for the terminator. Headings fail
        // to yield all three values: "00000000 <.data>:" stops after the first number because no
        // colon follows it.
        if (std::sscanf(line, " %x: %x %63s", &offset, &word, mnemonic) == 3 && std::strchr(line, '\t')) {
            mnemonics.push_back(lower(mnemonic));
        }
    }
    // pclose waits for objdump to exit, so the file can be deleted right after it. Deleting before
    // the two assertions below means that their failure leaves no file behind.
    const int status = pclose(pipe);
    std::remove(path.c_str());
    ASSERT_EQ(status, 0) << "mips64el-linux-gnuabi64-objdump (binutils-mips64el-linux-gnuabi64) is needed";
    // Rows and mnemonics are paired by position alone. A single dropped or extra line would shift
    // all later pairs, and a short list would be indexed past its end, so the test stops here on a
    // mismatch.
    ASSERT_EQ(mnemonics.size(), std::size(kKinds));
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        const KindRow& row = kKinds[i];
        // A copy, because the suffix may be cut from it while the failure message still shows
        // objdump's full spelling. When there is no dot, find returns npos and substr keeps the
        // whole string. The COP1 rows are not cut, since the .s in add.s is part of the mnemonic
        // that their family field expects.
        std::string shown = mnemonics[i];
        // Vector and MMI mnemonics carry a dest mask or lane suffix after a dot.
        if (row.name[0] == 'V' || std::strncmp(row.name, "Pm", 2) == 0) shown = shown.substr(0, shown.find('.'));
        // Broadcast forms need the explicit family: Vaddbc covers four encodings, and objdump
        // names its sample word after the x field, vaddx.
        const std::string family = row.family ? row.family : lower(row.name);
        auto pseudo = kPseudoOps.find(shown);
        // A pseudo-op counts only for the kinds listed under it. The zero word, shown as nop, is
        // accepted because Sll is listed there; nop for any other row would still fail.
        const bool same = shown == family || (pseudo != kPseudoOps.end() && pseudo->second.count(family) != 0);
        // Does not stop the loop, so one run reports all rows on which the two decoders disagree.
        EXPECT_TRUE(same) << row.name << " " << std::hex << row.word << ": objdump shows " << mnemonics[i];
    }
}

}  // namespace
