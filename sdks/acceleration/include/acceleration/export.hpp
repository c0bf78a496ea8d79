/// @file
/// What the shared libacceleration exports. The libraries are built with hidden visibility, so only
/// declarations marked ACCELERATION_EXPORT are seen from outside a shared build; in a static build
/// the mark changes nothing. ELF needs no import form: the same mark serves the library and its
/// users.
#pragma once

#if defined(__GNUC__)
/// Marks a declaration as part of the shared library's interface.
#define ACCELERATION_EXPORT __attribute__((visibility("default")))
#else
#define ACCELERATION_EXPORT
#endif
