# guest-base: 0x00300000
# The bundled demo: sums 1..100 through a called helper into 0x00180000, then goes idle at 0x1010.
# Its translation is the hand-written unit in src/translated/, so the code below must not move.
# Temporaries are numbered: the o32 and n32 ABIs name registers 8-15 differently.
        .section .text.start, "ax"
        .set noreorder
        .globl _start
_start:                                 # 0x00300000
        lui     $sp, 0x0020
        addiu   $s0, $zero, 0
        addiu   $s1, $zero, 1
        addiu   $s2, $zero, 101
loop:                                   # 0x00300010
        jal     add_s1
        nop
        addiu   $s1, $s1, 1             # 0x00300018, the return address
        bne     $s1, $s2, loop
        nop
        lui     $11, 0x0018
        sw      $s0, 0($11)
        addiu   $12, $zero, 0x1010
        jr      $12
        nop
add_s1:                                 # 0x00300038
        jr      $ra
        addu    $s0, $s0, $s1
