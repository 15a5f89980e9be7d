/*
 * Holds GS local memory as one flat byte array and works out, for eight page layouts, where each
 * pixel of a page lies. A table entry adds a block start, a column start inside the block and a
 * place inside the column, so a later pixel access needs a lookup rather than that arithmetic.
 * build_swizzle_tables has to run before the pixel functions, which pass the array and the tables
 * on without checking that they are filled.
 */
#include "gs/state.h"
#include "gs/swizzle.h"

// The 4 MiB of GS local memory and the tables that place each format's pixels in its pages.
namespace ps2::gs {

namespace {

u8 memory[kLocalMemoryBytes];
u32 tables[kSwizzleWords];
bool built = false;

// Blocks of a page, rows top to bottom.
constexpr u8 kBlockCt32[4][8] = {
    {0, 1, 4, 5, 16, 17, 20, 21}, {2, 3, 6, 7, 18, 19, 22, 23},
    {8, 9, 12, 13, 24, 25, 28, 29}, {10, 11, 14, 15, 26, 27, 30, 31}};
// Each depth block number is the 32-bit colour one at the same place xor 24: 0 becomes 24 and 16
// becomes 8. The two 16-bit depth tables follow the same rule against their colour tables.
constexpr u8 kBlockZ32[4][8] = {
    {24, 25, 28, 29, 8, 9, 12, 13}, {26, 27, 30, 31, 10, 11, 14, 15},
    {16, 17, 20, 21, 0, 1, 4, 5}, {18, 19, 22, 23, 2, 3, 6, 7}};
using Block16 = u8[8][4];
constexpr Block16 kBlockCt16 = {{0, 2, 8, 10}, {1, 3, 9, 11}, {4, 6, 12, 14}, {5, 7, 13, 15},
                                {16, 18, 24, 26}, {17, 19, 25, 27}, {20, 22, 28, 30}, {21, 23, 29, 31}};
constexpr Block16 kBlockCt16s = {{0, 2, 16, 18}, {1, 3, 17, 19}, {8, 10, 24, 26}, {9, 11, 25, 27},
                                 {4, 6, 20, 22}, {5, 7, 21, 23}, {12, 14, 28, 30}, {13, 15, 29, 31}};
constexpr Block16 kBlockZ16 = {{24, 26, 16, 18}, {25, 27, 17, 19}, {28, 30, 20, 22}, {29, 31, 21, 23},
                               {8, 10, 0, 2}, {9, 11, 1, 3}, {12, 14, 4, 6}, {13, 15, 5, 7}};
constexpr Block16 kBlockZ16s = {{24, 26, 8, 10}, {25, 27, 9, 11}, {16, 18, 0, 2}, {17, 19, 1, 3},
                                {28, 30, 12, 14}, {29, 31, 13, 15}, {20, 22, 4, 6}, {21, 23, 5, 7}};
// Words (32-bit) or half-words (16-bit) of a two-line column.
constexpr u8 kColumn32[2][8] = {{0, 1, 4, 5, 8, 9, 12, 13}, {2, 3, 6, 7, 10, 11, 14, 15}};
constexpr u8 kColumn16[2][16] = {{0, 2, 8, 10, 16, 18, 24, 26, 1, 3, 9, 11, 17, 19, 25, 27},
                                 {4, 6, 12, 14, 20, 22, 28, 30, 5, 7, 13, 15, 21, 23, 29, 31}};
// Words of the 8- and 4-bit columns; every other pair of lines swaps its halves.
constexpr u8 kWordOrder[2][2][8] = {{{0, 1, 4, 5, 8, 9, 12, 13}, {2, 3, 6, 7, 10, 11, 14, 15}},
                                    {{8, 9, 12, 13, 0, 1, 4, 5}, {10, 11, 14, 15, 2, 3, 6, 7}}};

// A page is 64 x 32 pixels in 8 x 8 blocks of 256 bytes, each made of four two-line columns of 64
// bytes. Entries are byte offsets: x 9, y 3 gives block 1, column 1, word 3, so 256 + 64 + 12 =
// 332.
void build_32(u32* table, const u8 (&blocks)[4][8]) {
    for (u32 y = 0; y < 32; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            table[y * 64 + x] = blocks[y / 8][x / 8] * 256u + ((y / 2) % 4) * 64 + kColumn32[y % 2][x % 8] * 4u;
        }
    }
}

// Blocks are 16 x 8 pixels here, which makes the page 64 lines high. Offsets stay in bytes: x 8, y
// 0 is half-word 1, so offset 2.
void build_16(u32* table, const Block16& blocks) {
    for (u32 y = 0; y < 64; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            table[y * 64 + x] = blocks[y / 8][x / 16] * 256u + ((y / 2) % 4) * 64 + kColumn16[y % 2][x % 16] * 2u;
        }
    }
}

