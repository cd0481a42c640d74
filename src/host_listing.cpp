#include "host_listing.hpp"

#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include <optional>
#include <string>

#include "child_process.hpp"
#include "console.hpp"
#include "path_containment.hpp"
#include "signals.hpp"

namespace fs = std::filesystem;

namespace {

// A listing bigger than this is not worth the launcher's memory; its tail
// alone does not parse, so it ends in a warning.
constexpr std::size_t k_listing_kept = 64 * 1024 * 1024;

// Bounds on the walk below a directory inventory: a link loop, or more than
// anyone keeps in an inventory, ends it.
constexpr int k_max_inventory_depth = 16;
constexpr std::size_t k_max_inventory_entries = 10000;

// Why a directory inventory is not read, or nothing: every entry Ansible
// would read (it follows links to directories at any depth) must resolve
// inside the working copy, each checked before the walk goes into it.
std::optional<std::string> directory_refusal(const fs::path& root, const fs::path& dir) {
  const std::string shown = dir.string();
  std::error_code ec;
  fs::recursive_directory_iterator it(
      dir, fs::directory_options::skip_permission_denied | fs::directory_options::follow_directory_symlink, ec);
  std::size_t entries = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (real_path_within(root, it->path()) == Containment::outside)
      return "inventory directory " + shown + " holds entries that lead outside the working copy (" +
             it->path().string() + "); not read, no hosts listed";
    if (++entries > k_max_inventory_entries || it.depth() >= k_max_inventory_depth)
      return "inventory directory " + shown + " holds more than " + std::to_string(k_max_inventory_entries) +
             " entries or " + std::to_string(k_max_inventory_depth) + " levels (a link loop?); not read, no hosts listed";
  }
  if (ec) return "cannot read inventory directory " + shown + ": " + ec.message() + "; no hosts listed";
  return std::nullopt;
}

// ansible-inventory's listing of `file`.
InventoryListing ansible_listing(const fs::path& clone_dir, const fs::path& file, const std::string& ansible_inventory) {
  const std::string shown = file.string();
  std::error_code ec;
  if (fs::is_directory(file, ec))
    if (std::optional<std::string> refusal = directory_refusal(clone_dir, file)) return no_hosts(std::move(*refusal));
  ChildSpec spec;
  spec.argv = {"ansible-inventory", "-i", fs::absolute(file, ec).string(), "--list"};
  spec.program = ansible_inventory;
  spec.working_dir = clone_dir.string();
  spec.discard_stderr = true;
  spec.output_limit = k_listing_kept;
  spec.extra_env = {"VAULT_TOKEN"};  // an inventory script has no use for it
  const ChildResult r = run_child(spec);
  if (!r.started) return no_hosts("cannot list inventory " + shown + ": " + r.start_error);
  if (r.shell_status() != 0)
    return no_hosts("ansible-inventory could not list " + shown + " (exit status " + std::to_string(r.shell_status()) +
                    "); no hosts listed");
  InventoryListing listing = hosts_from_ansible_listing(r.output, shown);
  // Ansible's own warning (a source it could not parse) went with its standard error.
  if (listing.hosts.empty() && listing.warnings.empty())
    listing.warnings.push_back("ansible-inventory listed no hosts in " + shown);
  return listing;
}

}  // namespace

ListingSource listing_source_of(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return ListingSource::reader;
  if (S_ISDIR(st.st_mode)) return ListingSource::ansible;
  if (S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return ListingSource::ansible;
  return ListingSource::reader;
}

ReaderListing read_inventory_of_working_copy(const fs::path& clone_dir, const fs::path& file) {
  const Containment where = real_path_within(clone_dir, file);
  if (where == Containment::outside)
    return {no_hosts("inventory " + file.string() + " leads outside the working copy; not read, no hosts listed")};
  if (where == Containment::missing) return {read_inventory_file(file)};
  if (listing_source_of(file) != ListingSource::reader) return {InventoryListing(), true};
  InventoryListing listing = read_inventory_file(file);
  const bool ask_ansible = listing.plugin_configuration || listing.refused;
  return {std::move(listing), ask_ansible};
}

InventoryListing list_inventory_of_working_copy(const fs::path& clone_dir, const fs::path& file,
                                                const std::string& ansible_inventory) {
  ReaderListing read = read_inventory_of_working_copy(clone_dir, file);
  if (!read.ask_ansible) return std::move(read.listing);
  return ansible_listing_of_working_copy(clone_dir, file, ansible_inventory, read.listing);
}

InventoryListing ansible_listing_of_working_copy(const fs::path& clone_dir, const fs::path& file,
                                                 const std::string& ansible_inventory, const InventoryListing& reader) {
  InventoryListing listing = ansible_listing(clone_dir, file, ansible_inventory);
  // Refused by both: the reader's warning says why, and keeps what it read before the error.
  if (reader.refused && listing.hosts.empty()) return reader;
  return listing;
}


BackgroundListing::BackgroundListing(fs::path clone_dir, fs::path file, std::string ansible_inventory)
    : m_clone_dir(std::move(clone_dir)), m_file(std::move(file)), m_ansible_inventory(std::move(ansible_inventory)) {
  sigset_t all;
  sigfillset(&all);
  // The thread starts with the mask of its creator: every signal held.
  const SignalMaskScope hold(all);
  m_thread = std::thread([this] {
    const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (c_locale != static_cast<locale_t>(0)) ::uselocale(c_locale);
    try {
      m_read = read_inventory_of_working_copy(m_clone_dir, m_file);
      if (!m_read->ask_ansible) m_block = host_block(m_read->listing.hosts);
    } catch (...) {
      m_error = std::current_exception();
    }
    if (c_locale != static_cast<locale_t>(0)) {
      ::uselocale(LC_GLOBAL_LOCALE);
      ::freelocale(c_locale);
    }
  });
}

std::string host_block(const std::vector<std::string>& hosts) {
  std::string block;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) block += '\n';
    block += terminal_text(hosts[i]);
  }
  return block;
}

std::string BackgroundListing::take_block(const InventoryListing& listing) {
  if (m_block) return std::move(*std::exchange(m_block, std::nullopt));
  return host_block(listing.hosts);  // Ansible's listing, read after the dialogs
}

BackgroundListing::~BackgroundListing() {
  if (m_thread.joinable()) m_thread.join();
}

InventoryListing BackgroundListing::take() {
  if (m_thread.joinable()) m_thread.join();
  if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
  if (!m_read) throw std::logic_error("the background listing was taken twice");
  ReaderListing read = std::move(*std::exchange(m_read, std::nullopt));
  if (!read.ask_ansible) return std::move(read.listing);
  return ansible_listing_of_working_copy(m_clone_dir, m_file, m_ansible_inventory, read.listing);
}
