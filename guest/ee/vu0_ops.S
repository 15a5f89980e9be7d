# VU0 in macro mode: vector arithmetic with masks and broadcasts, the MAC, status and clip flags, Q,
# the integer and memory instructions and the transfers. Each result quadword stored from 0x00180000
# up, checked against tables of the console's rules (tests/e2e/vu0_mmi_test.cpp).
        .set noreorder

        .macro OUTV vf
        sqc2    \vf, 0($4)
        addiu   $4, $4, 16
        .endm
        # MAC, status, clip and Q as one quadword.
        .macro FLAGS
        cfc2    $10, $vi17
        sw      $10, 0($4)
        cfc2    $10, $vi16
        sw      $10, 4($4)
        cfc2    $10, $vi18
        sw      $10, 8($4)
        cfc2    $10, $vi22
        sw      $10, 12($4)
        addiu   $4, $4, 16
        .endm
        # Four control or integer registers as one quadword.
        .macro REGS a, b, c, d
        cfc2    $10, \a
        sw      $10, 0($4)
        cfc2    $10, \b
        sw      $10, 4($4)
        cfc2    $10, \c
        sw      $10, 8($4)
        cfc2    $10, \d
        sw      $10, 12($4)
        addiu   $4, $4, 16
        .endm

        .section .text.start, "ax"
        .globl _start
_start:
        lui     $4, 0x0018
        la      $2, vectors
        lqc2    $vf1, 0($2)             # (1, 2, 3, 4)
        lqc2    $vf2, 16($2)            # (1, 1, 1, 1)
        lqc2    $vf3, 32($2)            # (max, max, -1, -0)
        lqc2    $vf4, 48($2)            # (1.5, -2.75, 65536, 0.75)
        lqc2    $vf5, 64($2)            # integers (4096, 0x7FFFFFFF, 1, -16)
        lqc2    $vf6, 80($2)            # (3, -3, 1, -2)
        lqc2    $vf7, 96($2)            # denormals and -0
        ctc2    $0, $vi16

        # Masks and flags.
        vadd.x      $vf9, $vf1, $vf2
        OUTV          $vf9
        FLAGS
        vsub.xyzw   $vf10, $vf1, $vf1
        OUTV          $vf10
        FLAGS
        vadd.y      $vf11, $vf3, $vf3
        OUTV          $vf11
        FLAGS
        vmul.w      $vf12, $vf3, $vf2
        OUTV          $vf12
        FLAGS
        vaddw.xyzw  $vf0, $vf1, $vf6w   # fd 0: flags only
        OUTV          $vf0
        FLAGS

        # I and Q as scalars; DIV, SQRT and RSQRT.
        li          $10, 0x40000000
        ctc2        $10, $vi21
        vmuli.xyzw  $vf13, $vf1, $I
        OUTV          $vf13
        vdiv        $Q, $vf1x, $vf1w
        vwaitq
        vaddq.xyzw  $vf14, $vf2, $Q
        OUTV          $vf14
        FLAGS
        vdiv        $Q, $vf1x, $vf10x
        FLAGS
        vsqrt       $Q, $vf1w
        FLAGS
        vrsqrt      $Q, $vf1x, $vf1w
        FLAGS

        # The accumulator and the cross-product forms.
        vmula.xyzw  $ACC, $vf1, $vf2
        vmaddw.xyzw $vf15, $vf2, $vf1w
        OUTV          $vf15
        vopmula.xyz $ACC, $vf1, $vf6
        vopmsub.xyz $vf16, $vf6, $vf1
        OUTV          $vf16
        FLAGS

        # Maximum and minimum by the ordering key.
        vmax.xyzw   $vf17, $vf7, $vf10
        OUTV          $vf17
        vminix.xyzw $vf18, $vf1, $vf7x
        OUTV          $vf18

        # Fixed-point conversions.
        vftoi0.xyzw $vf19, $vf4
        OUTV          $vf19
        vftoi4.xyzw $vf20, $vf4
        OUTV          $vf20
        vftoi15.z   $vf21, $vf4
        OUTV          $vf21
        vitof12.xyzw $vf22, $vf5
        OUTV          $vf22
        vitof0.xyzw $vf23, $vf5
        OUTV          $vf23

        # Clip keeps the judgements of the last CLIPs.
        ctc2        $0, $vi18
        vclipw.xyz  $vf6, $vf6w
        FLAGS
        vclipw.xyz  $vf1, $vf1w
        FLAGS

        # Integer registers.
        li          $10, 5
        ctc2        $10, $vi1
        li          $10, -1
        ctc2        $10, $vi2
        viadd       $vi3, $vi1, $vi2
        visub       $vi4, $vi1, $vi2
        viand       $vi5, $vi1, $vi2
        vior        $vi6, $vi1, $vi2
        REGS        $vi3, $vi4, $vi5, $vi6
        viaddi      $vi7, $vi1, -3
        viadd       $vi0, $vi1, $vi1
        vmtir       $vi8, $vf5y
        REGS        $vi7, $vi0, $vi8, $vi2
        vmfir.xz    $vf24, $vi2
        OUTV          $vf24

        # VU0 data memory, also seen from the EE at 0x11004000.
        li          $10, 0x1FF
        ctc2        $10, $vi9
        vsqi.xyzw   $vf1, ($vi9++)
        vlqd.xyw    $vf25, (--$vi9)
        OUTV          $vf25
        viswr.y     $vi1, ($vi10)
        vilwr.y     $vi11, ($vi10)
        REGS        $vi9, $vi10, $vi11, $vi0
        lui         $11, 0x1100
        lq          $12, 0x4FF0($11)
        sq          $12, 0($4)
        addiu       $4, $4, 16

        # R: seed, read, step, mix.
        vrinit      $R, $vf4x
        vrget.xyzw  $vf26, $R
        OUTV          $vf26
        vrnext.x    $vf27, $R
        OUTV          $vf27
        vrxor       $R, $vf1y
        REGS        $vi20, $vi29, $vi0, $vi0

        # Transfers between general and vector registers; the control registers' write masks.
        lq          $8, 112($2)
        qmtc2       $8, $vf28
        qmtc2.i     $8, $vf0
        qmfc2.i     $9, $vf28
        sq          $9, 0($4)
        addiu       $4, $4, 16
        OUTV          $vf0
        li          $10, -1
        ctc2        $10, $vi16
        ctc2        $10, $vi20
        ctc2        $10, $vi18
        ctc2        $10, $vi27
        REGS        $vi16, $vi20, $vi18, $vi27

        # VU0 is never busy: BC2F is taken. VCALLMS goes to the VU0 program runner.
        li          $10, 1
        bc2f        1f
        nop
        li          $10, 2
1:      sw          $10, 0($4)
        sw          $0, 4($4)
        sw          $0, 8($4)
        sw          $0, 12($4)
        addiu       $4, $4, 16
        vcallms     0x800

        li      $8, 0x1010              # the idle address
        jr      $8
        nop

        .section .rodata
        .align  4
vectors:
        .word   0x3F800000, 0x40000000, 0x40400000, 0x40800000
        .word   0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000
        .word   0x7F7FFFFF, 0x7F7FFFFF, 0xBF800000, 0x80000000
        .word   0x3FC00000, 0xC0300000, 0x47800000, 0x3F400000
        .word   0x00001000, 0x7FFFFFFF, 0x00000001, 0xFFFFFFF0
        .word   0x40400000, 0xC0400000, 0x3F800000, 0xC0000000
        .word   0x00000001, 0x80000000, 0x00000005, 0x00000000
        .word   0x11111111, 0x22222222, 0x33333333, 0x44444444
