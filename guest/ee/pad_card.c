/* The pad and the memory card as a game uses them, through the IOP module of demo_pad.h. At the start it
   loads its save (card page 0x100: "VELOMARS" and a count); each press of cross saves the count + 1;
   start saves too, and 10 pad reads later the program exits. The module's record of every pad read
   is copied to 0x00190100 every frame.
   Results at 0x00190000: +0 the first load's answer, +1 the count it found (0 without a save), +2 saves
   made, +3 the last save's answer, +4 1 when a load after the last save gave back its bytes, +5 the
   read at which the last save was made, +31 0xD0E once the module answers. */
#include "demo_pad.h"

#define RESULT(n) GUEST_WORD(0x00190000 + 4 * (n))
#define SAVE_PAGE 0x100u

static const char kSignature[8] = {'V', 'E', 'L', 'O', 'M', 'A', 'R', 'S'};
static int vblank_sema;

static int vblank_handler(int cause) {
    (void)cause;
    SYS1(kiSignalSema, vblank_sema);
    return 0;
}

static u32 saved_count(const u8 *data) {
    for (int i = 0; i < 8; ++i) {
        if (data[i] != (u8)kSignature[i]) return 0;
    }
    return data[8] | data[9] << 8 | data[10] << 16 | (u32)data[11] << 24;
}

static u32 count;

static void save(void) {
    u8 data[16];
    ++count;
    for (int i = 0; i < 8; ++i) data[i] = (u8)kSignature[i];
    for (int i = 0; i < 4; ++i) data[8 + i] = (u8)(count >> (8 * i));
    for (int i = 12; i < 16; ++i) data[i] = 0xC0 + i;
    RESULT(5) = pad_record.reads;
    RESULT(3) = pad_card_page(2, SAVE_PAGE, data);
    RESULT(2) = RESULT(2) + 1;
    u8 back[16] = {0};
    const u32 ok = pad_card_page(3, SAVE_PAGE, back);
    u32 same = ok;
    for (int i = 0; i < 16; ++i) same = same && back[i] == data[i];
    RESULT(4) = same;
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    vblank_sema = create_sema(0, 1);
    SYS4(kAddIntcHandler, 2, addr((void *)vblank_handler), -1, 0);
    SYS1(kEnableIntc, 2);
    pad_connect();
    RESULT(31) = 0xD0E;
    u8 data[16] = {0};
    RESULT(0) = pad_card_page(3, SAVE_PAGE, data);
    count = saved_count(data);
    RESULT(1) = count;
    u32 seen = pad_record.reads;
    u32 exit_at = 0;
    for (;;) {
        SYS1(kWaitSema, vblank_sema);
        for (; seen < pad_record.reads; ++seen) {
            const u32 now = pad_buttons_of_read(seen + 1);
            const u32 before = seen == 0 ? 0 : pad_buttons_of_read(seen);
            const u32 pressed = now & ~before;
            if (pressed & kPadCross) save();
            if ((pressed & kPadStart) && exit_at == 0) {
                save();
                exit_at = pad_record.reads + 10;
            }
        }
        const volatile u32 *from = (const volatile u32 *)&pad_record;
        for (u32 i = 0; i < sizeof pad_record / 4; ++i) GUEST_WORD(0x00190100 + 4 * i) = from[i];
        if (exit_at != 0 && pad_record.reads >= exit_at) SYS1(kExit, 0);
    }
    return 0;
}
