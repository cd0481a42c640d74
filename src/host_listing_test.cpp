// Which repository paths the launcher reads, and hosts listed by the real
// ansible-inventory where only Ansible can read the inventory.

#include "host_listing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "choices.hpp"
#include "path_containment.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// A working copy `copy` beside `outside`, which holds a role and an inventory.
class Scratch : public ::testing::Test {
 protected:
  // The outside inventory is valid and names one host, so a read that escaped the copy would show
  // up as "outsidehost" rather than pass for an empty listing.
  void SetUp() override {
    fs::create_directories(m_copy);
    fs::create_directories(m_root / "outside/secretrole");
    write(m_root / "outside/hosts.yml", "all:\n  hosts:\n    outsidehost:\n");
  }
  // Parent directories are made on the way, so a test can write `inventory / "a.yml"` and turn the
  // inventory path into a directory. The stream is a temporary, closed at the end of the
  // statement, so the text is on disk before anything reads or runs the file. Writing over an
  // existing file keeps its mode, and writing to a link changes its target, which is why the tests
  // remove the old entry first.
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // Members are initialised in declaration order: m_root needs m_dir, and m_copy needs m_root, so
  // these three lines cannot be reordered.
  const test_support::TempDir m_dir;
  const fs::path m_root = m_dir.path();
  const fs::path m_copy = m_root / "copy";
};

