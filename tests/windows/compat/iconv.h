// The Windows run-time has no iconv. This stand-in opens no converter, so a test that checks against the C
// library's converter skips itself. Windows' own code page 1250 is no substitute for it: it maps the five bytes
// that Windows-1250 leaves unassigned (0x81, 0x83, 0x88, 0x90, 0x98) to the C1 controls and back.
#pragma once

#include <cstddef>

using iconv_t = void *;

inline iconv_t iconv_open(const char *, const char *) { return reinterpret_cast<iconv_t>(-1); }
inline size_t iconv(iconv_t, char **, size_t *, char **, size_t *) { return static_cast<size_t>(-1); }
inline int iconv_close(iconv_t) { return 0; }
