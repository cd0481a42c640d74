// Working copy sync against local repositories (Git's file transport): the
// branch, top-level and pull rules. The https path with credentials runs
// against a TLS server in tests/test_sync.py.

#include "repository.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "errors.hpp"
#include "settings.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class RepositoryTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Git here sees no user or system configuration of the machine.
    m_env.set("HOME", m_root.string())
        .set("XDG_CONFIG_HOME", std::nullopt)
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_AUTHOR_NAME", "Test")
        .set("GIT_AUTHOR_EMAIL", "test@example.invalid")
        .set("GIT_COMMITTER_NAME", "Test")
        .set("GIT_COMMITTER_EMAIL", "test@example.invalid");

    m_origin = m_root / "origin.git";
    m_source = m_root / "source";
    git(m_root, {"init", "-q", "--bare", "--initial-branch=main", m_origin.string()});
    git(m_root, {"init", "-q", "--initial-branch=main", m_source.string()});
    git(m_source, {"remote", "add", "origin", m_origin.string()});
    server_commit("main", "all.yml", "- hosts: all\n");
    server_commit("feature", "feature.yml", "feature\n");
    use_clone_dir(m_root / "copy");
  }

  static std::string git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    const ChildResult r = run_child(ChildSpec{args, {}, dir.string(), true});
    EXPECT_EQ(r.shell_status(), 0) << r.output;
    return r.output;
  }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // A commit on `branch` of the origin repository (created from main when new).
  void server_commit(const std::string& branch, const std::string& file, const std::string& text) {
    const ChildResult exists = run_child(
        ChildSpec{{"git", "rev-parse", "--verify", "-q", "refs/heads/" + branch}, {}, m_source.string(), true});
    if (exists.shell_status() == 0) {
      git(m_source, {"checkout", "-q", branch});
    } else if (branch != "main") {
      git(m_source, {"checkout", "-q", "-b", branch, "main"});
    }
    write(m_source / file, text);
    git(m_source, {"add", "-A"});
    git(m_source, {"commit", "-q", "-m", "change " + file});
    git(m_source, {"push", "-q", "origin", branch});
  }

  void use_clone_dir(const fs::path& dir) {
    m_settings.CLONE_DIR = dir;
    m_settings.working_copy = absolute_clone_dir(dir);
    m_copy = dir;
  }

  // Runs the sync; returns the failure message, or "" on success, and the printed lines.
  std::string sync(const std::string& branch, const std::string& url = "", const std::string& token = "glpat-t0ken") {
    testing::internal::CaptureStdout();
    std::string error;
    try {
      m_settings.GITLAB_URL = url.empty() ? m_origin.string() : url;
      m_settings.GITLAB_BRANCH = branch;
      const SyncedCopy synced = clone_or_update_repo(m_settings, Programs{}, token);
      m_revision = synced.revision;
      m_local_changes = synced.local_changes;
      m_working_copy = synced.working_copy;
    } catch (const Failure& e) {
      error = e.what();
    }
    m_printed = testing::internal::GetCapturedStdout();
    return error;
  }

  std::string head_of_copy() { return git(m_copy, {"rev-parse", "--abbrev-ref", "HEAD"}); }

  const test_support::TempDir m_dir;
  const fs::path m_root = m_dir.path();
  test_support::ScopedEnv m_env;
  Settings m_settings;
  fs::path m_origin, m_source, m_copy;
  std::string m_printed;
  Revision m_revision;
  bool m_local_changes = false;
  fs::path m_working_copy;
};

