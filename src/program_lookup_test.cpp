/*
 * Checks the PATH splitting on fixed strings, then the lookup against real files in a temporary
 * directory. The fixture puts a pbl-probe into each of three directories and moves into one of
 * them, so a lookup through an empty or "." entry would find a file it must not return. Both tests
 * loop over tables whose why text SCOPED_TRACE adds to a failure.
 */
#include "program_lookup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

TEST(ProgramLookup, SearchDirsSkipEmptyAndRelativeEntries) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
    const char* why;
  };
  const Case k_cases[] = {
      {"/usr/bin:/bin", {"/usr/bin", "/bin"}, "in order"},
      {":/usr/bin", {"/usr/bin"}, "a leading empty entry means the working directory: skipped"},
      {"/usr/bin::/bin:", {"/usr/bin", "/bin"}, "inner and trailing empty entries skipped"},
      {".:bin:./x:/opt/bin", {"/opt/bin"}, "relative entries skipped"},
      {"", {}, "an empty PATH searches nowhere"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(program_search_dirs(c.path), c.want) << c.path;
  }
}

// Works in `cwd`, beside `bin` (an executable pbl-probe) and `plain` (one that
// is not executable); `cwd` holds an executable pbl-probe too.
class PathScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"cwd", "bin", "plain"}) fs::create_directory(m_dir / d);
    // Each temporary stream closes at the end of its statement. The files start without an execute
    // bit, and plain/pbl-probe stays that way.
    for (const char* f : {"cwd/pbl-probe", "bin/pbl-probe", "plain/pbl-probe"}) std::ofstream(m_dir / f) << "#!/bin/sh\n";
    fs::permissions(m_dir / "cwd/pbl-probe", fs::perms::owner_all);
    fs::permissions(m_dir / "bin/pbl-probe", fs::perms::owner_all);
    m_cwd.emplace(m_dir / "cwd");
  }
  const test_support::TempDir m_dir;
  // Optional so that the move waits until SetUp() has made the directory; declared after m_dir, it
  // is destroyed first.
  std::optional<test_support::ScopedCwd> m_cwd;
};

TEST_F(PathScratch, TheWorkingDirectoryNeverSuppliesAProgram) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
    const char* why;
  };
  const std::string bin = (m_dir / "bin").string();
  const std::string plain = (m_dir / "plain").string();
  const Case k_cases[] = {
      {":" + bin, bin + "/pbl-probe", "an empty entry does not find the one here"},
      {".:cwd:" + bin, bin + "/pbl-probe", "nor do . and a relative name"},
      {":.", std::nullopt, "only the working directory: not found"},
      {plain + ":" + bin, bin + "/pbl-probe", "not executable: the next one"},
      {plain, plain + "/pbl-probe", "only one that is not executable: exec then says why"},
  };
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    // Lives for one iteration, so each case sets PATH anew.
    const test_support::ScopedEnv path("PATH", c.path);
    EXPECT_EQ(find_program("pbl-probe"), c.want) << c.path;
  }
}

}  // namespace
