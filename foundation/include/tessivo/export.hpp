// What the shared libtessivo exports. The libraries are built with hidden visibility, so only
// declarations marked TESSIVO_EXPORT are seen from outside a shared build; in a static build the
// mark changes nothing. ELF needs no import form: the same mark serves the library and its users.
#pragma once

#if defined(__GNUC__)
#define TESSIVO_EXPORT __attribute__((visibility("default")))
#else
#define TESSIVO_EXPORT
#endif