// Yields 0, 1, 1, 0 for the four line pairs of each eight lines, so the second pair swaps in even
// columns and the first pair in odd ones.
u32 word_variant(u32 y) { return ((y / 2) ^ (y / 4)) % 2; }

void build_8(u32* table) {
    for (u32 y = 0; y < 64; ++y) {
        for (u32 x = 0; x < 128; ++x) {
            table[y * 128 + x] = kBlockCt32[y / 16][x / 16] * 256u + ((y / 4) % 4) * 64 +
                                 kWordOrder[word_variant(y)][y % 2][x % 8] * 4u + ((x / 8) % 2) * 2 + (y / 2) % 2;
        }
    }
}

// Entries count nibbles, not bytes, hence 512 to a block, 128 to a column and 8 to a word: x 8, y
// 0 gives nibble 2, inside byte 1.
void build_4(u32* table) {
    for (u32 y = 0; y < 128; ++y) {
        for (u32 x = 0; x < 128; ++x) {
            table[y * 128 + x] = kBlockCt16[y / 16][x / 32] * 512u + ((y / 4) % 4) * 128 +
                                 kWordOrder[word_variant(y)][y % 2][x % 8] * 8u + ((x / 8) % 4) * 2 + (y / 2) % 2;
        }
    }
}

}  // namespace

u8* local_memory() { return memory; }

const u32* swizzle_tables() { return tables; }

void build_swizzle_tables() {
    if (built) return;
    build_32(tables + kTableT32, kBlockCt32);
    build_32(tables + kTableZ32, kBlockZ32);
    build_16(tables + kTableT16, kBlockCt16);
    build_16(tables + kTableT16s, kBlockCt16s);
    build_16(tables + kTableZ16, kBlockZ16);
    build_16(tables + kTableZ16s, kBlockZ16s);
    build_8(tables + kTableT8);
    build_4(tables + kTableT4);
    built = true;
}

bool swizzle_tables_built() { return built; }

// Builds the tables first, so the export also works before init has run; whatever the vector held
// is replaced.
void export_swizzle_tables(std::vector<u32>& words) {
    build_swizzle_tables();
    words.assign(tables, tables + kSwizzleWords);
}

u32 pixel_address(u32 psm, s32 block_pointer, u32 buffer_width, s32 x, s32 y) {
    return swizzle_address(tables, pixel_layout(psm), block_pointer, buffer_width, x, y);
}

u32 read_pixel(u32 psm, s32 block_pointer, u32 buffer_width, s32 x, s32 y) {
    return load_pixel(memory, tables, psm, block_pointer, buffer_width, x, y);
}

void write_pixel(u32 psm, s32 block_pointer, u32 buffer_width, s32 x, s32 y, u32 value) {
    store_pixel(memory, tables, psm, block_pointer, buffer_width, x, y, value);
}

u32 bits_per_pixel(u32 psm) {
    // Indexed by PixelAccess: the bits a pixel owns are the bits a transfer packs.
    constexpr u8 kBits[] = {32, 24, 16, 8, 4, 8, 4, 4};
    // kBits has to keep the order of PixelAccess and gain an entry whenever that enum does.
    return kBits[static_cast<u32>(pixel_layout(psm).access)];
}

}  // namespace ps2::gs
