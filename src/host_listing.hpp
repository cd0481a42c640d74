#pragma once
// The host listing before the host-limit dialog: the working copy's roles
// inventory read by the launcher's own reader, or by Ansible where only
// Ansible can read it.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "inventory/inventory.hpp"

// How an inventory file must be listed.
enum class ListingSource {
  reader,   // this program's YAML/INI reader
  ansible,  // `ansible-inventory --list`: a directory or an executable script
};

// Decides by what is at `file` (links followed). A plugin configuration is
// a file for the reader, which tells it apart as it reads it.
ListingSource listing_source_of(const std::filesystem::path& file);

// The hosts of `file`, a path inside the working copy `clone_dir`:
// - a file that leads outside the real path of `clone_dir` (or, for a
//   directory inventory, holds an entry that does) is not read: no hosts and
//   one warning;
// - ListingSource::ansible, a file the reader finds to be a plugin
//   configuration, or one both readers refuse: runs `ansible_inventory` (the program found at start-up)
//   in `clone_dir` (standard
//   error not shown, no Vault token in its environment); a failure, or no
//   host at all, gives one warning;
// - otherwise read_inventory_file().
InventoryListing list_inventory_of_working_copy(const std::filesystem::path& clone_dir,
                                                const std::filesystem::path& file,
                                                const std::string& ansible_inventory);

// The two halves of it. The reader's, which reads files and nothing else:
// its listing, and whether Ansible must be asked (a directory or script, a
// plugin configuration, or a file both readers refused, which one of
// Ansible's other plugins may read: only such files pay Ansible's start).
struct ReaderListing {
  InventoryListing listing;
  bool ask_ansible = false;
};
ReaderListing read_inventory_of_working_copy(const std::filesystem::path& clone_dir, const std::filesystem::path& file);
// ansible-inventory's listing; for a file the reader refused (`reader`) and
// Ansible lists no host of either, the reader's listing, whose warning says
// why.
InventoryListing ansible_listing_of_working_copy(const std::filesystem::path& clone_dir,
                                                 const std::filesystem::path& file,
                                                 const std::string& ansible_inventory,
                                                 const InventoryListing& reader);


// The hosts one a line, each escaped as terminal_text() does: the block
// printed before the host-limit dialog.
std::string host_block(const std::vector<std::string>& hosts);

// The listing of a working copy's inventory begun as soon as the working
// copy is in place, so that the operator does not wait for it after the
// dialogs before it. The reader's half runs on a thread of its own, the only
// second thread of the launcher: it reads files alone, in the C locale of its
// own (the dialogs change the process's), with every signal held back for
// the main thread. ansible-inventory, where only Ansible can list the file,
// runs in take(), on the caller's thread.
class BackgroundListing {
 public:
  BackgroundListing(std::filesystem::path clone_dir, std::filesystem::path file, std::string ansible_inventory);
  ~BackgroundListing();  // joins the thread: the launcher never ends with it running
  BackgroundListing(const BackgroundListing&) = delete;
  BackgroundListing& operator=(const BackgroundListing&) = delete;

  // The listing, as list_inventory_of_working_copy() gives it; waits for the
  // thread. Once. Rethrows what the reading threw.
  InventoryListing take();
  // host_block() of the listing take() gave: made on the thread while the
  // dialogs were up, so that printing it is all that is left after them.
  std::string take_block(const InventoryListing& listing);

  // Whether it is the listing of `file` (a path as given to the constructor).
  bool lists(const std::filesystem::path& file) const { return file == m_file; }

 private:
  std::filesystem::path m_clone_dir, m_file;
  std::string m_ansible_inventory;
  std::optional<ReaderListing> m_read;
  std::optional<std::string> m_block;  // of m_read's hosts
  std::exception_ptr m_error;
  std::thread m_thread;
};