TEST_F(RepositoryTest, ClonesEveryBranchAndTracksTheGivenOne) {
  EXPECT_EQ(sync("feature"), "");
  EXPECT_EQ(m_printed, "Cloning repository...\n");
  EXPECT_EQ(head_of_copy(), "feature\n");
  EXPECT_EQ(git(m_copy, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature\n");
  EXPECT_EQ(git(m_copy, {"remote", "get-url", "origin"}), m_origin.string() + "\n");
  EXPECT_EQ(git(m_copy, {"for-each-ref", "--format=%(refname)", "refs/remotes/origin/main"}),
            "refs/remotes/origin/main\n");
  EXPECT_EQ(git(m_copy, {"rev-parse", "--is-shallow-repository"}), "false\n");
}

// A fresh clone is private to the operator, its parents made as mkdir -p would.
TEST_F(RepositoryTest, CloneGoesIntoADirectoryMadePrivate) {
  use_clone_dir(m_root / "new" / "parents" / "copy");
  EXPECT_EQ(sync("main"), "");
  struct stat st {};
  ASSERT_EQ(::stat(m_copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat((m_root / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u & ~current_umask());

  // A failed clone leaves nothing that a later run would take for a working copy.
  use_clone_dir(m_root / "failed");
  EXPECT_NE(sync("no-such-branch"), "");
  EXPECT_FALSE(fs::exists(m_copy));
}

// Nobody but the operator may be able to change what the launcher will run:
// refused before any Git command, with the path and the reason.
TEST_F(RepositoryTest, WorkingCopyOthersCanChangeIsRefused) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t k_nobody = 65534;
  struct Case {
    const char* name;
    mode_t parent_mode;
    mode_t mode;
    uid_t owner;
    gid_t group;
    const char* reason;  // "" when the copy is used
    bool needs_root;
  };
  const uid_t me = ::geteuid();
  const gid_t my_group = ::getegid();
  const Case k_cases[] = {
      {"another user's copy", 0755, 0755, k_nobody, my_group, ": it is owned by uid 65534, not by uid ", true},
      {"writable by others", 0755, 0777, me, my_group, ": it is writable by others", false},
      {"writable by a shared group", 0755, 0775, me, k_nobody, ": it is writable by its group ", true},
      {"parent writable by others", 0777, 0755, me, my_group,
       ": the directory holding it, PARENT, cannot be trusted: it is writable by others and has no sticky bit", false},
      {"sticky parent like /tmp", 01777, 0755, me, my_group, "", false},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const fs::path parent = m_root / (std::string("parent-") + std::to_string(&c - k_cases));
    fs::create_directory(parent);
    use_clone_dir(parent / "copy");
    ASSERT_EQ(sync("main"), "");
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    ASSERT_EQ(::chmod(m_copy.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(m_copy.c_str(), c.owner, c.group), 0);
    const std::string error = sync("main");
    EXPECT_EQ(m_printed, "Updating repository...\n");
    std::string want = c.reason;
    if (const auto at = want.find("PARENT"); at != std::string::npos) want.replace(at, 6, parent.string());
    if (want.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind("refusing the working copy in " + m_copy.string() + " (CLONE_DIR)" + want, 0), 0u) << error;
    }
    ::chmod(parent.c_str(), 0755);
  }
}

// Whoever can change any directory above the copy can swap the tree the
// playbook runs from: the whole chain is judged, links followed, on the
// update and before a clone makes anything.
TEST_F(RepositoryTest, EveryDirectoryAboveTheCopyMustBeTrusted) {
  const fs::path grand = m_root / "shared";
  const fs::path copy = grand / "ops" / "clone";
  use_clone_dir(copy);
  ASSERT_EQ(sync("main"), "");
  const std::string refusing = "refusing the working copy in " + copy.string() + " (CLONE_DIR): " + grand.string() +
                               ", a directory above it, cannot be trusted: ";
  const std::string owner_and_mode = " (owner uid " + std::to_string(::geteuid()) + ", mode 0777)";

  ASSERT_EQ(::chmod(grand.c_str(), 0777), 0);
  EXPECT_EQ(sync("main"), refusing + "it is writable by others and has no sticky bit" + owner_and_mode +
                              "; choose a CLONE_DIR below directories that only you or root can change");
  // Through a link, the directories of where it leads are judged too.
  fs::create_directory_symlink(copy, m_root / "link");
  use_clone_dir(m_root / "link");
  EXPECT_EQ(sync("main").rfind("refusing the working copy in " + (m_root / "link").string() + " (CLONE_DIR): " +
                                   grand.string() + ", a directory above it, cannot be trusted: ",
                               0),
            0u);
  // A first clone below it makes nothing.
  use_clone_dir(grand / "new" / "clone");
  EXPECT_EQ(sync("main").rfind("refusing the working copy in " + (grand / "new" / "clone").string(), 0), 0u);
  EXPECT_FALSE(fs::exists(grand / "new"));

  ASSERT_EQ(::chmod(grand.c_str(), 01777), 0);
  use_clone_dir(copy);
  EXPECT_EQ(sync("main"), "") << "sticky, and the operator's: as /tmp is root's";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(grand.c_str(), 65534, 65534), 0);
    const std::string error = sync("main");
    EXPECT_EQ(error.rfind(refusing + "it is owned by uid 65534, not by uid 0 running the launcher (owner uid 65534, "
                                     "mode 1777)",
                          0),
              0u)
        << error;
    ASSERT_EQ(::chown(grand.c_str(), 0, 0), 0);
  }
  ASSERT_EQ(::chmod(grand.c_str(), 0755), 0);
}

// A link of the operator's on the way is resolved once, before the checks:
// pointed elsewhere while Git runs, it changes nothing of the sync, which
// hands the tree it judged on.
TEST_F(RepositoryTest, ALinkOnTheWayIsResolvedOnceForTheWholeSync) {
  const fs::path real = fs::canonical(m_root);
  const fs::path link = m_root / "ops";
  const std::string git_program = find_program("git").value_or("git");
  // Git that points `link` at `elsewhere` when it is first given `word`, then runs.
  const auto swapping_git = [&](const std::string& word, const fs::path& elsewhere) {
    const fs::path program = m_root / ("git-swapping-at-" + word);
    const fs::path done = m_root / ("swapped-at-" + word);
    std::ofstream(program) << "#!/bin/sh\nfor a; do\n  if [ \"$a\" = " << word << " ] && [ ! -e '" << done.string()
                           << "' ]; then\n    ln -sfn '" << elsewhere.string() << "' '" << link.string() << "' && : > '"
                           << done.string() << "'\n  fi\ndone\nexec '" << git_program << "' \"$@\"\n";
    ::chmod(program.c_str(), 0755);
    return Programs{.git = program.string()};
  };
  // The path the sync hands on, or its failure.
  const auto sync_with = [&](const Programs& programs) {
    m_settings.GITLAB_URL = m_origin.string();
    m_settings.GITLAB_BRANCH = "main";
    testing::internal::CaptureStdout();
    std::string result;
    try {
      result = clone_or_update_repo(m_settings, programs, "glpat-t0ken").working_copy.string();
    } catch (const Failure& e) {
      result = e.what();
    }
    testing::internal::GetCapturedStdout();
    return result;
  };
  fs::create_directories(m_root / "first");
  fs::create_directories(m_root / "second");
  fs::create_directory_symlink("first", link);
  use_clone_dir(link / "copy");

  // The first clone goes where the link led once the directory was made.
  EXPECT_EQ(sync_with(swapping_git("clone", m_root / "second")), (real / "first" / "copy").string());
  EXPECT_TRUE(fs::is_directory(m_root / "first" / "copy" / ".git"));
  EXPECT_FALSE(fs::exists(m_root / "second" / "copy"));

  // The update pulls into the tree it judged, not the one the link leads to meanwhile.
  fs::copy(m_root / "first" / "copy", m_root / "second" / "copy", fs::copy_options::recursive);
  fs::create_directory_symlink("first", m_root / "ops.new");
  fs::rename(m_root / "ops.new", link);
  const std::string before = git(m_root / "second" / "copy", {"rev-parse", "HEAD"});
  server_commit("main", "new.yml", "new\n");
  EXPECT_EQ(sync_with(swapping_git("rev-parse", m_root / "second")), (real / "first" / "copy").string());
  EXPECT_TRUE(fs::exists(m_root / "first" / "copy" / "new.yml"));
  EXPECT_EQ(git(m_root / "second" / "copy", {"rev-parse", "HEAD"}), before);
  EXPECT_FALSE(fs::exists(m_root / "second" / "copy" / "new.yml"));

  // Without a link, the path is CLONE_DIR as it was made absolute.
  use_clone_dir(real / "first" / "copy");
  EXPECT_EQ(sync("main"), "");
  EXPECT_EQ(m_working_copy, real / "first" / "copy");
}

TEST_F(RepositoryTest, UpdatePullsNewCommitsAndSwitchesToKnownBranches) {
  ASSERT_EQ(sync("main"), "");
  server_commit("main", "later.yml", "later\n");
  EXPECT_EQ(sync("main"), "");
  EXPECT_EQ(m_printed, "Updating repository...\n");
  EXPECT_TRUE(fs::exists(m_copy / "later.yml"));

  // Known only as origin/feature: created locally, tracking it, then pulled.
  server_commit("feature", "feature2.yml", "x\n");
  ASSERT_EQ(sync("main"), "");  // fetches feature2 into origin/feature
  EXPECT_EQ(sync("feature"), "");
  EXPECT_EQ(head_of_copy(), "feature\n");
  EXPECT_EQ(git(m_copy, {"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature\n");
  EXPECT_TRUE(fs::exists(m_copy / "feature2.yml"));

  // Back to an existing local branch.
  EXPECT_EQ(sync("main"), "");
  EXPECT_EQ(head_of_copy(), "main\n");
}

TEST_F(RepositoryTest, UpdateKeepsTheRecordedOriginAndSaysSo) {
  ASSERT_EQ(sync("main"), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sync("main", "/nowhere/else.git"), "");
  const std::string warned = testing::internal::GetCapturedStderr();
  const std::string revision = "playbook-launcher: " + revision_line(m_revision) + "\n";
  EXPECT_EQ(warned, "playbook-launcher: warning: the working copy in " + m_copy.string() + " pulls from its origin " +
                        m_origin.string() + ", not from /nowhere/else.git (GITLAB_URL); the new address takes effect "
                        "only once " + m_copy.string() + " (CLONE_DIR) is removed\n" + revision);
  EXPECT_EQ(git(m_copy, {"remote", "get-url", "origin"}), m_origin.string() + "\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sync("main"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), revision) << "the same address";
}

TEST(OriginWarning, NamesTheHostThatGetsTheToken) {
  const std::string k_moved = "the working copy in /w pulls from its origin ";
  const std::string k_until = " (GITLAB_URL); the new address takes effect only once /w (CLONE_DIR) is removed";
  struct Case {
    const char* origin;
    const char* url;
    const char* tail;  // nullptr: no warning
    const char* why;
  };
  const Case k_cases[] = {
      {"https://git.example/a.git", "https://git.example/a.git", nullptr, "the same address"},
      {"https://oauth2:x@git.example/a.git", "https://git.example/a.git", nullptr, "credentials in origin do not count"},
      {"https://git.example/a.git", "https://u@git.example/a.git", nullptr, "nor a user name in GITLAB_URL"},
      {"https://git.example/a.git", "https://git.example/b.git", "", "another path on the same host"},
      {"https://old.example/a.git", "https://new.example/a.git", "; the GitLab token goes to old.example, origin's host",
       "another host: the token goes to origin's"},
      {"https://git.example:8443/a.git", "https://git.example/a.git",
       "; the GitLab token goes to git.example:8443, origin's host", "another port is another host"},
      {"https://git.example/a.git", "/srv/a.git", "; the GitLab token goes to git.example, origin's host",
       "a local GITLAB_URL, an https origin"},
      {"/srv/a.git", "https://git.example/a.git", "", "no token for a local origin"},
      {"https://Git.Example/a.git", "https://git.example/a.git", nullptr, "host names compare without regard to case"},
      {"https://git.example:443/a.git", "https://git.example/a.git", nullptr, "443 is https's own port"},
      {"https://[::1]/a.git", "https://u@[::1]:443/a.git", nullptr, "an IPv6 host with its default port"},
      {"http://git.example:80/a.git", "http://git.example/a.git", nullptr, "80 is http's own port"},
      {"https://git.example:80/a.git", "https://git.example/a.git",
       "; the GitLab token goes to git.example:80, origin's host", "but not https's"},
      {"https://git.example/A.git", "https://git.example/a.git", "", "paths compare as written"},
      {"https://GIT.example/a.git", "https://git.example/b.git", "", "another path, the same host in capitals"},
      {"HTTPS://git.example/a.git", "https://git.example/a.git", "",
       "Git finds no transport for a scheme in capitals: that origin is never pulled"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.origin + " vs " + c.url);
    const std::optional<std::string> got = origin_warning(c.origin, c.url, "/w", {});
    if (c.tail == nullptr) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->rfind(k_moved, 0), 0u) << *got;
    EXPECT_NE(got->find(", not from "), std::string::npos) << *got;
    EXPECT_EQ(got->substr(got->find(k_until)), k_until + c.tail) << *got;
  }
  EXPECT_EQ(*origin_warning("https://oauth2:s3cret@old.example/a.git", "https://new.example/a.git", "/w", {}),
            k_moved + "https://oauth2:***@old.example/a.git, not from https://new.example/a.git" + k_until +
                "; the GitLab token goes to old.example, origin's host")
      << "a password in an address is never shown";
}

TEST_F(RepositoryTest, BranchCreatedAfterTheLastFetchIsFetchedFirst) {
  ASSERT_EQ(sync("main"), "");
  server_commit("late", "late.yml", "late\n");
  EXPECT_EQ(sync("late"), "");
  EXPECT_EQ(head_of_copy(), "late\n");
  EXPECT_EQ(git(m_copy, {"rev-parse", "--abbrev-ref", "late@{upstream}"}), "origin/late\n");
  EXPECT_TRUE(fs::exists(m_copy / "late.yml"));

  EXPECT_EQ(sync("nowhere"), "origin " + m_origin.string() + " has no branch 'nowhere' (GITLAB_BRANCH)");
  EXPECT_EQ(head_of_copy(), "late\n");
}

// Without origin's reflog (an old clone, core.logAllRefUpdates=false) the
// fork point is unknown: the commit the force push dropped counts as the
// copy's own, and the copy stays where it is.
TEST_F(RepositoryTest, ForcePushWithoutTheRemoteReflogStops) {
  server_commit("main", "second.yml", "second\n");
  ASSERT_EQ(sync("main"), "");
  git(m_copy, {"config", "core.logAllRefUpdates", "false"});
  fs::remove(m_copy / ".git" / "logs" / "refs" / "remotes" / "origin" / "main");
  const std::string old_head = git(m_copy, {"rev-parse", "--short", "HEAD"});
  git(m_source, {"checkout", "-q", "main"});
  git(m_source, {"reset", "-q", "--hard", "HEAD~1"});
  write(m_source / "revert.yml", "revert\n");
  git(m_source, {"add", "-A"});
  git(m_source, {"commit", "-q", "-m", "revert"});
  git(m_source, {"push", "-q", "--force", "origin", "main"});

  EXPECT_EQ(sync("main"), "main in the working copy in " + m_copy.string() +
                              " and origin/main have diverged, with 1 commit of its own: ['" +
                              old_head.substr(0, old_head.size() - 1) + " change second.yml']; push it, or drop it with git -C " +
                              m_copy.string() + " reset --hard origin/main");
  EXPECT_EQ(git(m_copy, {"rev-parse", "--short", "HEAD"}), old_head);
}

TEST_F(RepositoryTest, InvalidBranchNamesAreRefusedBeforeAnyClone) {
  const char* k_names[] = {"-delete", "a..b", "@{-1}", "HEAD", "has space", "", "x.lock"};
  for (const char* name : k_names) {
    SCOPED_TRACE(name);
    const std::string error = sync(name);
    EXPECT_EQ(error.rfind(std::string("branch '") + name + "' (GITLAB_BRANCH) is not a valid branch name: fatal:", 0), 0u)
        << error;
    EXPECT_FALSE(fs::exists(m_copy));
  }
}

TEST_F(RepositoryTest, ClonedDirectoryMustBeTheTopOfAWorkingCopy) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& root, const fs::path& dir);
    const char* want_start;
  };
  const Case k_cases[] = {
      {"empty directory", [](const fs::path&, const fs::path& dir) { fs::create_directories(dir); },
       " (CLONE_DIR) is not a Git working copy: fatal: not a git repository"},
      {"plain file", [](const fs::path&, const fs::path& dir) { std::ofstream(dir) << "x"; },
       " (CLONE_DIR) is not a Git working copy: fatal: cannot change to"},
      {"subdirectory of another repository",
       [](const fs::path& root, const fs::path& dir) {
         git(root, {"init", "-q", (root / "outer").string()});
         fs::create_directories(dir);
       },
       " (CLONE_DIR) is not a Git working copy: fatal: not a git repository"},
      {"dangling symbolic link", [](const fs::path& root, const fs::path& dir) { fs::create_symlink(root / "gone", dir); },
       " (CLONE_DIR) is not a Git working copy: it is a link that leads nowhere"},
      {"working copy without origin", [](const fs::path&, const fs::path& dir) { git("/", {"init", "-q", dir.string()}); },
       ""},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = std::string(c.name) == "subdirectory of another repository"
                             ? m_root / "outer" / "inner"
                             : m_root / (std::string("case-") + std::to_string(&c - k_cases));
    use_clone_dir(dir);
    c.make(m_root, dir);
    const std::string error = sync("main");
    EXPECT_EQ(m_printed, "Updating repository...\n");
    if (*c.want_start != '\0') {
      EXPECT_EQ(error.rfind(dir.string() + c.want_start, 0), 0u) << error;
    } else {
      EXPECT_EQ(error.rfind("working copy in " + dir.string() + " (CLONE_DIR) has no remote origin: ", 0), 0u) << error;
    }
  }
}

TEST_F(RepositoryTest, PullFailuresCarryGitsReason) {
  ASSERT_EQ(sync("main"), "");
  struct Case {
    const char* name;
    void (*prepare)(RepositoryTest& t);
    const char* branch;
    const char* reason;
  };
  const Case k_cases[] = {
      {"no upstream",
       [](RepositoryTest& t) { git(t.m_copy, {"branch", "--no-track", "solo", "main"}); }, "solo",
       "did not specify a branch"},
      {"divergent histories without a configured way",
       [](RepositoryTest& t) {
         git(t.m_copy, {"switch", "-q", "main"});
         t.server_commit("main", "server.yml", "server\n");
         write(t.m_copy / "local.yml", "local\n");
         git(t.m_copy, {"add", "local.yml"});
         git(t.m_copy, {"commit", "-q", "-m", "local"});
       },
       "main", "have diverged, with 1 commit of its own: ['"},
      {"local change the merge would overwrite",
       [](RepositoryTest& t) {
         git(t.m_copy, {"reset", "-q", "--hard", "origin/main"});
         t.server_commit("main", "all.yml", "- hosts: web\n");
         write(t.m_copy / "all.yml", "edited locally\n");
       },
       "main", "error: Your local changes to the following files would be overwritten by merge: all.yml"},
      {"local change a checkout would overwrite",
       [](RepositoryTest& t) {
         git(t.m_copy, {"checkout", "-q", "--", "all.yml"});
         git(t.m_copy, {"switch", "-q", "feature"});
         write(t.m_copy / "all.yml", "committed on feature\n");
         git(t.m_copy, {"commit", "-q", "-am", "feature's own playbook"});
         write(t.m_copy / "all.yml", "edited on feature\n");
       },
       "main", "error: Your local changes to the following files would be overwritten by checkout: all.yml"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    const std::string error = sync(c.branch);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(error.rfind("git pull in " + m_copy.string() + " failed: ", 0) == 0 ||
                error.rfind("git checkout of branch 'main' in " + m_copy.string() + " failed: ", 0) == 0 ||
                error.rfind("main in the working copy in " + m_copy.string() + " and origin/main have diverged", 0) == 0)
        << error;
  }
}

TEST_F(RepositoryTest, LocalChangesTheMergeDoesNotTouchAreCarriedAlong) {
  ASSERT_EQ(sync("main"), "");
  write(m_copy / "hosts_roles.yml", "local\n");
  server_commit("main", "other.yml", "x\n");
  EXPECT_EQ(sync("main"), "");
  EXPECT_TRUE(fs::exists(m_copy / "other.yml"));
  std::ifstream in(m_copy / "hosts_roles.yml");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "local");
}

TEST_F(RepositoryTest, LocalChangesThatWillRunAreWarnedOf) {
  server_commit("main", "docs/readme.txt", "docs\n");
  ASSERT_EQ(sync("main"), "");
  struct Case {
    const char* why;
    void (*change)(const fs::path& copy);
    bool warned;
  };
  const Case k_cases[] = {
      {"clean", [](const fs::path&) {}, false},
      {"tracked file changed", [](const fs::path& c) { write(c / "all.yml", "- hosts: none\n"); }, true},
      {"untracked role", [](const fs::path& c) { write(c / "roles/extra/tasks/main.yml", "- ping:\n"); }, true},
      {"untracked file beside all.yml", [](const fs::path& c) { write(c / "site.yml", "x\n"); }, true},
      {"untracked directory beside all.yml", [](const fs::path& c) { write(c / "group_vars/all.yml", "x\n"); }, true},
      {"untracked file in another directory", [](const fs::path& c) { write(c / "docs/notes.txt", "x\n"); }, false},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    git(m_copy, {"reset", "-q", "--hard"});
    git(m_copy, {"clean", "-qfdx"});
    c.change(m_copy);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sync("main"), "");
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warned.find("has local changes") != std::string::npos, c.warned) << warned;
    EXPECT_EQ(m_local_changes, c.warned);
  }
}

