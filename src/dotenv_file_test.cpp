/*
 * Exercises the search for a `.env` file and its merge into the process environment, on real files
 * in temporary directories. The search tests build small trees, change modes, owners and links,
 * and compare the chosen path or the exact refusal text. The merge tests change the environment of
 * the test process itself, so each holds a ScopedEnv guard while it checks what was set, what
 * standard error received or which Failure was thrown. Tests that need root to give files away
 * skip themselves when run by another user.
 */
#include "dotenv_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "errors.hpp"
#include "file_trust.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

// Runs as uid `uid` (effective only) until it goes; root may switch back.
class EffectiveUser {
 public:
  // A failed seteuid() leaves m_ok false, and the destructor then changes nothing. Tests assert
  // ok() before they rely on the switch.
  explicit EffectiveUser(uid_t uid) { m_ok = ::seteuid(uid) == 0; }
  ~EffectiveUser() {
    // The way back is fixed to uid 0, so the guard is for a process that started as root. If the
    // switch back fails, every later test would run as the wrong user, hence the abort.
    if (m_ok && ::seteuid(0) != 0) std::abort();
  }
  bool ok() const { return m_ok; }

 private:
  bool m_ok = false;
};

// Used both as uid and as gid. The refusal texts expected below spell it out as 65534, so the two
// must change together.
constexpr uid_t k_nobody = 65534;

TEST(FindDotenv, NearestFileFromTheStartUpwards) {
  TempDir t;
  fs::create_directories(t / "a" / "b");
  const fs::path top = t.write(".env", "A=1\n");
  // Neither `b` nor `a` has a `.env` yet, so the search climbs two levels.
  EXPECT_EQ(find_dotenv(t.path() / "a" / "b").found, top) << "the parent's file is used";
  const fs::path mid = t.write("a/.env", "A=2\n");
  EXPECT_EQ(find_dotenv(t.path() / "a" / "b").found, mid) << "the nearest file wins";
  EXPECT_EQ(find_dotenv(t.path() / "a").found, mid) << "the start directory itself";
  fs::create_directory(t.path() / "a" / "b" / ".env");
  EXPECT_EQ(find_dotenv(t.path() / "a" / "b").found, mid) << "a .env directory is passed over";
  fs::create_directory(t.path() / "c");
  fs::create_symlink(top, t.path() / "c" / ".env");
  // The result is the link's own path, not its target's: the search returns the candidate it
  // examined.
  EXPECT_EQ(find_dotenv(t.path() / "c").found, t.path() / "c" / ".env") << "a symbolic link to a good file";
  fs::create_directory(t.path() / "d");
  // lstat() finds the link but stat() finds no target, so the search goes on to the parent and
  // reaches `top`.
  fs::create_symlink(t.path() / "missing", t.path() / "d" / ".env");
  EXPECT_EQ(find_dotenv(t.path() / "d").found, top) << "a dangling link is passed over";
}

TEST(FindDotenv, RefusedFileStopsTheSearch) {
  TempDir t;
  fs::create_directories(t / "a" / "b");
  t.write(".env", "A=1\n");
  // In 0646 the last digit lets others write while the group digit 4 does not, so the group's
  // membership plays no part in this refusal.
  const fs::path writable = t.write("a/.env", "A=2\n", fs::perms(0646));
  DotenvSearch s = find_dotenv(t.path() / "a" / "b");
  EXPECT_EQ(s.found, std::nullopt);
  EXPECT_EQ(s.skipped, "ignoring " + writable.string() + ": others can write it (mode 0646)");

  fs::remove(writable);
  // With mode 0600 and the right owner, the file type is all that is left to refuse. The search
  // judges by lstat() and opens nothing, so the FIFO needs no writer at the other end.
  ASSERT_EQ(::mkfifo((t.path() / "a" / ".env").c_str(), 0600), 0);
  s = find_dotenv(t.path() / "a" / "b");
  EXPECT_EQ(s.found, std::nullopt);
  EXPECT_EQ(s.skipped, "ignoring " + writable.string() + ": it is not a regular file");
}