TEST_F(Scratch, RealPathWithin) {
  fs::create_directories(m_copy / "roles/web");
  // Its name begins with "copy", so a check that compared paths as plain string prefixes would
  // take it for part of the working copy.
  fs::create_directories(m_root / "copy2");
  fs::create_directory_symlink("web", m_copy / "roles/inner");
  // A relative target is resolved from the directory holding the link: from copy/roles, two levels
  // up is the scratch root, so this one reaches outside/secretrole.
  fs::create_directory_symlink("../../outside/secretrole", m_copy / "roles/evil");
  fs::create_directory_symlink("../../copy2", m_copy / "roles/sibling");
  fs::create_symlink("/proc/self/environ", m_copy / "environ");
  fs::create_symlink("nowhere", m_copy / "dangling");
  struct Case {
    const char* path;
    Containment want;
    const char* why;
  };
  // `missing` is kept apart from `outside` because the callers differ: a missing inventory still
  // goes to read_inventory_file(), while one that leads outside is never opened.
  const Case k_cases[] = {
      {"roles/web", Containment::inside, "a directory in the copy"},
      {"roles/inner", Containment::inside, "a link to a sibling inside"},
      {".", Containment::inside, "the copy itself"},
      {"roles/evil", Containment::outside, "a link out of the copy"},
      {"roles/sibling", Containment::outside, "\"/copy2\" is not under \"/copy\""},
      {"environ", Containment::outside, "an absolute link to /proc"},
      {"..", Containment::outside, "the copy's parent"},
      {"dangling", Containment::missing, "a link to nothing"},
      {"absent", Containment::missing, "no such entry"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(real_path_within(m_copy, m_copy / c.path), c.want) << c.path;
  }
}

TEST_F(Scratch, RolesLeadingOutsideAreNotOffered) {
  fs::create_directories(m_copy / "roles/web");
  fs::create_directory_symlink("../../outside/secretrole", m_copy / "roles/evil");
  // A link alone is no ground for refusal: web2 resolves to roles/web inside the copy, so it is
  // offered under its own name next to web.
  fs::create_directory_symlink("web", m_copy / "roles/web2");
  std::vector<std::string> warnings;
  EXPECT_EQ(list_roles_inside(m_copy, warnings), (std::vector<std::string>{"web", "web2"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{"role evil leads outside the working copy; not offered"}));

  fs::remove_all(m_copy / "roles");
  // Now the roles directory itself is the link. Following it would find secretrole, so the result
  // must be an empty list with a single warning for the whole directory. The remove_all() before
  // it deletes links without following them, so the outside tree is still there to be found.
  fs::create_directory_symlink(m_root / "outside", m_copy / "roles");
  warnings.clear();
  EXPECT_EQ(list_roles_inside(m_copy, warnings), std::vector<std::string>{});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("leads outside the working copy; no roles offered"), std::string::npos);
}

TEST_F(Scratch, InventoryLeadingOutsideIsNotRead) {
  for (const char* target : {"/proc/self/environ", "../outside/hosts.yml"}) {
    SCOPED_TRACE(target);
    // Removes the link, not what it points to, and does nothing in the first round, when there is
    // none. create_symlink() fails if the name is still taken.
    fs::remove(m_copy / "hosts_roles.yml");
    fs::create_symlink(target, m_copy / "hosts_roles.yml");
    const InventoryListing listing = list_inventory_of_working_copy(m_copy, m_copy / "hosts_roles.yml", "ansible-inventory");
    EXPECT_EQ(listing.hosts, std::vector<std::string>{});
    EXPECT_EQ(listing.warnings, (std::vector<std::string>{"inventory " + (m_copy / "hosts_roles.yml").string() +
                                                          " leads outside the working copy; not read, no hosts listed"}));
  }
  fs::remove(m_copy / "hosts_roles.yml");
  // The counterpart: a link whose target stays in the copy is read as usual, so the refusals above
  // come from where the link leads and not from its being a link.
  fs::create_symlink("inside.yml", m_copy / "hosts_roles.yml");
  write(m_copy / "inside.yml", "all:\n  hosts:\n    insidehost:\n");
  EXPECT_EQ(list_inventory_of_working_copy(m_copy, m_copy / "hosts_roles.yml", "ansible-inventory").hosts,
            std::vector<std::string>{"insidehost"});
}

TEST_F(Scratch, ListingSource) {
  write(m_copy / "plain.yml", "all:\n  hosts:\n    a:\n");
  write(m_copy / "script", "#!/bin/sh\n");
  // A new file has no execute bit, which is what sends plain.yml to the reader. With the bit set,
  // a regular file counts as a script whatever its content.
  fs::permissions(m_copy / "script", fs::perms::owner_all);
  fs::create_directory(m_copy / "dir");
  EXPECT_EQ(listing_source_of(m_copy / "plain.yml"), ListingSource::reader);
  EXPECT_EQ(listing_source_of(m_copy / "script"), ListingSource::ansible);
  EXPECT_EQ(listing_source_of(m_copy / "dir"), ListingSource::ansible);
  // When stat() fails the answer is `reader`, so a missing file does not cost a start of Ansible.
  EXPECT_EQ(listing_source_of(m_copy / "absent"), ListingSource::reader);
}

// Ansible's auto plugin wants a true `plugin` value; its YAML reader then
// takes the file as an inventory, a group "plugin" and all. The reader's own
// listing, with ansible-inventory out of reach, shows which one read it.
TEST_F(Scratch, FalsePluginValueIsAnInventory) {
  // If the reader took one of these files for a plugin configuration, Ansible would be asked,
  // could not be started, and the listing would have no hosts and a warning. Finding h1 therefore
  // proves that the reader listed the file by itself.
  const test_support::ScopedEnv no_ansible("PATH", (m_root / "nowhere").string());
  const fs::path inventory = m_copy / "hosts_roles.yml";
  const std::string skipped = inventory.string() + ": skipping 'plugin', it is not a valid group definition";
  struct Case {
    const char* value;
    bool skipped;  // Ansible warns of a value that is no group
  };
  // The first three values are null or an empty mapping, which can stand as the body of an empty
  // group. The other four are a string, a boolean, a number and a list, which cannot: "plugin" is
  // skipped with a warning, yet h1 is listed all the same.
  const Case k_cases[] = {{"", false}, {" ~", false}, {" {}", false}, {" ''", true},
                          {" false", true}, {" 0", true}, {" []", true}};
  for (const Case& c : k_cases) {
    SCOPED_TRACE(std::string("plugin:") + c.value);
    write(inventory, std::string("plugin:") + c.value + "\nall:\n  hosts:\n    h1:\n");
    const InventoryListing listing = list_inventory_of_working_copy(m_copy, inventory, "ansible-inventory");
    EXPECT_EQ(listing.hosts, std::vector<std::string>{"h1"});
    EXPECT_EQ(listing.warnings, c.skipped ? std::vector<std::string>{skipped} : std::vector<std::string>{});
  }
}

TEST(HostsFromAnsibleListing, WalksGroupsFromAllInAnsiblesOrder) {
  // Key order is sorted, as ansible-inventory prints it; the lists decide.
  const char* json = R"({"_meta": {"hostvars": {"x": {"v": 1}}},
    "all": {"children": ["ungrouped", "web", "prod", "deep"]},
    "deep": {"children": ["deeper"]}, "deeper": {"hosts": ["d1"]},
    "prod": {"hosts": ["web-prod", "db-prod"]}, "ungrouped": {"hosts": ["u1"]},
    "web": {"hosts": ["web-prod", "web-dev"]}})";
  const InventoryListing listing = hosts_from_ansible_listing(json, "inv");
  // From "all": ungrouped gives u1, web gives web-prod and web-dev, prod adds only db-prod because
  // web-prod is already listed, and deep reaches d1 through deeper. A host in several groups keeps
  // its first place.
  EXPECT_EQ(listing.hosts, (std::vector<std::string>{"u1", "web-prod", "web-dev", "db-prod", "d1"}));
  EXPECT_EQ(listing.warnings, std::vector<std::string>{});

  // In turn: no text, a warning line ahead of the JSON, a top level that is not an object, and a
  // group that is its own child. The last is valid JSON, so the walk itself has to notice the
  // cycle.
  for (const char* bad : {"", "[WARNING]: x\n{}", "[1, 2]", R"({"all": {"children": ["all"]}})"}) {
    const InventoryListing refused = hosts_from_ansible_listing(bad, "inv");
    EXPECT_EQ(refused.hosts, std::vector<std::string>{}) << bad;
    EXPECT_EQ(refused.warnings.size(), 1u) << bad;
  }
}

