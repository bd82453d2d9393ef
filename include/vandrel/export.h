#ifndef VANDREL_EXPORT_H
#define VANDREL_EXPORT_H

// The library is built with hidden symbols: only the classes and functions
// of the public headers marked VANDREL_EXPORT are visible to a client of the
// shared library. A class carries the mark for all its members, its vtable
// and its typeinfo, so that a client can derive from it, catch it and
// dynamic_cast to it across the library's boundary.

#if defined(__GNUC__) || defined(__clang__)
#define VANDREL_EXPORT __attribute__((visibility("default")))
#else
#define VANDREL_EXPORT
#endif

#endif
