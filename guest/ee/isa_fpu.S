# The FPU under the console's float rules: each result word stored from 0x00180000 up. Checked
# against expected values, not against qemu: the R5900 FPU is not IEEE.
        .set noreorder

        .macro OUTF freg
        swc1    \freg, 0($4)
        addiu   $4, $4, 4
        .endm
        .macro LOADF freg, value
        li      $8, \value
        mtc1    $8, \freg
        .endm
        # fd = fs op ft
        .macro OP3 op, a, b
        LOADF   $f1, \a
        LOADF   $f2, \b
        \op     $f3, $f1, $f2
        OUTF    $f3
        .endm
        .macro OP2 op, a
        LOADF   $f1, \a
        \op     $f3, $f1
        OUTF    $f3
        .endm
        # The R5900 takes SQRT.S's operand from the ft field; binutils would put it in fs.
        .macro SQRT a
        LOADF   $f1, \a
        .word   0x46000004 | (1 << 16) | (3 << 6)   # sqrt.s $f3, $f1
        OUTF    $f3
        .endm
        .macro FCR
        cfc1    $9, $31
        sw      $9, 0($4)
        addiu   $4, $4, 4
        .endm
        # Bit 0 from the slot, bit 1 from the fall-through path, bit 2 at the target.
        .macro CMP cmp, branch, a, b
        LOADF   $f1, \a
        LOADF   $f2, \b
        li      $9, 0
        \cmp    $f1, $f2
        \branch 1f
        ori     $9, $9, 1
        ori     $9, $9, 2
1:      ori     $9, $9, 4
        sw      $9, 0($4)
        addiu   $4, $4, 4
        .endm

        .section .text.start, "ax"
        .globl _start
_start:
        lui     $4, 0x0018
        ctc1    $0, $31

        OP3     add.s, 0x3F800000, 0x3F800000
        OP3     add.s, 0x3F800000, 0x33800000
        OP3     add.s, 0x7F7FFFFF, 0x7F7FFFFF
        OP3     add.s, 0x7F800000, 0x7F800000
        OP3     add.s, 0x80000000, 0x80000000
        OP3     add.s, 0x3F800000, 0x00000001
        OP3     sub.s, 0x3F800000, 0x3F800000
        OP3     sub.s, 0x80000000, 0x80000000
        OP3     sub.s, 0x3F800000, 0x33C00000
        OP3     mul.s, 0x3FC00000, 0x3FC00000
        OP3     mul.s, 0x00800000, 0x3F000000
        OP3     mul.s, 0xBF800000, 0x00000001
        OP3     div.s, 0x3F800000, 0x40400000
        FCR
        OP3     div.s, 0x3F800000, 0x7FFFFFFF
        OP3     div.s, 0x3F800000, 0x00000000
        FCR
        ctc1    $0, $31
        OP3     div.s, 0xBF800000, 0x00000000
        OP3     div.s, 0xBF800000, 0x80000000
        SQRT    0xC0800000
        SQRT    0x40000000
        SQRT    0x00000001
        SQRT    0x7FFFFFFF
        ctc1    $0, $31
        OP3     rsqrt.s, 0x3F800000, 0x40800000
        FCR
        OP3     rsqrt.s, 0xBF800000, 0x00000000
        FCR
        # trunc.w.s is how binutils spells the R5900 CVT.W.S, which always truncates.
        OP2     trunc.w.s, 0x4F000000
        OP2     trunc.w.s, 0xCF000000
        OP2     trunc.w.s, 0xBFC00000
        OP2     trunc.w.s, 0x3F7FFFFF
        OP2     trunc.w.s, 0x7F800000
        OP2     cvt.s.w, 0x7FFFFFFF
        OP2     cvt.s.w, 0x80000000
        OP2     cvt.s.w, 0x01000001
        OP2     abs.s, 0xFFFFFFFF
        OP2     neg.s, 0x00000001
        OP2     mov.s, 0x80000001
        OP3     max.s, 0x80000000, 0x00000001
        OP3     min.s, 0xBF800000, 0x3F800000

        # The accumulator: two steps, each truncated.
        LOADF   $f1, 0x3F800000
        LOADF   $f4, 0x3FC00000
        adda.s  $f1, $f1
        madd.s  $f3, $f4, $f4
        OUTF    $f3
        msub.s  $f3, $f4, $f4
        OUTF    $f3
        mula.s  $f4, $f4
        madd.s  $f3, $f1, $f1
        OUTF    $f3
        msuba.s $f1, $f1
        madda.s $f4, $f1
        # ACC is seen through one more madd with a zero product.
        mtc1    $0, $f2
        madd.s  $f3, $f2, $f2
        OUTF    $f3

        CMP     c.eq.s, bc1t, 0x00000001, 0x80000000
        CMP     c.eq.s, bc1t, 0x3F800000, 0x3F800001
        CMP     c.lt.s, bc1t, 0xBF800000, 0x00000000
        CMP     c.le.s, bc1f, 0x7FFFFFFF, 0x7F800000
        CMP     c.lt.s, bc1tl, 0x80000000, 0x00000000
        CMP     c.le.s, bc1fl, 0x80000000, 0x00000001
        CMP     c.f.s, bc1fl, 0x3F800000, 0x3F800000

        li      $8, 0x1010      # the idle address
        jr      $8
        nop
