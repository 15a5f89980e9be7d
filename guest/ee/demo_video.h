/* The demo's video: an intra-only MPEG-2 clip (made by ffmpeg at build time, built into this program)
   played through the IPU as a game's video code plays it. A start-code scanner reads the sequence,
   extension and picture headers; each picture sets IPU_CTRL and loads the intra matrix with SETIQ, and
   each slice goes in by DMA channel 4 and is decoded by one IDEC to RGB32, which channel 3 takes out in
   macroblock order. The picture is put in raster order, sent to GS memory by an IMAGE transfer and drawn
   as a textured sprite in a white frame at the top left. One picture a frame; the clip loops.
   Included by demo_scene.c after its packet helpers. */
#pragma once

__asm__(".section .rodata\n.balign 16\nvideo_clip:\n.incbin \"demo_clip.m2v\"\nvideo_clip_end:\n.previous\n");
extern const unsigned char video_clip[], video_clip_end[];

#define VIDEO_IO(a) GUEST_WORD(0xB0000000 | (a))
#define IPU_CMD VIDEO_IO(0x10002000)
#define IPU_CTRL VIDEO_IO(0x10002010)
#define FROM_IPU(o) VIDEO_IO(0x1000B000 + (o))
#define TO_IPU(o) VIDEO_IO(0x1000B400 + (o))
#define VIDEO_MAX_WIDTH 128
#define VIDEO_MAX_HEIGHT 96
#define VIDEO_X 16
#define VIDEO_Y 16
#define VIDEO_BLOCK (TEXTURE_BLOCK + 32) /* the page after the demo's texture */

/* Why the video stopped, at result +0x14. */
enum {
    kVideoPlaying, kVideoBadSize, kVideoNoPicture, kVideoSliceTooLong, kVideoSliceExtra, kVideoTimeout,
    kVideoBadCode, kVideoNoStartCode, kVideoShortOutput
};

enum { kIpuBusy = 1u << 31, kIpuReset = 1u << 30, kIpuScd = 1u << 15, kIpuEcd = 1u << 14, kChannelStart = 1u << 8 };

static qword_t video_macroblocks[VIDEO_MAX_WIDTH * VIDEO_MAX_HEIGHT / 4] __attribute__((aligned(16)));
static qword_t video_pixels[VIDEO_MAX_WIDTH * VIDEO_MAX_HEIGHT / 4] __attribute__((aligned(16)));
/* One slice and the start code after it; DMA reads only from 16-byte boundaries. */
static qword_t video_input[512] __attribute__((aligned(16)));

/* The MPEG-2 intra matrix the stream uses unless it loads its own, in the stream's zigzag order. */
static const u8 video_default_intra[64] = {
    8,  16, 16, 19, 16, 19, 22, 22, 22, 22, 22, 22, 26, 24, 26, 27, 27, 27, 26, 26, 26, 26,
    27, 27, 27, 29, 29, 29, 34, 34, 34, 29, 29, 29, 27, 27, 29, 29, 32, 32, 34, 34, 37, 38,
    37, 35, 35, 34, 35, 38, 38, 40, 40, 40, 48, 48, 46, 46, 56, 56, 58, 69, 69, 83};

static struct {
    u32 at; /* where the next start code search begins */
    u32 width, height, mpeg2, picture_type, dc_precision, frame_pred_frame_dct, q_scale_type, intra_vlc,
        alternate_scan;
    u8 intra[64];
    u32 pictures, shown, stopped;
} video;

typedef struct {
    const u8 *data;
    u32 size, bit;
} video_bits_t;

/* Past the end the stream reads as zeros. */
static u32 video_get(video_bits_t *b, u32 n) {
    u32 v = 0;
    for (u32 i = 0; i < n; ++i, ++b->bit) {
        const u32 byte = b->bit / 8 < b->size ? b->data[b->bit / 8] : 0;
        v = v << 1 | ((byte >> (7 - b->bit % 8)) & 1);
    }
    return v;
}

static u32 video_clip_size(void) { return (u32)(video_clip_end - video_clip); }

/* The offset of the next 00 00 01 from at, or the clip's size. */
static u32 video_next_start(u32 at) {
    const u32 size = video_clip_size();
    for (u32 i = at; i + 3 < size; ++i) {
        if (video_clip[i] == 0 && video_clip[i + 1] == 0 && video_clip[i + 2] == 1) return i;
    }
    return size;
}