// A good file in a directory that someone else can change (or reached
// through one) could be replaced by theirs at any time.
TEST(FindDotenv, FileBelowADirectoryOthersCanChangeIsRefused) {
  TempDir t;
  fs::create_directories(t / "open" / "work");
  const fs::path file = t.write("open/work/.env", "A=1\n", fs::perms(0600));
  // Set by chmod() because the mode create_directories() gives depends on the umask.
  ASSERT_EQ(::chmod((t / "open").c_str(), 0777), 0);
  // The walk goes down from the root and reports the first bad directory it meets, so the text
  // names `open` and not `work` below it. Mode 0777 also grants group write, but write by others
  // is tested first and gives the reason.
  const std::string why = ": " + (t / "open").string() +
                          ", a directory on its way, cannot be trusted: it is writable by others and has no sticky bit"
                          " (owner uid " + std::to_string(::geteuid()) + ", mode 0777)";
  DotenvSearch s = find_dotenv(t / "open" / "work");
  EXPECT_EQ(s.found, std::nullopt);
  EXPECT_EQ(s.skipped, "ignoring " + file.string() + why);
  // Through a link from a trusted place: where it leads counts.
  fs::create_directory(t / "safe");
  // The walk replaces the link by its absolute target and starts again at `/`. The message
  // therefore names the link as the ignored file and `open` as the cause.
  fs::create_symlink(file, t / "safe" / ".env");
  s = find_dotenv(t / "safe");
  EXPECT_EQ(s.skipped, "ignoring " + (t / "safe" / ".env").string() + why);
  // In a sticky directory, others may add entries but not rename or remove those they do not own,
  // so `work` can no longer be swapped for another directory.
  ASSERT_EQ(::chmod((t / "open").c_str(), 01777), 0);
  EXPECT_EQ(find_dotenv(t / "open" / "work").found, file) << "sticky, and the operator's";
  ASSERT_EQ(::chmod((t / "open").c_str(), 0755), 0);
}

TEST(FindDotenv, FileThroughAnotherUsersLinkIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  TempDir t;
  const fs::path file = t.write("site/.env", "A=1\n", fs::perms(0600));
  fs::create_directory(t / "work");
  fs::create_symlink(t / "site", t / "work" / "ops");
  // lchown() gives away the link itself; chown() would follow it and change the owner of `site`.
  ASSERT_EQ(::lchown((t / "work" / "ops").c_str(), 43150, 43150), 0);
  // `deeper` does not exist, so its candidate fails with ENOENT and the search climbs to `ops`.
  // The file found there is good in itself; only the link on its path is refused.
  const DotenvSearch s = find_dotenv(t / "work" / "ops" / "deeper");
  EXPECT_EQ(s.found, std::nullopt);
  EXPECT_EQ(s.skipped, "ignoring " + (t / "work" / "ops" / ".env").string() + ": " + (t / "work" / "ops").string() +
                           ", a link on its way, cannot be trusted: it is a link owned by uid 43150, not by uid 0 "
                           "running the launcher or root: its owner can point it elsewhere at any time (owner uid "
                           "43150, mode 0777)");
}

// Group write is harmless only in a group the owner has to itself.
TEST(FindDotenv, GroupWritableFileNeedsAPrivateGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to choose the file's group";
  TempDir t;
  fs::create_directories(t / "a" / "b");
  t.write(".env", "A=1\n");
  const fs::path file = t.write("a/.env", "A=2\n", fs::perms(0660));
  ASSERT_EQ(::chown(file.c_str(), 0, k_nobody), 0);  // nobody's (and others') primary group
  DotenvSearch s = find_dotenv(t.path() / "a");
  EXPECT_EQ(s.found, std::nullopt);
  ASSERT_TRUE(s.skipped);
  // The text says "others" for a group bit too, since not_private() treats S_IWGRP and S_IWOTH
  // alike once the group is known not to be private.
  EXPECT_EQ(s.skipped, "ignoring " + file.string() + ": others can write it (mode 0660)");

  // Whether root's group is private depends on the accounts of the machine, so the test asks the
  // same function as the code before it expects the file to be accepted.
  if (!group_is_private(0, 0)) GTEST_SKIP() << "root's group has other members here";
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  s = find_dotenv(t.path() / "a");
  EXPECT_EQ(s.found, file) << "the owner's private group may write";
  EXPECT_EQ(s.skipped, std::nullopt);
}

