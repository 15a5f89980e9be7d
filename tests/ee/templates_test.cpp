#include "ee/templates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ee/cpu.h"
#include "ee/dispatch.h"
#include "ee/run_loop.h"
#include "frontend/run_options.h"
#include "support/test_support.h"

namespace {

using namespace ps2;
using namespace ps2::ee;

constexpr u32 kJrRa = 0x03E00008;

struct Seen {
    u32 calls = 0;
    u32 entry = 0;
    u32 code_base = 0;
} seen;

void unit_seen(Cpu* c, u32 entry, u32) {
    ++seen.calls;
    seen.entry = entry;
    seen.code_base = c->code_base;
    c->pc = kIdlePc;
}

// The template: a function at offset 0x100 of its module, with entries at its start and at 0x110.
constexpr u32 kFunction = 0x100;
constexpr u32 kLoadA = 0x00400000;
constexpr u32 kLoadB = 0x00480000;
constexpr u32 kLw = 0x8C430010;  // lw v1, 0x10(v0): its offset is masked for the hash, a fix-up pins it

std::vector<u32> function_words(u32 lui_high, u32 jal_target) {
    return {0x3C020000 | lui_high, kLw, 0x00431021, 0x0C000000 | (jal_target >> 2), 0, kJrRa, 0};
}

void place_function(u32 load, const std::vector<u32>& words) {
    test::put_words(load + kFunction - 8, {kJrRa, 0});
    for (u32 i = 0; i < words.size(); ++i) test::put_words(load + kFunction + 4 * i, {words[i]});
}

struct Slots {
    u16 slots[8] = {1, 0, 0, 0, 2, 0, 0, 0};
} const kTemplateSlots;
const UnitInfo kTemplateUnits[] = {{kFunction, 0x20, unit_seen, kTemplateSlots.slots}};
const FixUp kTemplateFixups[] = {{kFunction + 4, kLw}, {(kFunction + 0xC) | 1, 0x0C000000}};

// A module always loaded at 0x00600000, entry at 0x20, one word pinned.
constexpr u32 kFixedAt = 0x00600000;
struct FixedSlots {
    u16 slots[0x40] = {};
    FixedSlots() { slots[0x20 / 4] = 1; }
} const kFixedSlots;
const UnitInfo kFixedUnits[] = {{0, 0x100, unit_seen, kFixedSlots.slots}};
const FixUp kFixedFixups[] = {{0x10, 0x24020007}};

// A relocatable module found through its header; entry at 0x40.
constexpr u32 kHeaderAt = 0x00700000;
constexpr u32 kRelocSize = 0x80;
struct RelocSlots {
    u16 slots[kRelocSize / 4] = {};
    RelocSlots() { slots[0x40 / 4] = 1; }
} const kRelocSlots;
const UnitInfo kRelocUnits[] = {{0, kRelocSize, unit_seen, kRelocSlots.slots}};

const RelocatedModule kModules[] = {
    {"tmpl", 0, 0x200, kTemplateFixups, 2, kTemplateUnits, 1, kTemplateSource},
    {"fixmod", kFixedAt, 0x100, kFixedFixups, 1, kFixedUnits, 1, 0},
    {"relmod", 0, kRelocSize, nullptr, 0, kRelocUnits, 1, 0},
};

class Templates : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_machine();
        set_frame_count(0);
        register_modules(nullptr, 0);
        register_templates(nullptr, 0, 0, 0);
        clear_relocation_caches();
        clear_recorded_misses();
        seen = {};
        const std::vector<u32> words = function_words(0x1234, 0x00123450);
        table_ = {{function_hash(words.data(), 7), 0, kFunction, 7}};
    }
    void TearDown() override {
        register_modules(nullptr, 0);
        register_templates(nullptr, 0, 0, 0);
        clear_relocation_caches();
    }
    void register_all() {
        register_modules(kModules, 3);
        register_templates(table_.data(), 1, 0x00400000, 0x00500000);
    }
    std::vector<TemplateEntry> table_;
};

TEST_F(Templates, NothingRegisteredFindsNothingAndCachesNothing) {
    test::put_words(kHeaderAt, {0x32524E53});
    place_function(kLoadA, function_words(0x1234, 0x00123450));
    for (u32 pc : {0u, 0x00100000u, kLoadA + kFunction, kHeaderAt + 0x40, kFixedAt + 0x20, 0x70000000u, 0xFFFFFFFCu}) {
        SCOPED_TRACE(pc);
        EXPECT_FALSE(find_template(pc));
        EXPECT_FALSE(find_relocated(pc));
        EXPECT_FALSE(find_fixed_module(pc));
        RelocatedEntry e;
        EXPECT_FALSE(find_relocated_entry(pc, e));
        EXPECT_FALSE(has_translated_code(pc));
    }
    const RelocationCacheSizes sizes = relocation_cache_sizes();
    EXPECT_EQ(sizes.found, 0u);
    EXPECT_EQ(sizes.relocation, 0u);
    EXPECT_EQ(sizes.negative, 0u);
}

