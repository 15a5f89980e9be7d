// GS local memory and drawing on the GPU. Local memory word w is held as SCALE * SCALE samples at
// vram[w * SCALE * SCALE + k]; every kernel addresses pixels through the same swizzle tables as the
// software side, so at scale 1 the buffer is the local memory image byte for byte.

override SCALE: u32 = 1u;

struct Params {
    v: array<vec4<u32>, 16>,
}

@group(0) @binding(0) var<storage, read_write> vram: array<atomic<u32>>;
@group(0) @binding(1) var<storage, read> tables: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@group(0) @binding(3) var<storage, read> data: array<u32>;
@group(0) @binding(4) var<storage, read_write> clut: array<u32>;
@group(0) @binding(5) var<storage, read_write> scratch: array<u32>;
@group(0) @binding(6) var<storage, read> cache: array<u32>;
@group(0) @binding(7) var<storage, read_write> decoded: array<u32>;

const PSMCT32: u32 = 0x00u;
const PSMCT24: u32 = 0x01u;
const PSMCT16: u32 = 0x02u;
const PSMCT16S: u32 = 0x0Au;
const PSMT8: u32 = 0x13u;
const PSMT4: u32 = 0x14u;
const PSMT8H: u32 = 0x1Bu;
const PSMT4HL: u32 = 0x24u;
const PSMT4HH: u32 = 0x2Cu;
const PSMZ32: u32 = 0x30u;
const PSMZ24: u32 = 0x31u;
const PSMZ16: u32 = 0x32u;
const PSMZ16S: u32 = 0x3Au;
const CLUT_ENTRIES: u32 = 512u;

const T_OFF32: u32 = 0u;
const T_OFFZ32: u32 = 2048u;
const T_OFF16: u32 = 4096u;
const T_OFF16S: u32 = 8192u;
const T_OFFZ16: u32 = 12288u;
const T_OFFZ16S: u32 = 16384u;
const T_OFF8: u32 = 20480u;
const T_OFF4: u32 = 28672u;

const PRIM_WORDS: u32 = 28u;
const SETUP_WORDS: u32 = 25u;

const F_IIP: u32 = 1u;
const F_TME: u32 = 2u;
const F_FGE: u32 = 4u;
const F_ABE: u32 = 8u;
const F_FST: u32 = 16u;
const F_ZMSK: u32 = 32u;
const F_ATE: u32 = 64u;
const F_DATE: u32 = 128u;
const F_DATM: u32 = 256u;
const F_ZTE: u32 = 512u;
const F_PABE: u32 = 1024u;
const F_COLCLAMP: u32 = 2048u;
const F_FBA: u32 = 4096u;
const F_TCC: u32 = 8192u;
const F_BILINEAR: u32 = 16384u;
const F_AEM: u32 = 32768u;

fn prm(i: u32) -> u32 {
    return params.v[i / 4u][i % 4u];
}

fn samples() -> u32 {
    return SCALE * SCALE;
}

// ---- addressing ----

struct Fmt {
    base: u32,
    per_row: u32,
    table: u32,
    // log2 page width (bits 0-3), log2 page height (4-7), sub-word address mask (8-9), nibble flag (10),
    // fixed shift (11 and up)
    bits: u32,
    mask: u32,
}

struct Loc {
    word: u32,
    shift: u32,
    mask: u32,
}

fn fmt_of(psm: u32, bp: u32, bw: u32) -> Fmt {
    var table = T_OFF32;
    var pw = 6u;
    var ph = 5u;
    var sub = 0u;
    var nibble = 0u;
    var fixed = 0u;
    var mask = 0xFFFFFFFFu;
    switch psm {
        case 0x30u: { table = T_OFFZ32; }
        case 0x31u: { table = T_OFFZ32; mask = 0xFFFFFFu; }
        case 0x01u: { mask = 0xFFFFFFu; }
        case 0x02u: { table = T_OFF16; ph = 6u; sub = 2u; mask = 0xFFFFu; }
        case 0x0Au: { table = T_OFF16S; ph = 6u; sub = 2u; mask = 0xFFFFu; }
        case 0x32u: { table = T_OFFZ16; ph = 6u; sub = 2u; mask = 0xFFFFu; }
        case 0x3Au: { table = T_OFFZ16S; ph = 6u; sub = 2u; mask = 0xFFFFu; }
        case 0x13u: { table = T_OFF8; pw = 7u; ph = 6u; sub = 3u; mask = 0xFFu; }
        case 0x14u: { table = T_OFF4; pw = 7u; ph = 7u; sub = 3u; nibble = 1u; mask = 0xFu; }
        case 0x1Bu: { fixed = 24u; mask = 0xFFu; }
        case 0x24u: { fixed = 24u; mask = 0xFu; }
        case 0x2Cu: { fixed = 28u; mask = 0xFu; }
        default: {}
    }
    var f: Fmt;
    f.base = bp * 256u;
    f.per_row = max(1u, (bw * 64u) >> pw);
    f.table = table;
    f.bits = pw | (ph << 4u) | (sub << 8u) | (nibble << 10u) | (fixed << 11u);
    f.mask = mask;
    return f;
}

