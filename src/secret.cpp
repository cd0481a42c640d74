/*
 * Overwrites secrets before their memory is released, and grows a string by hand so that the
 * buffer it leaves is overwritten too.
 */
#include "secret.hpp"

#include <string.h>  // explicit_bzero

#include <algorithm>

void wipe_bytes(void* data, std::size_t size) noexcept {
  // explicit_bzero is not optimised away even though the memory dies next.
  if (size != 0) explicit_bzero(data, size);
}

void wipe_secret(std::string& secret) noexcept {
  // This has to come first: clear() sets the size to zero, and there would be nothing left to
  // overwrite.
  wipe_bytes(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

void append_wiping(std::string& to, const char* data, std::size_t size) {
  if (to.size() + size > to.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(to.capacity() * 2, to.size() + size));
    bigger.append(to);
    wipe_secret(to);
    to = std::move(bigger);
  }
  to.append(data, size);
}
