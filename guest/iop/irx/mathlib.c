/* A library module: registers an export table whose entries 4 and 5 other modules import. */
#include "irx.h"

/* _start hands a static table to loadcore, and importers then reach the functions by their index
   in it. */
IRX_NAME("mathlib");
IRX_IMPORTS_BEGIN("loadcore");
IRX_STUB(RegisterLibraryEntries, 6);
IRX_IMPORTS_END();

static int calls;

/* The added call count makes results depend on history: scale(10) gives 30 as the first call, 31
   as the second. */
static int scale(int value) { return value * 3 + calls++; }
static const char* name_of(int n) {
    static const char* const names[] = {"zero", "one", "two"};
    return n >= 0 && n < 3 ? names[n] : "many";
}

struct exports {
    unsigned magic, link, version;
    char name[8];
    const void* entries[6];
};

static struct exports table = {0x41C00000, 0, 0x101, {'m', 'a', 't', 'h', 'l', 'i', 'b', 0},
                               {0, 0, 0, 0, (const void*)scale, (const void*)name_of}};

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    RegisterLibraryEntries(&table);
    return 0;
}
