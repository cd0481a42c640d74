#pragma once
// Secrets in memory: every copy the launcher makes of a token or password is
// overwritten before its memory goes back to the allocator, on every path.

#include <cstddef>
#include <memory>
#include <string>

// Overwrites a secret's bytes before the string lets go of its buffer.
void wipe_secret(std::string& secret) noexcept;

// Overwrites `size` bytes at `data` in a way the compiler keeps even when the
// memory is freed next.
void wipe_bytes(void* data, std::size_t size) noexcept;

// Appends to a string that may hold a secret without leaving an unwiped copy
// of it behind when the buffer grows.
void append_wiping(std::string& to, const char* data, std::size_t size);

// Wipes a secret when it goes out of scope, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : m_secret(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe_secret(m_secret); }

 private:
  std::string& m_secret;
};

// An allocator that overwrites memory before giving it back, for containers
// whose every node and buffer may hold part of a secret (a parsed answer
// from the secret store, the JSON lexer's token buffer), so no copy outlives
// them.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_bytes(static_cast<void*>(p), n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A string whose buffers are wiped as they are let go, growth included.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
