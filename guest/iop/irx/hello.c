/* Prints its arguments through Kprintf and stays resident. */
#include "irx.h"

IRX_NAME("hello");
IRX_IMPORTS_BEGIN("sysmem");
IRX_STUB(Kprintf, 14);
IRX_IMPORTS_END();

int _start(int argc, char** argv) {
    Kprintf("hello from %s, argc %d\n", argv[0], argc);
    for (int i = 1; i < argc; ++i) Kprintf("arg %d: %s\n", i, argv[i]);
    return 0;
}
