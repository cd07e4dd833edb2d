// The library's only export, and on Windows its load and unload hook. Loading keeps no state beyond the
// zero-initialised driver-wide values.
#include "driver/main_loop.h"
#include "roomlink/host_abi.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Built without MFC, the library has no resources or classes for the host's framework to know, so loading
// registers nothing and unloading withdraws nothing; thread attach and detach do nothing either.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

extern "C" ROOMLINK_EXPORT int32_t ROOMLINK_CALL Run(const HostCallbacks *callbacks) {
    if (callbacks == nullptr) return 0;
    return roomlink::runMainLoop(*callbacks);
}
