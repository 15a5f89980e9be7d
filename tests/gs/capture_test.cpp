/*
 * Drives the frame capture through register writes and vertical syncs, then checks the files it
 * leaves behind. Settings are parsed from text or built directly, configure_capture arms them,
 * capture_vblank opens and closes the window, and the draws in between become rows of draws.tsv
 * and PPM images. The capture and the register state are global, so scenes reset the machine
 * before drawing and switch the capture off with empty settings afterwards. A table is read after
 * its window has closed, because the last batch and the final target image are written at that
 * point.
 */
#include "gs/capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "gs/gs.h"
#include "gs/state.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
namespace fs = std::filesystem;

TEST(CaptureSettings, ParsesFirstFolderAndCount) {
    struct Case {
        const char* text;
        gs::CaptureSettings expected;
    };
    // The folder is what makes a text valid: "120" alone leaves the capture off, while "7," turns
    // it on with an empty folder name. A missing count and a count of 0 both become 1.
    const Case cases[] = {
        {"120,out/cap", {true, 120, "out/cap", 1}},
        {"120,out/cap,0", {true, 120, "out/cap", 1}},
        {"120,out/cap,5", {true, 120, "out/cap", 5}},
        {"7,", {true, 7, "", 1}},
        {"120", {}},
        {"", {}},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(gs::parse_capture(c.text), c.expected);
    }
}

