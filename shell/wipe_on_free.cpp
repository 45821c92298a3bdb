// Every block the shell's C++ code frees is overwritten first. Keys cross
// the command bridge as hex text, and on their way they are copied by code
// we do not own (the JSON reader keeps the raw text of each token, strings
// grow by reallocation, results are assembled and serialised); wiping at
// the one place all of it is freed leaves none of those copies behind.
// The default operator new allocates with malloc, so every block it hands
// out has a usable size that malloc knows.
#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <new>

namespace {

void wipe_and_free(void* p) noexcept {
  if (!p) return;
  explicit_bzero(p, malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void operator delete(void* p) noexcept { wipe_and_free(p); }
void operator delete(void* p, std::size_t) noexcept { wipe_and_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { wipe_and_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { wipe_and_free(p); }