TEST(FindDotenv, FileOfAnotherUserIsRefusedRootsIsAccepted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir t;
  fs::create_directories(t / "a" / "b");
  const fs::path top = t.write(".env", "A=1\n");
  const fs::path foreign = t.write("a/.env", "A=2\n");
  ASSERT_EQ(::chown(foreign.c_str(), k_nobody, k_nobody), 0);
  DotenvSearch s = find_dotenv(t.path() / "a" / "b");
  EXPECT_EQ(s.found, std::nullopt);
  EXPECT_EQ(s.skipped, "ignoring " + foreign.string() + ": it is owned by uid 65534, not by uid " + std::to_string(::geteuid()) + " running the launcher");

  // A link owned by another user is refused even when its target is fine.
  fs::remove(foreign);
  fs::create_symlink(top, foreign);
  ASSERT_EQ(::lchown(foreign.c_str(), k_nobody, k_nobody), 0);
  s = find_dotenv(t.path() / "a" / "b");
  EXPECT_EQ(s.skipped, "ignoring " + foreign.string() + ": it is owned by uid 65534, not by uid " + std::to_string(::geteuid()) + " running the launcher");

  fs::remove(foreign);
  // The other user must be able to search the temporary directory. Otherwise lstat() would fail
  // with EACCES, which the search reports as a refusal instead of climbing on.
  fs::permissions(t.path(), fs::perms(0755));
  // Declared after `t`, so it is destroyed first and root is back when the destructor of TempDir
  // runs.
  EffectiveUser nobody(k_nobody);
  ASSERT_TRUE(nobody.ok());
  s = find_dotenv(t.path() / "a" / "b");
  EXPECT_EQ(s.found, top) << "a root-owned file is accepted";
  EXPECT_EQ(s.skipped, std::nullopt);
}

// Names the merge tests pass to ScopedEnv::without(), so that a value inherited from the calling
// shell cannot decide an assertion.
const std::vector<std::string> k_merge_names = {"DOTENV_TEST_SET", "DOTENV_TEST_NEW", "DOTENV_TEST_REF",
                                                "DOTENV_TEST_TWICE", "DOTENV_TEST_EMPTY", "DOTENV_TEST_SAME"};

TEST(MergeDotenv, SetsOnlyVariablesNotAlreadySet) {
  TempDir t;
  fs::create_directories(t / "a" / "b");
  auto guard = test_support::ScopedEnv::without(k_merge_names);
  guard.set("DOTENV_TEST_SET", "env").set("DOTENV_TEST_EMPTY", "").set("DOTENV_TEST_SAME", "same");
  // The merge goes through the lines backwards. For DOTENV_TEST_SAME it meets `same` first, which
  // equals the environment's value, and marks the name as seen; the earlier `other` is then
  // skipped, so the name is not reported as overridden.
  t.write(".env",
          "DOTENV_TEST_SAME=other\n"
          "DOTENV_TEST_SAME=same\n"
          "DOTENV_TEST_SET=file\n"
          "DOTENV_TEST_EMPTY=file\n"
          "DOTENV_TEST_NEW='new\nline'\n"
          "DOTENV_TEST_REF=${DOTENV_TEST_SET}\n"
          "DOTENV_TEST_TWICE=1\n"
          "DOTENV_TEST_TWICE=2\n");
  testing::internal::CaptureStderr();
  const DotenvMerge merged = merge_dotenv(t.path() / "a");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(merged.overridden, (std::vector<std::string>{"DOTENV_TEST_SET", "DOTENV_TEST_EMPTY"}))
      << "in the file's order; the file's last value for DOTENV_TEST_SAME is the environment's";
  EXPECT_EQ(process_environment("DOTENV_TEST_SET"), "env") << "the environment wins";
  EXPECT_EQ(process_environment("DOTENV_TEST_EMPTY"), "") << "even when empty";
  EXPECT_EQ(process_environment("DOTENV_TEST_NEW"), "new\nline");
  EXPECT_EQ(process_environment("DOTENV_TEST_REF"), "env") << "references see the environment first";
  EXPECT_EQ(process_environment("DOTENV_TEST_TWICE"), "2") << "the file's last line wins";
}

TEST(MergeDotenv, WarningsGoToStandardErrorAndTheRestApplies) {
  TempDir t;
  const auto guard = test_support::ScopedEnv::without(k_merge_names);
  const fs::path file = t.write(".env", "DOTENV_TEST_NEW=\"a\nb\"\nbad line\nDOTENV_TEST_REF=ok\n");
  testing::internal::CaptureStderr();
  merge_dotenv(t.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "playbook-launcher: warning: " + file.string() + ": line 3: expected '=' after bad; line skipped\n");
  EXPECT_EQ(process_environment("DOTENV_TEST_REF"), "ok");
}