TEST(CaptureSettings, ParsesTheVramDump) {
    struct Case {
        const char* text;
        std::optional<gs::VramDump> expected;
    };
    // The block is hexadecimal, so 1a0 gives 0x1A0, while the sizes are decimal. The path ends at
    // the first blank, which turns "a b.ppm" into "a", and a text without any path is refused.
    const Case cases[] = {
        {"1a0,10,2,640,448,vram.ppm", gs::VramDump{0x1A0, 10, 2, 640, 448, "vram.ppm"}},
        {"0,1,0,64,32,a b.ppm", gs::VramDump{0, 1, 0, 64, 32, "a"}},
        {"1a0,10,2,640,448", std::nullopt},
        {"1a0,10,2,640,448,", std::nullopt},
        {"x,10,2,640,448,v.ppm", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(gs::parse_vram_dump(c.text), c.expected);
    }
}

std::string capture_folder(const char* name) {
    const std::string folder = test::temp_path(name);
    // Removed before it is created, so files left by an earlier run or case cannot satisfy a
    // check.
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Frames whose vertical sync finds the capture active; the window never reopens once it has passed.
TEST(CaptureWindow, CoversFirstToFirstPlusCount) {
    struct Case {
        u64 count;
        std::vector<u64> active;
    };
    const Case cases[] = {
        {1, {120}},
        {5, {120, 121, 122, 123, 124}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        gs::configure_capture({true, 120, capture_folder("capture_window"), c.count});
        std::vector<u64> active;
        test::StderrCapture err;
        // After the window has passed, the list goes back to 120 and 121. Those two must not
        // appear again in the active frames, as a closed capture stays closed.
        for (u64 frame : {100, 119, 120, 121, 122, 123, 124, 125, 126, 120, 121}) {
            gs::capture_vblank(frame);
            if (gs::capture_active()) active.push_back(frame);
        }
        EXPECT_EQ(active, c.active);
        // Closing the window reports the totals even when nothing was drawn.
        EXPECT_NE(err.text().find("[gs] captured 0 draws and 0 images in"), std::string::npos);
    }
    // Empty settings disable the global capture, so it does not carry over into the next test.
    gs::configure_capture({});
}

TEST(CaptureWindow, UnwritableFolderSwitchesTheCaptureOff) {
    // The parent folder does not exist, so the table cannot be opened. The second sync is for the
    // same frame: a capture that was still enabled would try again and print a second line.
    gs::configure_capture({true, 0, test::temp_path("no_such_folder/deeper"), 1});
    test::StderrCapture err;
    gs::capture_vblank(0);
    EXPECT_FALSE(gs::capture_active());
    gs::capture_vblank(0);
    EXPECT_EQ(test::lines_starting(err.text(), "[gs] cannot write").size(), 1u) << err.text();
    gs::configure_capture({});
}

// Width, height and pixel bytes of a binary PPM file; width 0 when it is none.
struct Image {
    u32 width = 0;
    u32 height = 0;
    std::string pixels;
};

Image read_ppm(const std::string& path) {
    const std::string text = test::read_text(path);
    Image image;
    unsigned w = 0;
    unsigned h = 0;
    int header = 0;
    // sscanf does not count %n in its result, so 2 means that both sizes were read. The header
    // length stays 0 unless the whole pattern up to %n matched, which the second condition checks.
    if (std::sscanf(text.c_str(), "P6\n%u %u\n255\n%n", &w, &h, &header) != 2 || header == 0) return image;
    // The size must match exactly at three bytes a pixel, so a file cut short comes back with
    // width 0 instead of with missing pixels.
    if (text.size() != static_cast<std::size_t>(header) + std::size_t{w} * h * 3) return image;
    image = {w, h, text.substr(static_cast<std::size_t>(header))};
    return image;
}

// Coordinates carry four fraction bits, with x in the low 16 bits and y in the next 16, hence
// shifts of 4 and 16 + 4. Pixel (1, 2) becomes 0x200010, and Z stays 0.
u64 xyz(u32 x, u32 y) { return (u64{x} << 4) | (u64{y} << 20); }

// With PRIM set to 6, the second vertex completes a sprite, so one call is one primitive. It is
// drawn with the register state of that moment, and the offset of the active context is subtracted
// from both corners.
void sprite(u32 x0, u32 y0, u32 x1, u32 y1) {
    gs::write_register(0x05, xyz(x0, y0));
    gs::write_register(0x05, xyz(x1, y1));
}

// Register numbers of the GS. A trailing 1 or 2 is the drawing context, chosen by bit 9 of PRIM.
constexpr u32 kPrim = 0x00, kPrmodecont = 0x1A, kTex0_2 = 0x07, kXyoffset1 = 0x18;
constexpr u32 kAlpha1 = 0x42, kScissor1 = 0x40, kScissor2 = 0x41;
constexpr u32 kFrame1 = 0x4C, kFrame2 = 0x4D, kBitbltbuf = 0x50, kTrxreg = 0x52, kTrxdir = 0x53;

// A scripted scene: every break of a batch the table knows, and the images it writes.
TEST(CaptureTable, RowsBatchBreaksAndImages) {
    test::reset_machine();
    gs::reset();
    const std::string folder = capture_folder("capture_scene");
    gs::CaptureSettings settings{true, 3, folder, 1};
    settings.textures = true;
    gs::configure_capture(settings);
    test::StderrCapture err;
    gs::capture_vblank(3);

    gs::write_register(kPrmodecont, 1);
    gs::write_register(kFrame1, u64{1} << 16);  // FBP 0, FBW 1 (64 pixels), PSMCT32
    gs::write_register(kScissor1, u64{63} << 16 | u64{63} << 48);
    // Context 1 is shifted by (1, 2), so the corners (1, 2) and (9, 12) land on (0, 0) and (8,
    // 10). With the second sprite ending at (10, 20), the box of batch 0 is 0,0-10,20. Context 2
    // has no offset, and its boxes equal the coordinates as written.
    gs::write_register(kXyoffset1, 16 | u64{32} << 32);  // OFX 1, OFY 2
    gs::write_register(kPrim, 6);
    gs::write_register(0x01, 0x80FFFFFF);
    sprite(1, 2, 9, 12);  // batch 0: two sprites
    sprite(5, 6, 11, 22);
    gs::write_register(kAlpha1, 0x44);
    sprite(1, 2, 3, 4);  // batch 1: ALPHA changed
    gs::set_packet_info(2, 1.0f, 0.0f, 0);
    sprite(1, 2, 3, 4);  // batch 2: another path
    gs::write_register(kFrame2, u64{1} << 16);
    gs::write_register(kScissor2, u64{63} << 16 | u64{63} << 48);
    // FRAME_2 equals FRAME_1 here, so the batch ends without a target image. The row shows ALPHA
    // as 0 again, because 0x44 was written for context 1.
    gs::write_register(kPrim, 6 | 1u << 9);
    sprite(0, 0, 2, 2);  // batch 3: context 2, same target
    gs::write_register(kBitbltbuf, u64{0x40} << 32 | u64{1} << 48);
    gs::write_register(kTrxreg, 8 | u64{8} << 32);
    gs::write_register(kTrxdir, 0);  // a transfer ends the batch
    sprite(0, 0, 2, 2);  // batch 4
    // Changing the frame makes the next sprite write out the old target first, which is why the
    // image row comes before row 5.
    gs::write_register(kFrame2, u64{0x20} | u64{40} << 16);  // another target, 2048 pixels wide
    sprite(0, 0, 4, 6);  // batch 5
    // A texture of 2^11 x 2^3 texels at block 0x100, drawn with fixed texel coordinates.
    gs::write_register(kTex0_2, 0x100 | u64{1} << 14 | u64{11} << 26 | u64{3} << 30);
    gs::write_register(kPrim, 6 | 1u << 4 | 1u << 8 | 1u << 9);
    // Texel coordinates also have four fraction bits. U runs from 8 to 64 and V from 4 down to 2,
    // and the row lists the smallest and largest of each: 8.0,2.0-64.0,4.0.
    gs::write_register(0x03, 16 * 8 | u64{16 * 4} << 16);  // UV 8, 4
    gs::write_register(0x05, xyz(0, 0));
    gs::write_register(0x03, 16 * 64 | u64{16 * 2} << 16);
    gs::write_register(0x05, xyz(8, 8));  // batch 6
    gs::capture_vblank(4);  // the window has passed
    gs::set_packet_info(3, 1.0f, 0.0f, 0);

    // The third field is the number of the first primitive, so it grows by the prims of the row
    // before: batch 0 has two, and batch 1 starts at 2. Target and texture images share one
    // running file number, which gives 1, 2 and 3 here.
    const std::string expected =
        "draw\tprims\tfirst\tpath\tctx\tprim\tframe\tzbuf\ttex0\ttex1\tclamp\talpha\ttest\tbox\ttexels\tq\tz\n"
        "vblank\t3\n"
        "0\t2\t0\t3\t0\t006\t0000000000010000\t0000000000000000\t0000000000000000\t0000000000000000\t0000000000000000"
        "\t0000000000000000\t0000000000000000\t0.0,0.0-10.0,20.0\t0.0,0.0-0.0,0.0\t0..0\t000000..000000\n"
        "1\t1\t2\t3\t0\t006\t0000000000010000\t0000000000000000\t0000000000000000\t0000000000000000\t0000000000000000"
        "\t0000000000000044\t0000000000000000\t0.0,0.0-2.0,2.0\t0.0,0.0-0.0,0.0\t0..0\t000000..000000\n"
        "2\t1\t3\t2\t0\t006\t0000000000010000\t0000000000000000\t0000000000000000\t0000000000000000\t0000000000000000"
        "\t0000000000000044\t0000000000000000\t0.0,0.0-2.0,2.0\t0.0,0.0-0.0,0.0\t0..0\t000000..000000\n"
        "3\t1\t4\t2\t1\t206\t0000000000010000\t0000000000000000\t0000000000000000\t0000000000000000\t0000000000000000"
        "\t0000000000000000\t0000000000000000\t0.0,0.0-2.0,2.0\t0.0,0.0-0.0,0.0\t0..0\t000000..000000\n"
        "transfer\tdir 0\tbitbltbuf 0001004000000000\ttrxpos 0000000000000000\ttrxreg 0000000800000008\n"
        "4\t1\t5\t2\t1\t206\t0000000000010000\t0000000000000000\t0000000000000000\t0000000000000000\t0000000000000000"
        "\t0000000000000000\t0000000000000000\t0.0,0.0-2.0,2.0\t0.0,0.0-0.0,0.0\t0..0\t000000..000000\n"
        "image\t000001_fbp000_psm00.ppm\tbefore another target\n"
        "5\t1\t6\t2\t1\t206\t0000000000280020\t0000000000000000\t0000000000000000\t0000000000000000\t0000000000000000"
        "\t0000000000000000\t0000000000000000\t0.0,0.0-4.0,6.0\t0.0,0.0-0.0,0.0\t0..0\t000000..000000\n"
        "texture\ttex_000002_0100_psm00.ppm\tdraw 6\n"
        "6\t1\t7\t2\t1\t316\t0000000000280020\t0000000000000000\t00000000EC004100\t0000000000000000\t0000000000000000"
        "\t0000000000000000\t0000000000000000\t0.0,0.0-8.0,8.0\t8.0,2.0-64.0,4.0\t0..0\t000000..000000\n"
        "image\t000003_fbp020_psm00.ppm\tend of capture\n";
    EXPECT_EQ(test::read_text(folder + "/draws.tsv"), expected);
    EXPECT_NE(err.text().find("[gs] captured 7 draws and 3 images in " + folder), std::string::npos) << err.text();

    struct Size {
        const char* name;
        u32 width;
        u32 height;
    };
    // A target image is 64 pixels wide for each unit of FBW, up to 2,048, so 40 units (2,560) are
    // cut. Its height is the lowest box edge plus one: 20 + 1 = 21 and 8 + 1 = 9. The texture is
    // cut from 2,048 to 1,024 texels.
    for (const Size& s : {Size{"000001_fbp000_psm00.ppm", 64, 21}, Size{"tex_000002_0100_psm00.ppm", 1024, 8},
                          Size{"000003_fbp020_psm00.ppm", 2048, 9}}) {
        SCOPED_TRACE(s.name);
        const Image image = read_ppm(folder + "/" + s.name);
        EXPECT_EQ(image.width, s.width);
        EXPECT_EQ(image.height, s.height);
    }
    // The first target holds the white sprites the batches drew.
    const Image first = read_ppm(folder + "/000001_fbp000_psm00.ppm");
    ASSERT_EQ(first.width, 64u);
    EXPECT_EQ(first.pixels.substr(0, 3), "\xFF\xFF\xFF");
    gs::configure_capture({});
}

// Rows of a capture of frame 0 around the scene, without the header and vblank lines.
std::vector<std::string> captured_rows(const gs::CaptureSettings& settings, void (*scene)()) {
    // The settings must begin at frame 0, as the window is opened by sync 0 and closed by sync 1.
    // The scene runs in context 1 with a 64-pixel target and sprites selected, and may override
    // any of this.
    test::reset_machine();
    gs::reset();
    gs::configure_capture(settings);
    test::StderrCapture err;
    gs::capture_vblank(0);
    gs::write_register(kPrmodecont, 1);
    gs::write_register(kFrame1, u64{1} << 16);
    gs::write_register(kScissor1, u64{63} << 16 | u64{63} << 48);
    gs::write_register(kPrim, 6);
    scene();
    gs::capture_vblank(1);
    gs::configure_capture({});
    std::vector<std::string> rows;
    for (const std::string& line : test::lines_of(test::read_text(settings.directory + "/draws.tsv"))) {
        // rfind from position 0 tests for a prefix without searching the rest of the line.
        if (line.rfind("draw\t", 0) == 0 || line.rfind("vblank\t", 0) == 0) continue;
        // Batch and transfer rows by their first two fields, image rows whole.
        const std::size_t first_tab = line.find('\t');
        // The second search starts behind the first tab, so "0", "1" and the other fields of a
        // batch shrink to "0\t1". A line without a second tab is kept whole.
        rows.push_back(line.rfind("image\t", 0) == 0 ? line : line.substr(0, line.find('\t', first_tab + 1)));
    }
    return rows;
}

// The scene is a plain function pointer, which a lambda with captures cannot convert to, so the
// register to change is handed over here.
std::pair<u32, u64> changed_register;

// Every register of the batch key, and of the primitive attributes, starts a new batch; other drawing
// state does not.
TEST(CaptureTable, KeyRegistersBreakTheBatch) {
    struct Case {
        const char* what;
        u32 number;
        u64 value;
        std::size_t batches;
    };
    const Case cases[] = {
        {"PRIM ABE", kPrim, 6 | 1u << 6, 2},
        {"FRAME FBMSK", kFrame1, u64{1} << 16 | u64{0xFF} << 32, 2},
        {"ZBUF", 0x4E, 0x10, 2},
        {"TEX0", 0x06, 0x20, 2},
        {"TEX1", 0x14, 1, 2},
        {"CLAMP", 0x08, 1, 2},
        {"ALPHA", kAlpha1, 0x48, 2},
        {"TEST", 0x47, 1, 2},
        {"RGBAQ", 0x01, 0x80112233, 1},
        {"SCISSOR", kScissor1, u64{31} << 16 | u64{31} << 48, 1},
    };
    const std::string folder = capture_folder("capture_keys");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        changed_register = {c.number, c.value};
        // Both sprites are identical, so a second batch can come from nothing but the register
        // written between them.
        const std::vector<std::string> rows = captured_rows({true, 0, folder, 1}, [] {
            sprite(0, 0, 4, 4);
            gs::write_register(changed_register.first, changed_register.second);
            sprite(0, 0, 4, 4);
        });
        std::size_t batches = 0;
        // Batch rows start with their number and the other kinds with a word, so a leading digit
        // is enough to count them.
        for (const std::string& row : rows) batches += std::isdigit(static_cast<unsigned char>(row[0])) ? 1 : 0;
        EXPECT_EQ(batches, c.batches);
    }
}

TEST(CaptureTable, TargetImagesAndTheirReasons) {
    struct Case {
        const char* what;
        bool every;
        void (*scene)();
        std::vector<std::string> rows;
    };
    // With an image after every batch, the end of the capture still adds its own, so two batches
    // give three. The local copy makes the capture forget the target, and it takes the second
    // sprite to get another image at the end.
    const Case cases[] = {
        {"the end of the run ends the table", false,
         [] {
             sprite(0, 0, 4, 4);
             gs::dump_stats();
         },
         {"0\t1", "image\t000001_fbp000_psm00.ppm\tend of capture"}},
        {"a target image after every batch", true,
         [] {
             sprite(0, 0, 4, 4);
             gs::write_register(kAlpha1, 0x48);
             sprite(0, 0, 4, 4);
         },
         {"0\t1", "image\t000001_fbp000_psm00.ppm\tafter draw", "1\t1", "image\t000002_fbp000_psm00.ppm\tafter draw",
          "image\t000003_fbp000_psm00.ppm\tend of capture"}},
        {"a local copy images the target and forgets it", false,
         [] {
             sprite(0, 0, 4, 4);
             gs::write_register(kTrxdir, 2);
             sprite(0, 0, 4, 4);
         },
         {"0\t1", "transfer\tdir 2", "image\t000001_fbp000_psm00.ppm\tbefore a local copy", "1\t1",
          "image\t000002_fbp000_psm00.ppm\tend of capture"}},
        {"a target without width has no image", false,
         [] {
             gs::write_register(kFrame1, 0);
             sprite(0, 0, 4, 4);
         },
         {"0\t1"}},
    };
    const std::string folder = capture_folder("capture_images");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gs::CaptureSettings settings{true, 0, folder, 1};
        settings.every = c.every;
        EXPECT_EQ(captured_rows(settings, c.scene), c.rows);
    }
}

// Indexed textures are written through the CLUT (4-bit ones from the CSA entry on), others as stored.
TEST(CaptureTable, TextureImagesLookUpTheClut) {
    struct Case {
        u32 psm;
        u32 csa;
        u32 stored;  // the texel at 0,0
        u32 expected;  // its colour in the image (red in the low byte)
    };
    // Texel 5 selects entry 5 for the 8-bit formats and entry 2 x 16 + 5 = 37 for the 4-bit ones
    // with CSA 2. PSMCT32 skips the table and keeps its low 24 bits.
    const Case cases[] = {
        {gs::kPsmT8, 0, 0x05, 0x332211},
        {gs::kPsmT8h, 0, 0x05, 0x332211},
        {gs::kPsmT4, 2, 0x05, 0x665544},
        {gs::kPsmT4hl, 2, 0x05, 0x665544},
        {gs::kPsmT4hh, 2, 0x05, 0x665544},
        {gs::kPsmCt32, 0, 0x00ABCDEF, 0xABCDEF},
    };
    const std::string folder = capture_folder("capture_textures");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.psm);
        test::reset_machine();
        gs::reset();
        gs::CaptureSettings settings{true, 0, folder, 1};
        settings.textures = true;
        gs::configure_capture(settings);
        test::StderrCapture err;
        gs::capture_vblank(0);
        gs::write_pixel(c.psm, 0x40, 1, 0, 0, c.stored);
        gs::write_register(kPrmodecont, 1);
        gs::write_register(kFrame1, u64{1} << 16);
        // Both size fields are exponents, so 2 and 2 describe 4 x 4 texels. The CLUT load control
        // in the top bits is 0, so this write loads no table and the entries are set by hand
        // below.
        gs::write_register(0x06, 0x40 | u64{1} << 14 | u64{c.psm} << 20 | u64{2} << 26 | u64{2} << 30 |
                                     u64{c.csa} << 56);
        gs::registers().clut[5] = 0x00332211;
        gs::registers().clut[2 * 16 + 5] = 0x00665544;
        gs::write_register(kPrim, 6 | 1u << 4 | 1u << 8);
        sprite(0, 0, 4, 4);
        gs::capture_vblank(1);
        char name[64];
        // The format appears in the file name as two upper-case hexadecimal digits and has to be
        // built for the case at hand.
        std::snprintf(name, sizeof name, "/tex_000001_0040_psm%02X.ppm", c.psm);
        const Image image = read_ppm(folder + name);
        ASSERT_EQ(image.width, 4u);
        const u32 colour = static_cast<u8>(image.pixels[0]) | static_cast<u8>(image.pixels[1]) << 8 |
                           static_cast<u8>(image.pixels[2]) << 16;
        EXPECT_EQ(colour, c.expected);
    }
    gs::configure_capture({});
}