TEST_F(Templates, ARelocatedCopyIsFoundWhateverItsRelocatedFields) {
    register_all();
    // The same function at two load addresses, with other LUI halves and call targets.
    place_function(kLoadA, function_words(0x1234, 0x00123450));
    place_function(kLoadB, function_words(0x2222, 0x00200000));
    for (u32 load : {kLoadA, kLoadB}) {
        for (u32 pc : {load + kFunction, load + kFunction + 8, load + kFunction + 0x18}) {
            SCOPED_TRACE(pc);
            std::optional<Piece> p = find_template(pc);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->load_address, load);
            EXPECT_EQ(p->module, &kModules[0]);
        }
    }
    EXPECT_EQ(relocation_cache_sizes().relocation, 2u);
    EXPECT_EQ(relocation_cache_sizes().negative, 0u);

    // The dispatcher enters the template's unit with the code base at the load address.
    cpu.pc = kLoadB + kFunction + 0x10;
    dispatch(&cpu, 0, 0);
    EXPECT_EQ(seen.calls, 1u);
    EXPECT_EQ(seen.entry, 2u);
    EXPECT_EQ(seen.code_base, kLoadB);
}

TEST_F(Templates, AFixUpMismatchRejectsAndTheNegativeCacheHoldsFor120Frames) {
    register_all();
    // Same hash (the LW offset is masked), but the pinned word differs.
    std::vector<u32> words = function_words(0x1234, 0x00123450);
    words[1] = 0x8C430014;
    place_function(kLoadA, words);
    const u32 pc = kLoadA + kFunction;
    EXPECT_FALSE(find_template(pc));
    EXPECT_EQ(relocation_cache_sizes().negative, 1u);

    place_function(kLoadA, function_words(0x1234, 0x00123450));
    set_frame_count(119);
    EXPECT_FALSE(find_template(pc));  // not searched again yet
    set_frame_count(120);
    ASSERT_TRUE(find_template(pc));

    // A cached piece whose words changed afterwards is dropped, not served.
    test::put_words(kLoadA + kFunction + 4, {0x8C430014});
    set_frame_count(400);
    EXPECT_FALSE(find_relocated(pc));
    EXPECT_EQ(relocation_cache_sizes().relocation, 0u);
}

TEST_F(Templates, AFunctionEndMoreThan256KiBAwayIsNeverIdentified) {
    const u32 start = kLoadA + kFunction;
    for (const auto& [end_offset, found] : {std::pair{0x40000u - 4, true}, std::pair{0x40000u, false}}) {
        SCOPED_TRACE(end_offset);
        SetUp();
        std::vector<u32> words(end_offset / 4 + 2, 0);
        words[end_offset / 4] = kJrRa;
        place_function(kLoadA, words);
        const u32 n = static_cast<u32>(words.size());
        std::vector<TemplateEntry> table = {{function_hash(words.data(), n), 0, kFunction, n}};
        const RelocatedModule plain[] = {{"long", 0, 0x50000, nullptr, 0, kTemplateUnits, 1, kTemplateSource}};
        register_modules(plain, 1);
        register_templates(table.data(), 1, 0x00400000, 0x00500000);
        EXPECT_EQ(find_template(start).has_value(), found);
    }
}

TEST_F(Templates, FixedModulesAreCheckedAgainstTheirFixUps) {
    register_all();
    test::put_words(kFixedAt + 0x10, {0x24020007});
    std::optional<Piece> p = find_fixed_module(kFixedAt + 0x20);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->load_address, kFixedAt);
    EXPECT_FALSE(find_fixed_module(kFixedAt + 0x24));  // no entry there

    cpu.pc = kFixedAt + 0x20;
    dispatch(&cpu, 0, 0);
    EXPECT_EQ(seen.entry, 1u);
    EXPECT_EQ(seen.code_base, kFixedAt);

    clear_relocation_caches();
    test::put_words(kFixedAt + 0x10, {0x24020008});
    EXPECT_FALSE(find_fixed_module(kFixedAt + 0x20));
    EXPECT_FALSE(find_template(kFixedAt + 0x20));
}

