# guest-base: 0x00400000
# Interpreter benchmark: VU0 macro operations, 2 million iterations of 8 of them and a 3-instruction
# loop step.
        .section .text.start, "ax"
        .set noreorder
        .globl _start
_start:
        lui     $8, 0x001E
        ori     $8, $8, 0x8480
        lui     $9, 0x3F80              # 1.0
        qmtc2   $9, $vf1
        lui     $9, 0x3F00              # 0.5
        qmtc2   $9, $vf2
        ctc2    $9, $vi21
loop:
        vmul.xyzw   $vf3, $vf1, $vf2
        vmaddx.xyzw $vf4, $vf3, $vf1x
        vadd.xyzw   $vf5, $vf4, $vf2
        vopmula.xyz $ACC, $vf1, $vf2
        vopmsub.xyz $vf6, $vf2, $vf1
        vftoi4.xyzw $vf7, $vf5
        vitof4.xyzw $vf8, $vf7
        vmaxi.xyzw  $vf9, $vf8, $I
        addiu   $8, $8, -1
        bne     $8, $zero, loop
        nop
        jr      $ra
        nop