TEST_F(RepositoryTest, LocalChangesWarningNamesFivePathsAndCountsTheRest) {
  ASSERT_EQ(sync("main"), "");
  write(m_copy / "all.yml", "- hosts: none\n");
  for (const char* name : {"a.yml", "b.yml", "c.yml", "d.yml", "e.yml", "f.yml", "roles/x/tasks/main.yml"})
    write(m_copy / name, "x\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(sync("main"), "");
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("beside all.yml): ['all.yml', 'a.yml', 'b.yml', 'c.yml', 'd.yml'] and 3 more; "
                        "they will run with the playbook\n"),
            std::string::npos)
      << warned;

  EXPECT_EQ(changed_paths_text({{"a\nb", "c'd"}, false}), "['a\\nb', 'c\\'d']");
  EXPECT_EQ(changed_paths_text({{"a"}, true}), "['a'] and more");
  EXPECT_EQ(changed_paths_text({{}, true}), "more than can be named");
}

TEST_F(RepositoryTest, RevisionOfTheCheckedOutCommitIsPrinted) {
  for (const bool clone : {true, false}) {
    SCOPED_TRACE(clone ? "clone" : "update");
    if (!clone) {
      // An author and a subject from the repository reach the terminal escaped.
      git(m_source, {"checkout", "-q", "main"});
      write(m_source / "x.yml", "x\n");
      git(m_source, {"add", "-A"});
      const test_support::ScopedEnv author("GIT_AUTHOR_NAME", "Eve \x1b[31m");
      git(m_source, {"commit", "-q", "-m", "red \x1b]0;title\x07 subject"});
      git(m_source, {"push", "-q", "origin", "main"});
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(sync("main"), "");
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string head = git(m_copy, {"rev-parse", "HEAD"});
    EXPECT_EQ(m_revision.commit + "\n", head);
    EXPECT_EQ(m_revision.short_id, git(m_copy, {"rev-parse", "--short", "HEAD"}).substr(0, m_revision.short_id.size()));
    const std::string date = utc_minute(git(m_copy, {"log", "-1", "--format=%ct"}).substr(0, 10));
    const std::string want = clone ? "playbook-launcher: main at " + m_revision.short_id + " (" + date +
                                         ", Test): change all.yml\n"
                                   : "playbook-launcher: main at " + m_revision.short_id + " (" + date +
                                         ", Eve \\x1b[31m): red \\x1b]0;title\\x07 subject\n";
    EXPECT_EQ(printed, want);
  }
}

TEST(RevisionDate, IsTheMinuteInUtc) {
  const test_support::ScopedEnv tz("TZ", "America/New_York");
  EXPECT_EQ(utc_minute("0"), "1970-01-01 00:00");
  EXPECT_EQ(utc_minute("1767225599"), "2025-12-31 23:59");
  EXPECT_EQ(utc_minute("-1"), "1969-12-31 23:59");
  EXPECT_EQ(utc_minute(""), "?");
  EXPECT_EQ(utc_minute("12x"), "?");
}

TEST_F(RepositoryTest, CloneFailureNamesTheAddressAndMasksTheToken) {
  const std::string url = (m_root / "missing-glpat-t0ken.git").string();
  const std::string error = sync("main", url);
  const std::string shown = (m_root / "missing-***.git").string();
  EXPECT_EQ(error, "git clone of " + shown + " (GITLAB_URL) failed: fatal: repository '" + shown + "' does not exist");
  EXPECT_FALSE(fs::exists(m_copy));
}

TEST_F(RepositoryTest, LauncherEnvironmentCannotRedirectGit) {
  ASSERT_EQ(sync("main"), "");
  git(m_root, {"init", "-q", "--bare", (m_root / "decoy.git").string()});
  server_commit("main", "new.yml", "x\n");
  {
    const test_support::ScopedEnv decoy("GIT_DIR", (m_root / "decoy.git").string());
    EXPECT_EQ(sync("main"), "");
  }
  EXPECT_TRUE(fs::exists(m_copy / "new.yml"));
}

TEST_F(RepositoryTest, TokenWithALineBreakIsRefused) {
  EXPECT_EQ(sync("main", "", "abc\nurl=https://elsewhere"), "the GitLab token holds a line break or NUL character");
  EXPECT_FALSE(fs::exists(m_copy));
}

}  // namespace

