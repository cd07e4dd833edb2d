/* A host that links roomlink.lib instead of calling LoadLibrary: Run resolves through the import library by
 * its bare name, and a null table makes it return 0 at once. */
#include <stdio.h>

#include "roomlink/host_abi.h"

int main(void) {
    RoomlinkRunFn run = Run;
    if (run(NULL) != 0) {
        puts("Run(NULL) did not return 0");
        return 1;
    }
    return 0;
}