TEST(MergeDotenv, RefusedFileIsNotUsedAndSaysWhy) {
  TempDir t;
  fs::create_directories(t / "a" / "b");
  const auto guard = test_support::ScopedEnv::without(k_merge_names);
  t.write(".env", "DOTENV_TEST_NEW=top\n");
  const fs::path file = t.write("a/.env", "DOTENV_TEST_NEW=writable\n", fs::perms(0666));
  testing::internal::CaptureStderr();
  merge_dotenv(t.path() / "a");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "playbook-launcher: warning: ignoring " + file.string() + ": others can write it (mode 0666)\n");
  // The good file in the parent directory would have set this to `top`. That it stays unset shows
  // that the refusal ended the search instead of falling back.
  EXPECT_EQ(process_environment("DOTENV_TEST_NEW"), std::nullopt);
}

TEST(MergeDotenv, UnreadableFileFails) {
  TempDir t;
  fs::create_directories(t / "a" / "b");
  const auto guard = test_support::ScopedEnv::without(k_merge_names);
  // Finding and judging a file needs no read permission on it, so the search accepts mode 0000 and
  // the failure comes from open() in read_dotenv().
  const fs::path file = t.write(".env", "DOTENV_TEST_NEW=1\n", fs::perms::none);
  // Stays empty unless the test runs as root: any other user already owns the file and is held
  // back by its mode.
  std::optional<EffectiveUser> as_nobody;
  if (::geteuid() == 0) {
    // Root reads anything: become the file's owner without root's override.
    ASSERT_EQ(::chown(file.c_str(), k_nobody, k_nobody), 0);
    fs::permissions(t.path(), fs::perms(0755));
    as_nobody.emplace(k_nobody);
    ASSERT_TRUE(as_nobody->ok());
  }
  try {
    merge_dotenv(t.path() / "a");
    ADD_FAILURE() << "no Failure";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + file.string() + ": Permission denied");
  }
  as_nobody.reset();
  EXPECT_EQ(process_environment("DOTENV_TEST_NEW"), std::nullopt);
}

TEST(MergeDotenv, InvalidUtf8FailsNamingTheLine) {
  // A bad_line of 0 marks a text that must be accepted; any other number is the line the message
  // must name.
  struct Case { const char* text; int bad_line; const char* why; };
  const Case k_cases[] = {
      {"DOTENV_TEST_NEW=caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n", 0, "two, three and four bytes"},
      {"A=1\nDOTENV_TEST_NEW=\xFF\n", 2, "stray byte"},
      {"A='x\ny'\nB=\xC0\xAF\n", 3, "overlong form, after a multi-line value"},
      {"B=\xED\xA0\x80\n", 1, "surrogate"},
      {"B=\xF4\x90\x80\x80\n", 1, "beyond U+10FFFF"},
      {"B=\xE2\x82", 1, "cut short at the end"},
      {"B=\xE2\x82x\n", 1, "continuation byte missing"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    TempDir t;
    const auto guard = test_support::ScopedEnv::without(k_merge_names);
    const fs::path file = t.write(".env", c.text);
    if (c.bad_line == 0) {
      EXPECT_NO_THROW(merge_dotenv(t.path()));
      EXPECT_EQ(process_environment("DOTENV_TEST_NEW"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
      continue;
    }
    try {
      merge_dotenv(t.path());
      ADD_FAILURE() << "no Failure";
    } catch (const Failure& e) {
      EXPECT_EQ(std::string(e.what()),
                file.string() + " is not valid UTF-8 (line " + std::to_string(c.bad_line) + ")");
    }
    EXPECT_EQ(process_environment("DOTENV_TEST_NEW"), std::nullopt) << "nothing is set";
  }
}

TEST(MergeDotenv, ValueThatWouldOutgrowTheLimitFailsBeforeSettingAnything) {
  std::ifstream in(fs::path(PROJECT_SOURCE_DIR) / "fuzz/regressions/dotenv/doubling.env", std::ios::binary);
  const std::string doubling((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first line has 5 bytes with its newline and each of the 40 others has 11, so 5 + 440 =
  // 445.
  ASSERT_EQ(doubling.size(), 445u) << "B=xx, then 40 lines B=${B}${B}: 2 TiB if expanded";
  TempDir t;
  auto guard = test_support::ScopedEnv::without(k_merge_names);
  // The valid line in front is there to be left unset: merge_dotenv() throws on the parse error
  // before its loop of setenv() calls.
  const fs::path file = t.write(".env", "DOTENV_TEST_NEW=1\n" + doubling);
  try {
    merge_dotenv(t.path());
    ADD_FAILURE() << "no Failure";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), file.string() + ": line 22: the value would be longer than 1 MiB");
  }
  EXPECT_EQ(process_environment("DOTENV_TEST_NEW"), std::nullopt) << "nothing is set";
}

}  // namespace