// The real ansible-inventory, as ansible-playbook itself would read these.
TEST_F(Scratch, AnsibleListsWhatOnlyAnsibleReads) {
  const fs::path inventory = m_copy / "hosts_roles.yml";
  struct Case {
    const char* why;
    void (*make)(const fs::path& inventory);
    std::vector<std::string> want;
  };
  const Case k_cases[] = {
      {"generator plugin",
       [](const fs::path& f) {
         // This file is not executable, so it goes to the reader first, which reports a plugin
         // configuration and so has Ansible asked. Two apps times two environments make four
         // hosts, with the first layer varying slowest.
         write(f,
               "plugin: ansible.builtin.generator\nhosts:\n  name: \"{{ app }}-{{ env }}\"\n  parents:\n"
               "    - name: \"{{ app }}\"\n    - name: \"{{ env }}\"\nlayers:\n  app: [web, db]\n  env: [prod, dev]\n");
       },
       {"web-prod", "web-dev", "db-prod", "db-dev"}},
      {"executable script",
       [](const fs::path& f) {
         // The hosts are printed as s2, s1 so that a listing that sorted them would fail.
         write(f, "#!/bin/sh\necho '{\"grp\": {\"hosts\": [\"s2\", \"s1\"]}, \"_meta\": {\"hostvars\": {}}}'\n");
         fs::permissions(f, fs::perms::owner_all);
       },
       {"s2", "s1"}},
      {"directory",
       [](const fs::path& f) {
         // y1 comes first although a.yml sorts before b.yml: it belongs to no group but "all", and
         // ungrouped hosts are listed ahead of those of grp.
         write(f / "b.yml", "all:\n  hosts:\n    y1:\n");
         write(f / "a.yml", "grp:\n  hosts:\n    x1:\n");
       },
       {"y1", "x1"}},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    // The path changes between file and directory from case to case, and a script's execute bit
    // would survive a rewrite, so each case starts from nothing.
    fs::remove_all(inventory);
    c.make(inventory);
    const InventoryListing listing = list_inventory_of_working_copy(m_copy, inventory, "ansible-inventory");
    EXPECT_EQ(listing.hosts, c.want);
    EXPECT_EQ(listing.warnings, std::vector<std::string>{});
  }

  fs::remove_all(inventory);
  write(inventory / "a.yml", "all:\n  hosts:\n    x1:\n");
  // One entry leading outside refuses the whole directory before ansible-inventory is started, so
  // even x1 from the harmless a.yml is not listed.
  fs::create_symlink(m_root / "outside/hosts.yml", inventory / "b.yml");
  const InventoryListing refused = list_inventory_of_working_copy(m_copy, inventory, "ansible-inventory");
  EXPECT_EQ(refused.hosts, std::vector<std::string>{});
  ASSERT_EQ(refused.warnings.size(), 1u);
  EXPECT_NE(refused.warnings[0].find("holds entries that lead outside the working copy"), std::string::npos);

  // A link that stays inside, to a directory holding one that does not:
  // Ansible follows both, so the walk does too.
  fs::remove_all(inventory);
  write(inventory / "a.yml", "all:\n  hosts:\n    x1:\n");
  write(m_copy / "lib" / "keep.yml", "all:\n");
  fs::create_symlink(m_root / "outside/hosts.yml", m_copy / "lib" / "site");
  fs::create_directory_symlink("../lib", inventory / "sub");
  const InventoryListing nested = list_inventory_of_working_copy(m_copy, inventory, "ansible-inventory");
  EXPECT_EQ(nested.hosts, std::vector<std::string>{});
  ASSERT_EQ(nested.warnings.size(), 1u);
  // The warning names the entry by the path the walk took, through sub, and not by its place under
  // lib.
  EXPECT_NE(nested.warnings[0].find("holds entries that lead outside the working copy (" +
                                    (inventory / "sub" / "site").string() + ")"),
            std::string::npos)
      << nested.warnings[0];
  // A link loop ends the walk instead of going round.
  fs::remove(m_copy / "lib" / "site");
  // From lib, ".." is the copy itself, which holds lib again. With site gone every entry resolves
  // inside the copy, so containment never stops the walk; the limit of 16 levels does.
  fs::create_directory_symlink("..", m_copy / "lib" / "loop");
  const InventoryListing loop = list_inventory_of_working_copy(m_copy, inventory, "ansible-inventory");
  ASSERT_EQ(loop.warnings.size(), 1u);
  EXPECT_NE(loop.warnings[0].find("levels (a link loop?); not read"), std::string::npos) << loop.warnings[0];
  fs::remove_all(m_copy / "lib");

  fs::remove_all(inventory);
  write(inventory, "#!/bin/sh\nexit 3\n");
  fs::permissions(inventory, fs::perms::owner_all);
  const InventoryListing failed = list_inventory_of_working_copy(m_copy, inventory, "ansible-inventory");
  EXPECT_EQ(failed.hosts, std::vector<std::string>{});
  ASSERT_EQ(failed.warnings.size(), 1u);
  // ansible-inventory reports a failing script on its standard error, which is discarded, and
  // still exits with 0. The warning thus comes from the check for an empty listing, not from the
  // one for the exit status.
  EXPECT_EQ(failed.warnings[0], "ansible-inventory listed no hosts in " + inventory.string());
}

