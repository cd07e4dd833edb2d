/* Compiled as C89 and later C, and as C++98 and later C++: the header must be usable from any of them, with
 * every type by its bare name. Its layout checks test every offset and size for this target. At run time, the text object round trip. */
#include "roomlink/host_abi.h"

#include <stdio.h>

static int32_t readByte(void *context, uint8_t *byte) {
    (void)context;
    *byte = 0;
    return 1;
}

int main(void) {
    HostCallbacks callbacks;
    HostEvent event;
    GuestRecord guest;
    TextMessageRecord message;
    BillItem item;
    HostText text = rlTextCreate("Ana", 3);
    HostText copy = rlTextShare(text);
    memset(&callbacks, 0, sizeof callbacks);
    memset(&event, 0, sizeof event);
    memset(&guest, 0, sizeof guest);
    memset(&message, 0, sizeof message);
    memset(&item, 0, sizeof item);
    callbacks.hostReadByte = readByte;
    if (strcmp(rlTextChars(copy), "Ana") != 0 || rlTextLength(copy) != 3) return 1;
    rlTextRelease(&copy);
    rlTextRelease(&text);
    printf("HostCallbacks %u, HostEvent %u, GuestRecord %u, TextMessageRecord %u, BillItem %u\n",
           (unsigned)sizeof callbacks, (unsigned)sizeof event, (unsigned)sizeof guest, (unsigned)sizeof message,
           (unsigned)sizeof item);
    return 0;
}
