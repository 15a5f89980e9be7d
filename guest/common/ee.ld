/* EE guest programs: one loadable segment from 0x00100000 (or GUEST_BASE), entry _start. */
ENTRY(_start)
PHDRS { text PT_LOAD FLAGS(7); }
SECTIONS {
  . = DEFINED(GUEST_BASE) ? GUEST_BASE : 0x00100000;
  .text : { *(.text.start) *(.text*) } :text
  .rodata : { *(.rodata*) } :text
  .data : { *(.data*) *(.sdata*) } :text
  .bss : { __bss_start = .; *(.bss*) *(.sbss*) *(COMMON) __bss_end = .; } :text
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.note*) *(.comment) *(.pdr) *(.gnu.attributes)
                *(.interp) *(.dynamic) *(.hash) *(.dynsym) *(.dynstr) *(.eh_frame*) }
}