fn addr(f: Fmt, x: u32, y: u32) -> Loc {
    let pw = f.bits & 15u;
    let ph = (f.bits >> 4u) & 15u;
    let sub = (f.bits >> 8u) & 3u;
    let page = f.base + ((x >> pw) + (y >> ph) * f.per_row) * 8192u;
    let e = tables[f.table + ((y & ((1u << ph) - 1u)) << pw) + (x & ((1u << pw) - 1u))];
    var a: u32;
    var shift: u32;
    if ((f.bits & 1024u) != 0u) {
        a = page + (e >> 1u);
        shift = (a & 3u) * 8u + (e & 1u) * 4u;
    } else {
        a = page + e;
        shift = (a & sub) * 8u + (f.bits >> 11u);
    }
    return Loc((a & 0x3FFFFFu) >> 2u, shift, f.mask);
}

fn locate(psm: u32, bp: u32, bw: u32, x: u32, y: u32) -> Loc {
    return addr(fmt_of(psm, bp, bw), x, y);
}

fn load_at(loc: Loc, k: u32) -> u32 {
    return (atomicLoad(&vram[loc.word * samples() + k]) >> loc.shift) & loc.mask;
}

fn read_sample(psm: u32, bp: u32, bw: u32, x: u32, y: u32, k: u32) -> u32 {
    return load_at(locate(psm, bp, bw, x, y), k);
}

fn read_pixel(psm: u32, bp: u32, bw: u32, x: u32, y: u32) -> u32 {
    return read_sample(psm, bp, bw, x, y, 0u);
}

// Pixels narrower than a word share it with their neighbours: the AND/OR pair changes only the
// pixel's own bits, whatever the other invocations do to the rest.
fn store(loc: Loc, k: u32, value: u32) {
    let i = loc.word * samples() + k;
    if (loc.mask == 0xFFFFFFFFu) {
        atomicStore(&vram[i], value);
        return;
    }
    atomicAnd(&vram[i], ~(loc.mask << loc.shift));
    atomicOr(&vram[i], (value & loc.mask) << loc.shift);
}

fn write_sample(psm: u32, bp: u32, bw: u32, x: u32, y: u32, k: u32, value: u32) {
    store(locate(psm, bp, bw, x, y), k, value);
}

fn write_pixel(psm: u32, bp: u32, bw: u32, x: u32, y: u32, value: u32) {
    let loc = locate(psm, bp, bw, x, y);
    for (var k = 0u; k < samples(); k++) {
        store(loc, k, value);
    }
}

// count bits (1 to 32) from bit s of the little-endian pair (lo, hi).
fn bits_of(lo: u32, hi: u32, s: u32, count: u32) -> u32 {
    var v = lo >> s;
    if (s + count > 32u) {
        v |= hi << (32u - s);
    }
    if (count >= 32u) {
        return v;
    }
    return v & ((1u << count) - 1u);
}

fn bits_at(offset: u32, bit: u32, count: u32) -> u32 {
    let w = offset + (bit >> 5u);
    return bits_of(data[w], data[w + 1u], bit & 31u, count);
}

fn cache_bits_at(offset: u32, bit: u32, count: u32) -> u32 {
    let w = offset + (bit >> 5u);
    return bits_of(cache[w], cache[w + 1u], bit & 31u, count);
}

fn linear_index(gid: vec3<u32>) -> u32 {
    return gid.x + gid.y * 65536u;
}

// ---- transfer kernels ----