TEST_F(RepositoryTest, CommitsAfterARecordedOneAreCountedWhereTheyDescendFromIt) {
  ASSERT_EQ(sync("main"), "");
  const std::string first = m_revision.commit;
  server_commit("main", "a.yml", "a\n");
  server_commit("main", "b.yml", "b\n");
  ASSERT_EQ(sync("main"), "");
  const std::string third = m_revision.commit;
  EXPECT_EQ(commits_after(m_settings, Programs{}, m_settings.working_copy, first, third), 2u);
  EXPECT_EQ(commits_after(m_settings, Programs{}, m_settings.working_copy, third, third), 0u);
  EXPECT_EQ(commits_after(m_settings, Programs{}, m_settings.working_copy, third, first), std::nullopt) << "an older commit";
  EXPECT_EQ(commits_after(m_settings, Programs{}, m_settings.working_copy, std::string(40, 'a'), third), std::nullopt) << "a commit Git lacks";
  EXPECT_EQ(commits_after(m_settings, Programs{}, m_settings.working_copy, "--all", third), std::nullopt) << "not an object name";
  // A side branch of the recorded commit: a history rewritten since.
  git(m_copy, {"checkout", "-q", "-b", "side", first});
  write(m_copy / "c.yml", "c\n");
  git(m_copy, {"add", "-A"});
  git(m_copy, {"commit", "-q", "-m", "side"});
  const std::string side = git(m_copy, {"rev-parse", "HEAD"});
  EXPECT_EQ(commits_after(m_settings, Programs{}, m_settings.working_copy, third, side.substr(0, 40)), std::nullopt);
}