static void video_load_matrix(video_bits_t *b, u8 *m, const u8 *defaults) {
    if (video_get(b, 1)) {
        for (u32 i = 0; i < 64; ++i) m[i] = (u8)video_get(b, 8);
    } else if (defaults) {
        for (u32 i = 0; i < 64; ++i) m[i] = defaults[i];
    }
}

static void video_sequence_header(video_bits_t *b) {
    video.width = video_get(b, 12);
    video.height = video_get(b, 12);
    video_get(b, 4 + 4 + 18 + 1 + 10 + 1);
    video.mpeg2 = 0;
    video_load_matrix(b, video.intra, video_default_intra);
}

static void video_extension(video_bits_t *b) {
    const u32 id = video_get(b, 4);
    if (id == 1) video.mpeg2 = 1;
    if (id == 3) video_load_matrix(b, video.intra, 0);
    if (id == 8) {
        video_get(b, 16); /* f codes */
        video.dc_precision = video_get(b, 2);
        video_get(b, 2 + 1); /* picture structure, top field first */
        video.frame_pred_frame_dct = video_get(b, 1);
        video_get(b, 1); /* concealment vectors */
        video.q_scale_type = video_get(b, 1);
        video.intra_vlc = video_get(b, 1);
        video.alternate_scan = video_get(b, 1);
    }
}

static u32 video_stop(u32 why) {
    video.stopped = why;
    RESULT(0x14) = why;
    return 0;
}

/* Waits for the IPU's command; 0 (and the video stops) when it hangs or met a bad code. */
static u32 video_wait(void) {
    for (u32 spin = 0; IPU_CTRL & kIpuBusy; ++spin) {
        if (spin > (1u << 22)) return video_stop(kVideoTimeout);
    }
    if (IPU_CTRL & kIpuEcd) return video_stop(kVideoBadCode);
    return 1;
}

/* Clears the input FIFO and starts channel 4 on the first bytes of video_input. */
static void video_feed(u32 bytes) {
    TO_IPU(0) = 0;
    IPU_CMD = 0; /* BCLR */
    TO_IPU(0x10) = addr(video_input);
    TO_IPU(0x20) = (bytes + 15) / 16;
    TO_IPU(0) = 0x101; /* from memory, normal mode, start */
}

static u32 video_start_picture(void) {
    u32 ctrl = (video.dc_precision & 3) << 16 | video.alternate_scan << 20 | video.intra_vlc << 21 |
               video.q_scale_type << 22 | (video.mpeg2 ? 0u : 1u) << 23 | (video.picture_type & 7) << 24;
    if (!video.mpeg2) ctrl &= 0x07800000;
    IPU_CTRL = kIpuReset;
    IPU_CTRL = ctrl;
    u8 *bytes = (u8 *)video_input;
    for (u32 i = 0; i < 64; ++i) bytes[i] = video.intra[i];
    video_feed(64);
    IPU_CMD = 0x50000000; /* SETIQ of the intra matrix */
    if (!video_wait()) return 0;
    FROM_IPU(0) = 0;
    FROM_IPU(0x10) = addr(video_macroblocks);
    FROM_IPU(0x20) = video.width * video.height / 4;
    FROM_IPU(0) = kChannelStart;
    return 1;
}

/* One slice, from after its start code to the end of the next start code, by one IDEC. */
static u32 video_slice(u32 from, u32 to) {
    const u32 n = to - from;
    if (n + 16 > sizeof video_input) return video_stop(kVideoSliceTooLong);
    u8 *bytes = (u8 *)video_input;
    for (u32 i = 0; i < n; ++i) bytes[i] = video_clip[from + i];
    /* Zeros to the qword's end and one qword more: the decoder looks ahead past the start code that
       ends the slice, and the clip's end code is its last four bytes. */
    for (u32 i = n; i < ((n + 15) & ~15u) + 16; ++i) bytes[i] = 0;
    video_feed(n + 16);
    IPU_CMD = 0x40000000; /* FDEC: the quantiser scale code and the extra-information bit */
    if (!video_wait()) return 0;
    const u32 word = IPU_CMD;
    if ((word >> 26) & 1) return video_stop(kVideoSliceExtra);
    IPU_CMD = 0x30000006; /* VDEC past them: the first macroblock's address increment */
    if (!video_wait()) return 0;
    const u32 field_dct = video.mpeg2 && !video.frame_pred_frame_dct;
    IPU_CMD = 0x10000000 | field_dct << 24 | (word >> 27) << 16; /* IDEC to RGB32 */
    if (!video_wait()) return 0;
    if (!(IPU_CTRL & kIpuScd)) return video_stop(kVideoNoStartCode);
    return 1;
}

