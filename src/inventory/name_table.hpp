#pragma once
// Names kept once each, in the order first added, with an id (their index)
// found by name. Large inventories hold a name per host, so the text lives
// in shared blocks and the index is one open-addressed array of ids.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class NameTable {
 public:
  using Id = std::uint32_t;

  std::optional<Id> find(std::string_view name) const;
  // The id of `name`, added when new (`added` says so).
  Id insert(std::string_view name, bool& added);
  std::string_view operator[](Id id) const { return m_names[id]; }
  std::size_t size() const { return m_names.size(); }

 private:
  static constexpr Id k_empty = UINT32_MAX;
  static constexpr std::size_t k_block = 64 * 1024;

  std::size_t slot_of(std::string_view name, std::size_t hash) const;
  void grow();
  std::string_view keep(std::string_view name);

  std::vector<std::string_view> m_names;
  std::vector<std::size_t> m_hashes;
  std::vector<Id> m_slots;  // size a power of two, at most half full
  std::vector<std::unique_ptr<char[]>> m_blocks;
  char* m_free = nullptr;
  std::size_t m_free_size = 0;
};