// Read early, the listing is the one read late: hosts, warnings and order,
// for a file the reader reads, one it cannot, one it refuses, and one only
// Ansible lists (ansible-inventory then runs in take(), on this thread).
TEST_F(Scratch, ReadInTheBackgroundAsItIsReadLate) {
  const fs::path inventory = m_copy / "hosts_roles.yml";
  const std::vector<std::function<void()>> k_files = {
      [&] { write(inventory, "all:\n  hosts:\n    b1:\n    a1:\n  children:\n    g:\n      hosts:\n        c1:\n"); },
      [&] { write(inventory, "all:\n  hosts: [\n"); },
      [&] { fs::create_symlink(m_root / "outside/hosts.yml", inventory); },
      [&] {
        write(inventory, "#!/bin/sh\necho '{\"grp\": {\"hosts\": [\"s2\", \"s1\"]}, \"_meta\": {\"hostvars\": {}}}'\n");
        fs::permissions(inventory, fs::perms::owner_all);
      },
      [] {},  // missing
  };
  for (std::size_t i = 0; i < k_files.size(); ++i) {
    SCOPED_TRACE(i);
    // Without this, the script case would write through the link left by the case before it and
    // overwrite outside/hosts.yml, and the last case would not find the file missing.
    fs::remove(inventory);
    k_files[i]();
    // The thread may still be reading while the next line lists the same file on this thread;
    // neither changes the file, so the order does not matter.
    BackgroundListing early(m_copy, inventory, "ansible-inventory");
    const InventoryListing late = list_inventory_of_working_copy(m_copy, inventory, "ansible-inventory");
    const InventoryListing got = early.take();
    EXPECT_EQ(got.hosts, late.hosts);
    EXPECT_EQ(got.warnings, late.warnings);
  }
  // Left untaken, it is joined on the way out.
  { const BackgroundListing untaken(m_copy, inventory, "ansible-inventory"); }
}

// What both readers refuse goes to Ansible, whose other plugins may read it;
// refused there too, the reader's own warning says why.
TEST_F(Scratch, WhatTheReaderRefusesAnsibleIsAsked) {
  const fs::path merged = m_copy / "hosts_roles.yml";
  write(merged, "all:\n  children:\n    web:\n      hosts: &pool\n        web1:\n        web2:\n        <<: *pool\n");
  // Guards the premise: if the reader accepted this file, Ansible would not be asked and the
  // checks below would prove nothing about it.
  ASSERT_TRUE(read_inventory_file(merged).refused) << "a mapping merged into itself, which the reader does not model";
  const InventoryListing listed = list_inventory_of_working_copy(m_copy, merged, "ansible-inventory");
  EXPECT_EQ(listed.hosts, (std::vector<std::string>{"web1", "web2"}));
  // Once Ansible lists hosts, its listing replaces the reader's entirely, so the warning of the
  // refusal is gone too.
  EXPECT_EQ(listed.warnings, std::vector<std::string>{});

  const fs::path toml = m_copy / "hosts_init.yml";  // TOML Ansible reads only under a .toml name
  write(toml, "[web.hosts]\nweb1 = {}\n");
  const InventoryListing refused = list_inventory_of_working_copy(m_copy, toml, "ansible-inventory");
  EXPECT_EQ(refused.hosts, std::vector<std::string>{});
  ASSERT_EQ(refused.warnings.size(), 1u);
  EXPECT_NE(refused.warnings[0].find("could not be read as an inventory"), std::string::npos) << refused.warnings[0];
  // The flag shows that the reader's own listing came back: Ansible found no host either, so its
  // general "listed no hosts" warning gave way to the one that says why.
  EXPECT_TRUE(refused.refused);
}

}  // namespace