/* The picture channel 3 took out, from macroblock order into rows, then into GS memory. */
static u32 video_finish_picture(void) {
    for (u32 spin = 0; FROM_IPU(0) & kChannelStart; ++spin) {
        if (spin > (1u << 16)) return video_stop(kVideoShortOutput);
    }
    const u32 across = video.width / 16, count = across * (video.height / 16);
    const u64 *from = (const u64 *)video_macroblocks;
    u64 *to = (u64 *)video_pixels;
    for (u32 m = 0; m < count; ++m) {
        const u32 x = m % across * 16, y = m / across * 16;
        for (u32 row = 0; row < 16; ++row, from += 8) {
            volatile u64 *line = to + ((y + row) * video.width + x) / 2;
            for (u32 i = 0; i < 8; ++i) line[i] = from[i];
        }
    }
    upload_image(VIDEO_BLOCK, video.width, video.height, video_pixels);
    ++video.pictures;
    video.shown = 1;
    RESULT(0xC) = video.pictures;
    RESULT(0x10) = addr(video_pixels);
    return 1;
}

/* Decodes the clip's next picture, from its start codes on, and shows it from the next frame on. */
static void video_next(void) {
    if (video.stopped) return;
    const u32 size = video_clip_size();
    u32 in_picture = 0, started = 0;
    for (;;) {
        const u32 at = video_next_start(video.at);
        if (at >= size) {
            video.at = 0;
            if (started) video_finish_picture();
            else video_stop(kVideoNoPicture);
            return;
        }
        const u32 code = video_clip[at + 3];
        if (code == 0x00 && started) {
            video.at = at;
            video_finish_picture();
            return;
        }
        const u32 end = video_next_start(at + 4);
        video_bits_t b = {video_clip + at + 4, end - at - 4, 0};
        video.at = at + 4;
        if (code == 0xB3) {
            video_sequence_header(&b);
            if (video.width == 0 || video.width > VIDEO_MAX_WIDTH || video.width % 16 || video.height == 0 ||
                video.height > VIDEO_MAX_HEIGHT || video.height % 16) {
                video_stop(kVideoBadSize);
                return;
            }
        } else if (code == 0xB5) {
            video_extension(&b);
        } else if (code == 0x00) {
            video_get(&b, 10); /* temporal reference */
            video.picture_type = video_get(&b, 3);
            in_picture = 1;
        } else if (code >= 0x01 && code <= 0xAF && in_picture && video.width) {
            if (!started && !video_start_picture()) return;
            started = 1;
            if (!video_slice(at + 4, end + 4 < size ? end + 4 : size)) return;
        }
    }
}

/* The tiny log2 that the texture size fields take: the smallest n with 1 << n >= v. */
static u32 video_log2(u32 v) {
    u32 n = 0;
    while ((1u << n) < v) ++n;
    return n;
}

/* The last picture, drawn into the frame's packet once there is one. */
static void video_draw(packet_t *p) {
    if (!video.shown) return;
    const u32 w = video.width, h = video.height;
    flat_sprite(p, rgba(240, 240, 240, 0x80), VIDEO_X - 4, VIDEO_Y - 4, VIDEO_X + (int)w + 4, VIDEO_Y + (int)h + 4);
    ad(p, kTex0, VIDEO_BLOCK | (u64)((w + 63) / 64) << 14 | (u64)video_log2(w) << 26 | (u64)video_log2(h) << 30 |
                     1ull << 34 | 1ull << 35);
    ad(p, kPrim, kSprite | kTextured | kUvCoords);
    ad(p, kRgbaq, rgba(0x80, 0x80, 0x80, 0x80));
    ad(p, kUv, uv(0, 0));
    ad(p, kXyz2, xyz(VIDEO_X, VIDEO_Y));
    ad(p, kUv, uv(w, h));
    ad(p, kXyz2, xyz(VIDEO_X + (int)w, VIDEO_Y + (int)h));
}