@compute @workgroup_size(64)
fn upload(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = linear_index(gid);
    if (i >= prm(2)) {
        return;
    }
    let records = prm(0);
    // The last record whose prefix is not above i.
    var lo = 0u;
    var hi = prm(1);
    while (hi - lo > 1u) {
        let mid = (lo + hi) / 2u;
        if (data[records + mid * 12u + 11u] <= i) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    let r = records + lo * 12u;
    let k = i - data[r + 11u];
    if (k >= data[r + 7u]) {
        return;
    }
    let rrw = max(data[r + 5u], 1u);
    let p = data[r + 6u] + k;
    let x = (data[r + 3u] + p % rrw) & 0x7FFu;
    let y = (data[r + 4u] + p / rrw) & 0x7FFu;
    let bpp = data[r + 10u] & 0xFFu;
    let bit = data[r + 9u] + k * bpp;
    var value: u32;
    if ((data[r + 10u] & 0x80000000u) != 0u) {
        value = cache_bits_at(data[r + 8u], bit, bpp);
    } else {
        value = bits_at(data[r + 8u], bit, bpp);
    }
    write_pixel(data[r + 2u], data[r + 0u], data[r + 1u], x, y, value);
}

@compute @workgroup_size(64)
fn copy_read(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = linear_index(gid);
    let width = max(prm(5), 1u);
    if (i >= prm(5) * prm(6) * samples()) {
        return;
    }
    let pixel = i / samples();
    let x = (prm(3) + pixel % width) & 0x7FFu;
    let y = (prm(4) + pixel / width) & 0x7FFu;
    scratch[i] = read_sample(prm(2), prm(0), prm(1), x, y, i % samples());
}

@compute @workgroup_size(64)
fn copy_write(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = linear_index(gid);
    let width = max(prm(5), 1u);
    let height = prm(6);
    if (i >= prm(5) * height * samples()) {
        return;
    }
    let k = i % samples();
    let x = (i / samples()) % width;
    let y = (i / samples()) / width;
    var sx = x;
    var sy = y;
    if ((prm(7) & 1u) != 0u) {
        sx = width - 1u - x;
    }
    if ((prm(7) & 2u) != 0u) {
        sy = height - 1u - y;
    }
    write_sample(prm(2), prm(0), prm(1), (prm(3) + x) & 0x7FFu, (prm(4) + y) & 0x7FFu, k,
                 scratch[(sy * width + sx) * samples() + k]);
}

@compute @workgroup_size(256)
fn load_clut(@builtin(local_invocation_index) k: u32) {
    let count = prm(1);
    for (var n = 0u; n < count; n++) {
        let r = prm(0) + n * 12u;
        let source = (data[r] & 2047u) * CLUT_ENTRIES;
        let destination = (data[r + 1u] & 2047u) * CLUT_ENTRIES;
        clut[destination + k] = clut[source + k];
        clut[destination + k + 256u] = clut[source + k + 256u];
        storageBarrier();
        let cbp = data[r + 2u];
        let cpsm = data[r + 3u];
        let csa = data[r + 5u];
        let eight = data[r + 6u] != 0u;
        var entries = 16u;
        if (eight) {
            entries = 256u;
        }
        if (k < entries) {
            if (data[r + 4u] != 0u) {
                clut[destination + ((csa * 16u + k) & 511u)] =
                    read_pixel(cpsm, cbp, data[r + 7u], data[r + 8u] * 16u + k, data[r + 9u]);
            } else {
                var x = k & 7u;
                var y = k >> 3u;
                var entry = ((csa & 15u) * 16u + k) & 255u;
                if (eight) {
                    let j = (k & 0xE7u) | ((k & 8u) << 1u) | ((k & 16u) >> 1u);
                    x = j & 15u;
                    y = j >> 4u;
                    entry = k;
                }
                clut[destination + entry] = read_pixel(cpsm, cbp, 1u, x, y);
            }
        }
        storageBarrier();
    }
}

fn rgb_of16(c: u32) -> u32 {
    return ((c & 0x1Fu) << 3u) | (((c >> 5u) & 0x1Fu) << 11u) | (((c >> 10u) & 0x1Fu) << 19u);
}

@compute @workgroup_size(8, 8)
fn display(@builtin(global_invocation_id) gid: vec3<u32>) {
    let width = prm(5) * SCALE;
    let height = prm(6) * SCALE;
    if (gid.x >= width || gid.y >= height) {
        return;
    }
    var sy = gid.y;
    if (prm(7) != 0u) {
        sy = gid.y / 2u;
    }
    let psm = prm(2);
    var c = read_sample(psm, prm(0), prm(1), prm(3) + gid.x / SCALE, prm(4) + sy / SCALE,
                        (sy % SCALE) * SCALE + gid.x % SCALE);
    if (psm == PSMCT16 || psm == PSMCT16S) {
        c = rgb_of16(c);
    }
    scratch[prm(8) + gid.y * width + gid.x] = c | 0xFF000000u;
}

@compute @workgroup_size(64)
fn snapshot(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = linear_index(gid);
    if (i >= prm(1)) {
        return;
    }
    let r = max(prm(3) * samples(), 1u);
    let at = (i / r) * prm(2) * samples() + i % r;
    scratch[at] = atomicLoad(&vram[prm(0) * samples() + at]);
}

@compute @workgroup_size(64)
fn resolve(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = prm(0) + linear_index(gid);
    if (i >= 1048576u) {
        return;
    }
    scratch[i] = atomicLoad(&vram[i * samples()]);
}

// ---- drawing state ----

struct Setup {
    flags: u32,
    fbp: u32,
    fbw: u32,
    fpsm: u32,
    fbmsk: u32,
    zbp: u32,
    zpsm: u32,
    modes: u32,
    aref: u32,
    fix: u32,
    scax0: u32,
    scax1: u32,
    scay0: u32,
    scay1: u32,
    tbp: u32,
    tbw: u32,
    tpsm: u32,
    tw: u32,
    th: u32,
    cpsm: u32,
    csa: u32,
    minu: u32,
    maxu: u32,
    minv: u32,
    maxv: u32,
    ta0: u32,
    ta1: u32,
    fogcol: u32,
    clut: u32,
    zmax: u32,
    dec: u32,
    tf: Fmt,
    ff: Fmt,
    zf: Fmt,
}

fn load_setup(o: u32) -> Setup {
    var s: Setup;
    s.flags = data[o];
    s.fbp = data[o + 1u];
    s.fbw = data[o + 2u];
    s.fpsm = data[o + 3u];
    s.fbmsk = data[o + 4u];
    s.zbp = data[o + 5u];
    s.zpsm = data[o + 6u];
    s.modes = data[o + 7u];
    s.aref = data[o + 8u];
    s.fix = data[o + 9u];
    s.scax0 = data[o + 10u] & 0xFFFFu;
    s.scax1 = data[o + 10u] >> 16u;
    s.scay0 = data[o + 11u] & 0xFFFFu;
    s.scay1 = data[o + 11u] >> 16u;
    s.tbp = data[o + 12u];
    s.tbw = data[o + 13u];
    s.tpsm = data[o + 14u];
    s.tw = min(data[o + 15u] & 0xFFu, 10u);
    s.th = min((data[o + 15u] >> 8u) & 0xFFu, 10u);
    s.cpsm = data[o + 16u];
    s.csa = data[o + 17u];
    s.minu = data[o + 18u] & 0xFFFFu;
    s.maxu = data[o + 18u] >> 16u;
    s.minv = data[o + 19u] & 0xFFFFu;
    s.maxv = data[o + 19u] >> 16u;
    s.ta0 = data[o + 20u] & 0xFFu;
    s.ta1 = (data[o + 20u] >> 8u) & 0xFFu;
    s.fogcol = data[o + 21u];
    s.clut = data[o + 22u] & 2047u;
    s.zmax = data[o + 23u];
    s.dec = data[o + 24u];
    s.tf = fmt_of(s.tpsm, s.tbp, s.tbw);
    s.ff = fmt_of(s.fpsm, s.fbp, s.fbw);
    s.zf = fmt_of(s.zpsm, s.zbp, s.fbw);
    return s;
}

fn expand16(s: Setup, c: u32) -> u32 {
    var alpha = s.ta0;
    if ((c & 0x8000u) != 0u) {
        alpha = s.ta1;
    } else if ((s.flags & F_AEM) != 0u && (c & 0x7FFFu) == 0u) {
        alpha = 0u;
    }
    return rgb_of16(c) | (alpha << 24u);
}

fn convert(s: Setup, raw: u32) -> u32 {
    let psm = s.tpsm;
    if (psm == PSMCT32 || psm == PSMZ32) {
        return raw;
    }
    if (psm == PSMCT24 || psm == PSMZ24) {
        let rgb = raw & 0xFFFFFFu;
        if ((s.flags & F_AEM) != 0u && rgb == 0u) {
            return 0u;
        }
        return rgb | (s.ta0 << 24u);
    }
    if (psm == PSMCT16 || psm == PSMCT16S || psm == PSMZ16 || psm == PSMZ16S) {
        return expand16(s, raw);
    }
    var e: u32;
    if (psm == PSMT8 || psm == PSMT8H) {
        e = clut[s.clut * CLUT_ENTRIES + (raw & 255u)];
    } else if (psm == PSMT4 || psm == PSMT4HL || psm == PSMT4HH) {
        e = clut[s.clut * CLUT_ENTRIES + (((s.csa & 15u) * 16u + (raw & 15u)) & 511u)];
    } else {
        return raw;
    }
    if (s.cpsm == PSMCT32 || s.cpsm == PSMCT24) {
        return e;
    }
    return expand16(s, e & 0xFFFFu);
}

@compute @workgroup_size(64)
fn decode(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = linear_index(gid);
    if (i >= prm(2)) {
        return;
    }
    let s = load_setup(prm(0));
    let x = i & ((1u << s.tw) - 1u);
    let y = i >> s.tw;
    decoded[prm(1) + i] = convert(s, load_at(addr(s.tf, x, y), 0u));
}

// ---- rasterizer ----

struct Attr {
    r: f32,
    g: f32,
    b: f32,
    a: f32,
    s: f32,
    t: f32,
    q: f32,
    f: f32,
    z: u32,
}

fn fw(i: u32) -> f32 {
    return bitcast<f32>(data[i]);
}

fn channel(c: u32, n: u32) -> f32 {
    return f32((c >> (n * 8u)) & 0xFFu);
}

fn z_at(z0: u32, d: f32) -> u32 {
    let s = floor(d);
    if (s >= 0.0) {
        let room = 0xFFFFFFFFu - z0;
        if (s >= f32(room)) {
            return 0xFFFFFFFFu;
        }
        return z0 + min(u32(s), room);
    }
    let down = -s;
    if (down >= f32(z0)) {
        return 0u;
    }
    return z0 - min(u32(down), z0);
}

fn wrap_coord(v: i32, size: i32, mode: u32, mn: i32, mx: i32) -> i32 {
    switch mode {
        case 0u: { return v & (size - 1); }
        case 1u: { return clamp(v, 0, size - 1); }
        case 2u: { return min(max(v, mn), mx); }
        default: { return (v & mn) | mx; }
    }
}

fn load_texel(loc: Loc, k: u32) -> u32 {
    let lo = prm(5);
    let hi = prm(6);
    let stride = max(prm(7), 1u);
    if (loc.word >= lo && loc.word < hi && (loc.word - lo) % stride < prm(8)) {
        return (scratch[(loc.word - lo) * samples() + k] >> loc.shift) & loc.mask;
    }
    return load_at(loc, k);
}

fn to_i(v: f32) -> i32 {
    // NaN and huge values stay inside what the wrap modes can tell apart.
    if (!(v == v)) {
        return 0;
    }
    return i32(clamp(v, -1073741824.0, 1073741824.0));
}

fn fetch(s: Setup, xi: i32, yi: i32, k: u32) -> u32 {
    let x = u32(wrap_coord(xi, 1 << s.tw, (s.modes >> 24u) & 3u, i32(s.minu), i32(s.maxu))) & 0x7FFu;
    let y = u32(wrap_coord(yi, 1 << s.th, (s.modes >> 26u) & 3u, i32(s.minv), i32(s.maxv))) & 0x7FFu;
    if (s.dec != 0xFFFFFFFFu) {
        return decoded[s.dec + (y << s.tw) + x];
    }
    return convert(s, load_texel(addr(s.tf, x, y), k));
}

fn blend4(c00: u32, c10: u32, c01: u32, c11: u32, fx: f32, fy: f32) -> u32 {
    var out = 0u;
    for (var n = 0u; n < 4u; n++) {
        let a = channel(c00, n);
        let b = channel(c10, n);
        let c = channel(c01, n);
        let d = channel(c11, n);
        let top = a + (b - a) * fx;
        let bottom = c + (d - c) * fx;
        let v = u32(clamp(top + (bottom - top) * fy + 0.5, 0.0, 255.0));
        out |= v << (n * 8u);
    }
    return out;
}

fn sample_texture(s: Setup, u: f32, v: f32, k: u32) -> u32 {
    if ((s.flags & F_BILINEAR) == 0u) {
        return fetch(s, to_i(floor(u)), to_i(floor(v)), k);
    }
    let u1 = u - 0.5;
    let v1 = v - 0.5;
    let x0 = to_i(floor(u1));
    let y0 = to_i(floor(v1));
    let fx = u1 - floor(u1);
    let fy = v1 - floor(v1);
    return blend4(fetch(s, x0, y0, k), fetch(s, x0 + 1, y0, k), fetch(s, x0, y0 + 1, k),
                  fetch(s, x0 + 1, y0 + 1, k), fx, fy);
}

fn read_frame(s: Setup, raw: u32) -> u32 {
    if (s.fpsm == PSMCT24) {
        return (raw & 0xFFFFFFu) | 0x80000000u;
    }
    if (s.fpsm == PSMCT16 || s.fpsm == PSMCT16S) {
        return rgb_of16(raw) | ((raw >> 15u) << 31u);
    }
    return raw;
}

fn pack16(c: u32) -> u32 {
    return ((c >> 3u) & 0x1Fu) | (((c >> 11u) & 0x1Fu) << 5u) | (((c >> 19u) & 0x1Fu) << 10u) | ((c >> 31u) << 15u);
}

fn write_frame(s: Setup, loc: Loc, k: u32, c: u32, m: u32) {
    if (s.fpsm == PSMCT16 || s.fpsm == PSMCT16S) {
        let pm = pack16(m);
        let old = load_at(loc, k);
        store(loc, k, (pack16(c) & ~pm) | (old & pm));
        return;
    }
    if (s.fpsm == PSMCT24) {
        let i = loc.word * samples() + k;
        let m2 = m | 0xFF000000u;
        let old = atomicLoad(&vram[i]);
        atomicStore(&vram[i], (c & ~m2) | (old & m2));
        return;
    }
    var v = c;
    if (m != 0u) {
        v = (c & ~m) | (load_at(loc, k) & m);
    }
    store(loc, k, v);
}

fn alpha_passes(method: u32, a: u32, aref: u32) -> bool {
    switch method {
        case 0u: { return false; }
        case 1u: { return true; }
        case 2u: { return a < aref; }
        case 3u: { return a <= aref; }
        case 4u: { return a == aref; }
        case 5u: { return a >= aref; }
        case 6u: { return a > aref; }
        default: { return a != aref; }
    }
}

fn blend_input(sel: u32, cs: i32, cd: i32) -> i32 {
    if (sel == 0u) {
        return cs;
    }
    if (sel == 1u) {
        return cd;
    }
    return 0;
}

fn plot(s: Setup, x: u32, y: u32, k: u32, at: Attr) {
    if (x < s.scax0 || x > s.scax1 || y < s.scay0 || y > s.scay1) {
        return;
    }
    let scan = (s.modes >> 28u) & 3u;
    if ((scan == 2u && (y & 1u) == 0u) || (scan == 3u && (y & 1u) == 1u)) {
        return;
    }
    let z = min(at.z, s.zmax);
    let floc = addr(s.ff, x, y);
    var dst = 0u;
    var have_dst = false;
    if ((s.flags & F_DATE) != 0u) {
        dst = read_frame(s, load_at(floc, k));
        have_dst = true;
        if ((dst >> 31u) != u32((s.flags & F_DATM) != 0u)) {
            return;
        }
    }
    let zloc = addr(s.zf, x, y);
    if ((s.flags & F_ZTE) != 0u) {
        let method = (s.modes >> 8u) & 3u;
        let stored = load_at(zloc, k) & s.zmax;
        if (method == 0u || (method == 2u && z < stored) || (method == 3u && z <= stored)) {
            return;
        }
    }
    var c = vec4<i32>(to_i(at.r), to_i(at.g), to_i(at.b), to_i(at.a));
    if ((s.flags & F_TME) != 0u) {
        var u: f32;
        var v: f32;
        if ((s.flags & F_FST) != 0u) {
            u = at.s / 16.0;
            v = at.t / 16.0;
        } else {
            var q = at.q;
            if (q == 0.0) {
                q = 1.0;
            }
            u = at.s / q * f32(1u << s.tw);
            v = at.t / q * f32(1u << s.th);
        }
        let texel = sample_texture(s, u, v, k);
        let tc = vec4<i32>(i32(texel & 0xFFu), i32((texel >> 8u) & 0xFFu), i32((texel >> 16u) & 0xFFu),
                           i32(texel >> 24u));
        let tfx = (s.modes >> 20u) & 3u;
        let tcc = (s.flags & F_TCC) != 0u;
        if (tfx == 0u) {
            let m = clamp((tc * c) >> vec4<u32>(7u), vec4<i32>(0), vec4<i32>(255));
            c = vec4<i32>(m.xyz, select(c.w, m.w, tcc));
        } else if (tfx == 1u) {
            c = vec4<i32>(tc.xyz, select(c.w, tc.w, tcc));
        } else {
            let h = clamp(((tc.xyz * c.xyz) >> vec3<u32>(7u)) + vec3<i32>(c.w), vec3<i32>(0), vec3<i32>(255));
            var a = c.w;
            if (tcc) {
                if (tfx == 2u) {
                    a = clamp(tc.w + c.w, 0, 255);
                } else {
                    a = tc.w;
                }
            }
            c = vec4<i32>(h, a);
        }
    }
    if ((s.flags & F_FGE) != 0u) {
        let f = to_i(at.f);
        let fog = vec3<i32>(i32(s.fogcol & 0xFFu), i32((s.fogcol >> 8u) & 0xFFu), i32((s.fogcol >> 16u) & 0xFFu));
        c = vec4<i32>((f * c.xyz + (255 - f) * fog) >> vec3<u32>(8u), c.w);
    }
    var write_rgb = true;
    var write_z = true;
    var protect_alpha = false;
    if ((s.flags & F_ATE) != 0u && !alpha_passes(s.modes & 7u, u32(c.w), s.aref)) {
        switch (s.modes >> 4u) & 3u {
            case 0u: { return; }
            case 1u: { write_z = false; }
            case 2u: { write_rgb = false; }
            default: { write_z = false; protect_alpha = true; }
        }
    }
    if (write_rgb) {
        let clamp_on = (s.flags & F_COLCLAMP) != 0u;
        var rgb = c.xyz;
        if ((s.flags & F_ABE) != 0u && ((s.flags & F_PABE) == 0u || (c.w & 0x80) != 0)) {
            if (!have_dst) {
                dst = read_frame(s, load_at(floc, k));
            }
            let cd = vec3<i32>(i32(dst & 0xFFu), i32((dst >> 8u) & 0xFFu), i32((dst >> 16u) & 0xFFu));
            let ad = i32(dst >> 24u);
            let csel = (s.modes >> 16u) & 3u;
            var kc = i32(s.fix);
            if (csel == 0u) {
                kc = c.w;
            } else if (csel == 1u) {
                kc = ad;
            }
            let asel = (s.modes >> 12u) & 3u;
            let bsel = (s.modes >> 14u) & 3u;
            let dsel = (s.modes >> 18u) & 3u;
            for (var n = 0; n < 3; n++) {
                let va = blend_input(asel, c[n], cd[n]);
                let vb = blend_input(bsel, c[n], cd[n]);
                let vd = blend_input(dsel, c[n], cd[n]);
                rgb[n] = (((va - vb) * kc) >> 7u) + vd;
            }
        }
        if (clamp_on) {
            rgb = clamp(rgb, vec3<i32>(0), vec3<i32>(255));
        } else {
            rgb = rgb & vec3<i32>(0xFF);
        }
        var alpha = u32(c.w) & 0xFFu;
        if ((s.flags & F_FBA) != 0u) {
            alpha |= 0x80u;
        }
        var mask = s.fbmsk;
        if (protect_alpha) {
            mask |= 0xFF000000u;
        }
        let out = u32(rgb.x) | (u32(rgb.y) << 8u) | (u32(rgb.z) << 16u) | (alpha << 24u);
        write_frame(s, floc, k, out, mask);
    }
    if (write_z && (s.flags & F_ZMSK) == 0u && (s.flags & F_ZTE) != 0u) {
        store(zloc, k, z);
    }
}

fn stq(p: u32, v: u32) -> vec3<f32> {
    return vec3<f32>(fw(p + 15u + v * 3u), fw(p + 16u + v * 3u), fw(p + 17u + v * 3u));
}

fn fog_of(p: u32, v: u32) -> f32 {
    return f32((data[p + 11u] >> (v * 8u)) & 0xFFu);
}

fn colour_attr(at: ptr<function, Attr>, c: u32) {
    (*at).r = channel(c, 0u);
    (*at).g = channel(c, 1u);
    (*at).b = channel(c, 2u);
    (*at).a = channel(c, 3u);
}

fn edge_in(w: f32, bit: u32, bits: u32) -> bool {
    return w > 0.0 || (w == 0.0 && (bits & bit) != 0u);
}

fn shade_at(s: Setup, p: u32, x: u32, y: u32, k: u32, px: f32, py: f32) {
    var at: Attr;
    switch data[p + 1u] {
        case 0u: {
            let x0 = fw(p + 4u);
            let y0 = fw(p + 5u);
            let x1 = fw(p + 6u);
            let y1 = fw(p + 7u);
            let x2 = fw(p + 8u);
            let y2 = fw(p + 9u);
            let area = fw(p + 10u);
            let w0 = ((x1 - px) * (y2 - py) - (x2 - px) * (y1 - py)) / area;
            let w1 = ((x2 - px) * (y0 - py) - (x0 - px) * (y2 - py)) / area;
            let c2 = ((x0 - px) * (y1 - py) - (x1 - px) * (y0 - py)) / area;
            let bits = data[p + 27u];
            if (!edge_in(w0, 1u, bits) || !edge_in(w1, 2u, bits) || !edge_in(c2, 4u, bits)) {
                return;
            }
            let w2 = 1.0 - w0 - w1;
            let ca = data[p + 12u];
            let cb = data[p + 13u];
            let cc = data[p + 14u];
            if ((s.flags & F_IIP) != 0u) {
                at.r = channel(ca, 0u) * w0 + channel(cb, 0u) * w1 + channel(cc, 0u) * w2;
                at.g = channel(ca, 1u) * w0 + channel(cb, 1u) * w1 + channel(cc, 1u) * w2;
                at.b = channel(ca, 2u) * w0 + channel(cb, 2u) * w1 + channel(cc, 2u) * w2;
                at.a = channel(ca, 3u) * w0 + channel(cb, 3u) * w1 + channel(cc, 3u) * w2;
            } else {
                // The weights of three equal colours need not sum to exactly one: 255 could come out
                // as 254.99 and truncate.
                colour_attr(&at, cc);
            }
            let t = stq(p, 0u) * w0 + stq(p, 1u) * w1 + stq(p, 2u) * w2;
            at.s = t.x;
            at.t = t.y;
            at.q = t.z;
            at.f = fog_of(p, 0u) * w0 + fog_of(p, 1u) * w1 + fog_of(p, 2u) * w2;
            at.z = z_at(data[p + 24u], fw(p + 25u) * w1 + fw(p + 26u) * w2);
        }
        case 1u: {
            let x0 = fw(p + 4u);
            let y0 = fw(p + 5u);
            let dx = fw(p + 6u);
            let dy = fw(p + 7u);
            let fx = f32(x);
            let fy = f32(y);
            if (fx < min(x0, x0 + dx) || fx >= max(x0, x0 + dx) || fy < min(y0, y0 + dy) || fy >= max(y0, y0 + dy)) {
                return;
            }
            let a = stq(p, 0u);
            let b = stq(p, 1u);
            var du = b.x - a.x;
            var dv = b.y - a.y;
            if ((s.flags & F_FST) != 0u) {
                du /= 16.0;
                dv /= 16.0;
            } else {
                var q = b.z;
                if (q == 0.0) {
                    q = 1.0;
                }
                du = du / q * f32(1u << s.tw);
                dv = dv / q * f32(1u << s.th);
            }
            let tpsm = s.tpsm;
            let point = (s.flags & F_TME) != 0u &&
                        ((s.flags & F_BILINEAR) == 0u || tpsm == PSMCT32 || tpsm == PSMCT24 || tpsm == PSMCT16 ||
                         tpsm == PSMCT16S || tpsm >= 0x30u);
            var ux = px;
            var uy = py;
            if (point && abs(du) >= abs(dx) * 0.999) {
                ux = fx;
            }
            if (point && abs(dv) >= abs(dy) * 0.999) {
                uy = fy;
            }
            var tx = 0.0;
            var ty = 0.0;
            if (dx != 0.0) {
                tx = (ux - x0) / dx;
            }
            if (dy != 0.0) {
                ty = (uy - y0) / dy;
            }
            colour_attr(&at, data[p + 13u]);
            at.s = a.x + (b.x - a.x) * tx;
            at.t = a.y + (b.y - a.y) * ty;
            at.q = b.z;
            at.f = fog_of(p, 1u);
            at.z = data[p + 24u];
        }
        case 2u: {
            let x0 = fw(p + 4u);
            let y0 = fw(p + 5u);
            let x1 = fw(p + 6u);
            let y1 = fw(p + 7u);
            let steps = data[p + 8u];
            let count = max(steps, 1u);
            let lx = x1 - x0;
            let ly = y1 - y0;
            var guess = 0.0;
            if (abs(lx) >= abs(ly)) {
                if (lx != 0.0) {
                    guess = round((px - x0) / lx * f32(steps));
                }
            } else {
                guess = round((py - y0) / ly * f32(steps));
            }
            let g = to_i(guess);
            var hit = false;
            var t = 0.0;
            for (var d = -1; d <= 1; d++) {
                let kk = g + d;
                if (kk < 0 || u32(kk) >= count) {
                    continue;
                }
                var tt = 0.0;
                if (steps != 0u) {
                    tt = f32(kk) / f32(steps);
                }
                if (to_i(round(x0 + lx * tt)) == i32(x) && to_i(round(y0 + ly * tt)) == i32(y)) {
                    hit = true;
                    t = tt;
                    break;
                }
            }
            if (!hit) {
                return;
            }
            let ca = data[p + 12u];
            let cb = data[p + 13u];
            at.r = mix(channel(ca, 0u), channel(cb, 0u), t);
            at.g = mix(channel(ca, 1u), channel(cb, 1u), t);
            at.b = mix(channel(ca, 2u), channel(cb, 2u), t);
            at.a = mix(channel(ca, 3u), channel(cb, 3u), t);
            let st = mix(stq(p, 0u), stq(p, 1u), vec3<f32>(t));
            at.s = st.x;
            at.t = st.y;
            at.q = st.z;
            at.f = mix(fog_of(p, 0u), fog_of(p, 1u), t);
            at.z = z_at(data[p + 24u], fw(p + 25u) * t);
        }
        default: {
            if (x != data[p + 4u] || y != data[p + 5u]) {
                return;
            }
            colour_attr(&at, data[p + 12u]);
            let a = stq(p, 0u);
            at.s = a.x;
            at.t = a.y;
            at.q = a.z;
            at.f = fog_of(p, 0u);
            at.z = data[p + 24u];
        }
    }
    plot(s, x, y, k, at);
}

@compute @workgroup_size(16, 16)
fn raster(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_id) lid: vec3<u32>) {
    let tile = wid.x + wid.y * 1024u;
    if (tile >= prm(3)) {
        return;
    }
    let pairs = prm(0) + tile * 2u;
    let origin = data[pairs];
    let first = data[pairs + 1u];
    let end = data[pairs + 3u];
    let sx = (origin & 0xFFFFu) * 16u + lid.x;
    let sy = (origin >> 16u) * 16u + lid.y;
    let x = sx / SCALE;
    let y = sy / SCALE;
    let k = (sy % SCALE) * SCALE + sx % SCALE;
    let px = f32(x) + f32(sx % SCALE) / f32(SCALE);
    let py = f32(y) + f32(sy % SCALE) / f32(SCALE);
    var setup_index = 0xFFFFFFFFu;
    var s: Setup;
    for (var j = first; j < end; j++) {
        let entry = (data[prm(4) + j / 2u] >> ((j & 1u) * 16u)) & 0xFFFFu;
        let p = prm(1) + entry * PRIM_WORDS;
        if (data[p] != setup_index) {
            setup_index = data[p];
            s = load_setup(prm(2) + setup_index * SETUP_WORDS);
        }
        let lo = data[p + 2u];
        let hi = data[p + 3u];
        if (x < (lo & 0xFFFFu) || y < (lo >> 16u) || x > (hi & 0xFFFFu) || y > (hi >> 16u)) {
            continue;
        }
        shade_at(s, p, x, y, k, px, py);
    }
}
