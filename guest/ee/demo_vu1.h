/* The demo's VU1 object: a Gouraud square that turns about its vertical axis, tilted toward the
   viewer. VIF1 uploads the micro program once (MPG); every frame one DMA transfer on channel 1
   unpacks the rotation matrix, a GIF tag and the four vertices into the VU1 buffer that TOPS points
   at (double buffered by BASE and OFFSET), and MSCAL starts the program: it turns the fixed-point
   matrix and vertices into floats, transforms each vertex, converts it to GS 12.4 coordinates in
   place and XGKICKs the packet to the GS over PATH1. */

static int sine(u32 angle);
static int cosine(u32 angle);

#define VU1_CHCR GUEST_WORD(0xB0009000)
#define VU1_MADR GUEST_WORD(0xB0009010)
#define VU1_QWC GUEST_WORD(0xB0009020)

/* Lower word, upper word. */
static const u32 vu1_program[] = {
    0x800106BC, 0x000002FF, /* xtop vi1 | nop */
    0x81E10B7C, 0x000002FF, /* lqi vf1, (vi1++) | nop: the matrix columns, 12-bit fixed point */
    0x81E20B7C, 0x000002FF, /* lqi vf2, (vi1++) | nop */
    0x81E30B7C, 0x01E1093E, /* lqi vf3, (vi1++) | itof12 vf1, vf1 */
    0x81E40B7C, 0x01E2113E, /* lqi vf4, (vi1++) | itof12 vf2, vf2 */
    0x800306BD, 0x01E3193E, /* xitop vi3 (the vertex count) | itof12 vf3, vf3 */
    0x10020800, 0x01E4213E, /* iaddiu vi2, vi1, 0 (the GIF tag) | itof12 vf4, vf4 */
    0x10010802, 0x000002FF, /* iaddiu vi1, vi1, 2 (the first position) | nop */
    0x01E50800, 0x000002FF, /* loop: lq vf5, 0(vi1) | nop */
    0x8000033C, 0x01E5293C, /* nop | itof0 vf5, vf5 */
    0x8000033C, 0x01E509BC, /* nop | mulax acc, vf1, vf5x */
    0x8000033C, 0x01E510BD, /* nop | madday acc, vf2, vf5y */
    0x8000033C, 0x01E518BE, /* nop | maddaz acc, vf3, vf5z */
    0x8000033C, 0x01E5218B, /* nop | maddw vf6, vf4, vf5w */
    0x12031801, 0x01E7317D, /* isubiu vi3, vi3, 1 | ftoi4 vf7, vf6 */
    0x03E13800, 0x000002FF, /* sq vf7, 0(vi1) | nop */
    0x52001FF7, 0x000002FF, /* ibne vi3, vi0, loop | nop */
    0x10010802, 0x000002FF, /* iaddiu vi1, vi1, 2 | nop (the delay slot) */
    0x800016FC, 0x000002FF, /* xgkick vi2 | nop */
    0x8000033C, 0x400002FF, /* nop | nop[e] */
    0x8000033C, 0x000002FF, /* nop | nop */
};

#define VU1_VERTICES 4
/* Command qword, matrix (4), GIF tag, colour and position per vertex, MSCAL qword. */
#define VU1_FRAME_QWORDS (1 + 4 + 1 + 2 * VU1_VERTICES + 1)
static u32 vu1_stream[4 * (4 + sizeof vu1_program / 16 + VU1_FRAME_QWORDS)] __attribute__((aligned(16)));

static void vu1_send(u32 words) {
    VU1_MADR = addr(vu1_stream);
    VU1_QWC = words / 4;
    VU1_CHCR = 0x101; /* from memory, normal mode, start */
    while (VU1_CHCR & 0x100) {
    }
}

/* The micro program, the cycle and the two buffers at 0 and 0x200. */
static void vu1_object_start(void) {
    u32 n = 0;
    vu1_stream[n++] = 0;
    vu1_stream[n++] = 0;
    vu1_stream[n++] = 0;
    vu1_stream[n++] = 0x4A000000 | (sizeof vu1_program / 8) << 16; /* MPG to 0 */
    for (u32 i = 0; i < sizeof vu1_program / 4; ++i) vu1_stream[n++] = vu1_program[i];
    while (n % 4 != 0) vu1_stream[n++] = 0;
    vu1_stream[n++] = 0x01000404; /* STCYCL CL 4, WL 4 */
    vu1_stream[n++] = 0x03000000; /* BASE 0 */
    vu1_stream[n++] = 0x02000200; /* OFFSET 0x200 */
    vu1_stream[n++] = 0x04000000 | VU1_VERTICES; /* ITOP: the vertex count */
    vu1_send(n);
}

static void vu1_qword(u32 *n, u32 x, u32 y, u32 z, u32 w) {
    vu1_stream[(*n)++] = x;
    vu1_stream[(*n)++] = y;
    vu1_stream[(*n)++] = z;
    vu1_stream[(*n)++] = w;
}

static void vu1_object_draw(u32 frame) {
    /* Rotation a about y, then the fixed tilt b about x; 1024 = 1.0, columns in 4096ths. */
    int ca = cosine(frame * 5), sa = sine(frame * 5), cb = cosine(32), sb = sine(32);
    u32 n = 0;
    vu1_qword(&n, 0, 0, 0, 0x6C008000 | (4 + 1 + 2 * VU1_VERTICES) << 16); /* UNPACK V4-32 to TOPS */
    vu1_qword(&n, (u32)(ca * 4), (u32)(sa * sb / 256), (u32)(-sa * cb / 256), 0);
    vu1_qword(&n, 0, (u32)(cb * 4), (u32)(sb * 4), 0);
    vu1_qword(&n, (u32)(sa * 4), (u32)(-ca * sb / 256), (u32)(ca * cb / 256), 0);
    vu1_qword(&n, 320 * 4096, 60 * 4096, 1000 * 4096, 4096);
    /* PACKED, PRIM a Gouraud triangle strip, RGBAQ and XYZ2 per vertex. */
    vu1_qword(&n, VU1_VERTICES | 1u << 15, 1u << 14 | 12u << 15 | 2u << 28, 0x51, 0);
    static const int corner[VU1_VERTICES][2] = {{-40, -40}, {40, -40}, {-40, 40}, {40, 40}};
    static const u32 colour[VU1_VERTICES][3] = {{255, 200, 140}, {140, 255, 200}, {200, 140, 255}, {255, 255, 160}};
    for (u32 v = 0; v < VU1_VERTICES; ++v) {
        vu1_qword(&n, colour[v][0], colour[v][1], colour[v][2], 0x80);
        vu1_qword(&n, (u32)corner[v][0], (u32)corner[v][1], 0, 1);
    }
    vu1_qword(&n, 0x14000000, 0, 0, 0); /* MSCAL 0 */
    vu1_send(n);
}
