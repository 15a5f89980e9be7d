/* The block runner: its own code from 0x00100000, then room for the block (0x00180000), the data
   area (0x001C0000) and the register area (0x001D0000), all in one writable, executable segment. */
ENTRY(__start)
PHDRS { all PT_LOAD FLAGS(7); }
SECTIONS {
  . = 0x00100000;
  .text : { *(.text*) } :all
  .data : { *(.data*) *(.bss*) } :all
  . = 0x001D1000;
  .end_of_areas : { BYTE(0) } :all
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.note*) *(.comment) *(.pdr) *(.gnu.attributes) }
}