TEST(VramDump, WritesTheRectangleAsStored) {
    test::reset_machine();
    gs::reset();
    for (s32 y = 0; y < 5; ++y) {
        // For the last columns the value exceeds 16 bits (69 x 977 = 67,413) and is cut when
        // stored, so the image is compared with read_pixel and not with this formula. At 70
        // pixels, a row also crosses into a second page.
        for (s32 x = 0; x < 70; ++x) gs::write_pixel(gs::kPsmCt16, 0x200, 2, x, y, static_cast<u32>(x * 977 + y * 31));
    }
    const std::string path = test::temp_path("vram_dump.ppm");
    gs::dump_vram(("200,2,2,70,5," + path).c_str());
    const Image image = read_ppm(path);
    ASSERT_EQ(image.width, 70u);
    ASSERT_EQ(image.height, 5u);
    for (s32 y = 0; y < 5; ++y) {
        for (s32 x = 0; x < 70; ++x) {
            // "As stored" means raw bytes and no conversion to colour: a 16-bit pixel puts its low
            // byte in red and its high byte in green, and blue stays 0.
            const u32 v = gs::read_pixel(gs::kPsmCt16, 0x200, 2, x, y);
            const std::size_t at = static_cast<std::size_t>(y * 70 + x) * 3;
            ASSERT_EQ(static_cast<u8>(image.pixels[at]), v & 0xFF) << x << "," << y;
            ASSERT_EQ(static_cast<u8>(image.pixels[at + 1]), (v >> 8) & 0xFF) << x << "," << y;
            ASSERT_EQ(static_cast<u8>(image.pixels[at + 2]), 0) << x << "," << y;
        }
    }
    // Sizes beyond what local memory addresses are cut; a malformed text writes nothing.
    gs::dump_vram(("0,1,0,100000,1," + path).c_str());
    EXPECT_EQ(read_ppm(path).width, 2048u);
    // The file of the previous dump has to go first, or its presence would hide whether the
    // malformed text wrote anything.
    fs::remove(path);
    // The height is missing, so the path stands where a number is expected and the text is
    // refused.
    gs::dump_vram(("0,1,0,8," + path).c_str());
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
