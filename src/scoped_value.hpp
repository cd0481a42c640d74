#pragma once
// A variable set for the length of a scope: the state a signal handler reads
// (the child of the moment, a directory being cloned into) is set and put
// back on every way out, including an exception.

#include <type_traits>

template <typename T>
class ScopedValue {
 public:
  ScopedValue(T& variable, std::remove_volatile_t<T> value) : m_variable(variable), m_saved(variable) {
    m_variable = value;
  }
  ~ScopedValue() { m_variable = m_saved; }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& m_variable;
  std::remove_volatile_t<T> m_saved;
};