TEST_F(Templates, AUnitsCheckCoversItsWordsAndTheDelaySlotAfterThem) {
    // Two units of 0x80 bytes; one pinned word that does not match, at each place around the border.
    struct Case {
        u32 offset;
        bool first_unit_ok;
    };
    const Case cases[] = {
        {0x7C, false},  // the first unit's last word
        {0x80, false},  // its delay slot, the second unit's first word
        {0x84, true},   // the second unit's second word
    };
    struct HalfSlots {
        u16 slots[0x20] = {};
        HalfSlots() { slots[0] = 1; }
    } const half;
    const UnitInfo units[] = {{0, 0x80, unit_seen, half.slots}, {0x80, 0x80, unit_seen, half.slots}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const FixUp fixups[] = {{0x10, 0x24020007}, {c.offset, 0x11111111}};
        const RelocatedModule m{"split", kFixedAt, 0x100, fixups, 2, units, 2, 0};
        test::put_words(kFixedAt + 0x10, {0x24020007});
        EXPECT_EQ(check_window(m, kFixedAt + 0x20), c.first_unit_ok);
        EXPECT_FALSE(check_window(m, kFixedAt + 0xA0));
    }
}

TEST_F(Templates, RelocatableModulesAreFoundByTheirHeader) {
    struct Case {
        u32 magic;
        u32 size_offset;
        u32 size_word;
        bool found;
    };
    const Case cases[] = {
        {0x32524E53, 44, kRelocSize, true},       // "SNR2": the size at +44
        {0x32666678, 20, kRelocSize, true},       // "xff2": at +20
        {0x32524E53, 44, kRelocSize + 4, false},  // the header disagrees with the module
        {0x32524E53, 20, kRelocSize, false},      // "SNR2" does not carry it at +20
        {0x12345678, 44, kRelocSize, false},      // no header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magic);
        SetUp();
        register_all();
        test::put_words(kHeaderAt, {c.magic});
        test::put_words(kHeaderAt + c.size_offset, {c.size_word});
        std::optional<Piece> p = find_template(kHeaderAt + 0x40);
        ASSERT_EQ(p.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(p->load_address, kHeaderAt);
        }
        EXPECT_EQ(has_translated_code(kHeaderAt + 0x40), c.found);
    }
}

TEST_F(Templates, MissesInRelocatedCodeAreNamedByModuleAndOffset) {
    register_all();
    place_function(kLoadA, function_words(0x1234, 0x00123450));
    place_function(kLoadB, function_words(0x2222, 0x00200000));
    test::put_words(kFixedAt + 0x10, {0x24020007});
    const std::string misses = test::temp_path("relocated_misses.txt");
    options.misses_path = misses;
    std::vector<std::string> learned;
    options.miss_callback = [&learned](const std::string& text) { learned.push_back(text); };

    // The same template offset at two load addresses is one miss.
    for (u32 pc : {kLoadA + kFunction + 4, kLoadA + kFunction + 4, kLoadB + kFunction + 4}) record_miss(pc);
    // A module at its fixed address: its name for the learn sink, the pc for the file.
    record_miss(kFixedAt + 0x24);
    record_miss(kFixedAt + 0x24);
    EXPECT_EQ(learned, (std::vector<std::string>{"tmpl:104", "fixmod:24"}));
    EXPECT_EQ(test::read_text(misses), "tmpl:104\n600024\n");
}

TEST_F(Templates, StatisticsReportListsThePcsInOrder) {
    TemplateStats s;
    s.found = 3;
    s.not_found = 2;
    s.served = 5;
    s.no_entry = 4;
    s.no_entry_pcs = {0x400104, 0x400008};
    s.unknown_pcs = {0x480000};
    const std::string file = test::temp_path("template_stats.txt");
    test::StderrCapture capture;
    write_template_stats(s, file.c_str());
    write_template_stats(s, "relative/not/written");
    const std::string line = "[templates] pieces found 3, not found 2, entries served 5, no entry 4 (2 pcs)\n";
    EXPECT_EQ(capture.text(), line + line);
    EXPECT_EQ(test::read_text(file), "entry 400008\nentry 400104\nunknown 480000\n");
}

TEST(TemplateMasking, RelocatedFieldsAreMaskedOut) {
    const u32 cases[][2] = {
        {0x0C123456, 0x0C000000},  // JAL
        {0x08123456, 0x08000000},  // J
        {0x8C430010, 0x8C430000},  // LW
        {0xAFBF0010, 0xAFBF0000},  // SW
        {0x68A40008, 0x68A40000},  // LDL
        {0x78A40010, 0x78A40000},  // LQ
        {0x3C021234, 0x3C020000},  // LUI
        {0x34421234, 0x34420000},  // ORI
        {0x24420010, 0x24420000},  // ADDIU
        {0x64420010, 0x64420000},  // DADDIU
        {0x28420010, 0x28420010},  // SLTI stays
        {0x00431021, 0x00431021},  // ADDU stays
        {0x10400003, 0x10400003},  // BEQ stays
    };
    for (const auto& c : cases) EXPECT_EQ(mask_instruction(c[0]), c[1]) << std::hex << c[0];
}

}  // namespace
