/* Makes sound the way a game's sound driver starts: encodes one period-aligned loop of a 1 kHz sine
   (seven periods of 48 samples in twelve ADPCM blocks), uploads it to sound RAM by DMA channel 4, and
   keys on two looping voices of core 0 with fixed volumes and a held sustain: the tone at PITCH 0x1000
   and, quieter, the same loop an octave down. Prints "sound: playing" once they are keyed on. */
#include "irx.h"

IRX_NAME("sound");
IRX_IMPORTS_BEGIN("sysmem");
IRX_STUB(Kprintf, 14);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thbase");
IRX_STUB(DelayThread, 33);
IRX_IMPORTS_END();

int DelayThread(unsigned usec);

#define SPU16(offset) (*(volatile unsigned short *)(0xBF900000 + (offset)))
#define DMA4_MADR (*(volatile unsigned *)0xBF8010C0)
#define DMA4_BCR (*(volatile unsigned *)0xBF8010C4)
#define DMA4_CHCR (*(volatile unsigned *)0xBF8010C8)

#define SAMPLE_ADDRESS 0x5000 /* in sound-RAM words */
#define BLOCKS 12

static unsigned short sample[BLOCKS * 8] __attribute__((aligned(16)));

/* sin(k * 7.5 degrees) x 12000 for k = 0..12: a quarter of the 48-sample period. */
static const short quarter[13] = {0, 1566, 3106, 4592, 6000, 7307, 8485, 9514, 10392, 11088, 11591, 11894, 12000};

static int tone(int i) {
    i %= 48;
    if (i < 12) return quarter[i];
    if (i < 24) return quarter[24 - i];
    if (i < 36) return -quarter[i - 24];
    return -quarter[48 - i];
}

/* Filter 0, shift 1: each sample is its nibble times 2048. */
static void encode(void) {
    for (int b = 0; b < BLOCKS; ++b) {
        unsigned short *block = sample + 8 * b;
        block[0] = 1 | (b == 0 ? 0x400 : 0) | (b == BLOCKS - 1 ? 0x300 : 0);
        for (int j = 0; j < 28; ++j) {
            int x = tone(28 * b + j);
            int n = (x + (x >= 0 ? 1024 : -1024)) / 2048;
            if (n > 7) n = 7;
            if (n < -8) n = -8;
            block[1 + j / 4] |= (unsigned short)((n & 0xF) << (4 * (j % 4)));
        }
    }
}

static void set_voice(int voice, int pitch, int volume) {
    SPU16(0x1C0 + voice * 12) = SAMPLE_ADDRESS >> 16;
    SPU16(0x1C2 + voice * 12) = SAMPLE_ADDRESS & 0xFFFF;
    SPU16(voice * 16 + 0) = volume;
    SPU16(voice * 16 + 2) = volume;
    SPU16(voice * 16 + 4) = pitch;
    SPU16(voice * 16 + 6) = 0x000F; /* fastest attack, decay to the top sustain level */
    SPU16(voice * 16 + 8) = 0x0000; /* sustain rising to full and held there */
}

int _start(int argc, char **argv) {
    (void)argc;
    (void)argv;
    encode();
    SPU16(0x19A) = 0x8000; /* core 0 on */
    SPU16(0x1A8) = SAMPLE_ADDRESS >> 16;
    SPU16(0x1AA) = SAMPLE_ADDRESS & 0xFFFF;
    DMA4_MADR = (unsigned)sample;
    DMA4_BCR = (BLOCKS * 16 / 4 / 16) << 16 | 16; /* blocks of 16 words */
    DMA4_CHCR = 0x01000201;
    while (DMA4_CHCR & 0x01000000) DelayThread(100);
    set_voice(0, 0x1000, 0x3FFF);
    set_voice(1, 0x0800, 0x0800);
    SPU16(0x1A0) = 3;
    Kprintf("sound: playing\n");
    return 0;
}
