/*
 * Finds ids by linear probing over m_slots, comparing the stored hash before the text. Names are
 * never removed, so a probe may end at the first empty slot. The returned views point into blocks
 * that stay put while the table grows.
 */
#include "name_table.hpp"

#include "read_error.hpp"

#include <cstring>
#include <functional>
#include <limits>

namespace {

std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

std::size_t NameTable::slot_of(std::string_view name, std::size_t hash) const {
  const std::size_t mask = m_slots.size() - 1;
  // Ends because at least half the slots are empty. With 16 slots, hash 30 starts at 14, then
  // tries 15 and wraps to 0.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Id id = m_slots[i];
    if (id == k_empty || (m_hashes[id] == hash && m_names[id] == name)) return i;
  }
}

std::optional<NameTable::Id> NameTable::find(std::string_view name) const {
  if (m_slots.empty()) return std::nullopt;
  const Id id = m_slots[slot_of(name, hash_of(name))];
  if (id == k_empty) return std::nullopt;
  return id;
}

NameTable::Id NameTable::insert(std::string_view name, bool& added) {
  if (m_slots.empty()) m_slots.assign(16, k_empty);
  const std::size_t hash = hash_of(name);
  std::size_t slot = slot_of(name, hash);
  added = m_slots[slot] == k_empty;
  if (!added) return m_slots[slot];
  // Keeps ids below k_empty, and throws before anything is stored.
  if (m_names.size() >= std::numeric_limits<Id>::max() - 1) throw ReadError("too many names");
  const Id id = static_cast<Id>(m_names.size());
  m_names.push_back(keep(name));
  m_hashes.push_back(hash);
  m_slots[slot] = id;
  // The ninth name makes 18 > 16, so 16 slots become 32.
  if (m_names.size() * 2 > m_slots.size()) grow();
  return id;
}

void NameTable::grow() {
  std::vector<Id> slots(m_slots.size() * 2, k_empty);
  const std::size_t mask = slots.size() - 1;
  for (Id id = 0; id < m_names.size(); ++id) {
    // Names are distinct, so the saved hashes suffice and no text is compared.
    std::size_t i = m_hashes[id] & mask;
    while (slots[i] != k_empty) i = (i + 1) & mask;
    slots[i] = id;
  }
  m_slots.swap(slots);
}

std::string_view NameTable::keep(std::string_view name) {
  if (name.empty()) return {};
  if (name.size() > m_free_size) {
    const std::size_t size = name.size() > k_block / 4 ? name.size() : k_block;
    m_blocks.push_back(std::make_unique<char[]>(size));
    char* block = m_blocks.back().get();
    // The shared block stays current, so its free rest is still used. A name of exactly k_block
    // bytes takes the path below and fills the new block.
    if (size != k_block) {  // a long name gets a block of its own
      std::memcpy(block, name.data(), name.size());
      return {block, name.size()};
    }
    m_free = block;
    m_free_size = size;
  }
  std::memcpy(m_free, name.data(), name.size());
  const std::string_view kept(m_free, name.size());
  m_free += name.size();
  m_free_size -= name.size();
  return kept;
}
