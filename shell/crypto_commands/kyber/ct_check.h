// Marks a value public for valgrind's constant-time check (memcheck treats
// secrets as undefined, so any branch or index on them is reported). A no-op
// outside valgrind and in builds without its headers.
#pragma once

#if defined(VELOCRIN_KYBER_VALGRIND)
#include <valgrind/memcheck.h>
#define VELOCRIN_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define VELOCRIN_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif
