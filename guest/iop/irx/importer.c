/* Imports mathlib (a guest library) and stdio (native); its global counter is reached through one HI16
   shared by two LO16 entries, its helper through a jal. */
#include "irx.h"

IRX_NAME("importer");
IRX_IMPORTS_BEGIN("mathlib");
IRX_STUB(scale, 4);
IRX_STUB(name_of, 5);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("stdio");
IRX_STUB(printf, 4);
IRX_IMPORTS_END();

int scale(int value);
const char* name_of(int n);

int counter = 40;

__attribute__((noinline)) static void bump(void) { counter = counter + 2; }

int _start(int argc, char** argv) {
    (void)argv;
    bump();
    printf("scale %d %d name %s counter %d\n", scale(argc), scale(10), name_of(2), counter);
    return 1;
}
