#include "program_lookup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(ProgramLookup, SearchDirsSkipEmptyAndRelativeEntries) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  const Case k_cases[] = {
      {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
      {":/usr/bin", {"/usr/bin"}},
      {"/usr/bin::/bin:", {"/usr/bin", "/bin"}},
      {".:bin:./x:/opt/bin", {"/opt/bin"}},
      {"", {}},
  };
  for (const Case& c : k_cases) EXPECT_EQ(program_search_dirs(c.path), c.want) << c.path;
}

class PathScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "program_lookup_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    m_dir = fs::canonical(templ);
    const char* old = std::getenv("PATH");
    m_old_path = old ? old : "";
    m_old_cwd = fs::current_path();
    for (const char* d : {"cwd", "bin", "plain"}) fs::create_directory(m_dir / d);
    for (const char* f : {"cwd/pbl-probe", "bin/pbl-probe", "plain/pbl-probe"}) std::ofstream(m_dir / f) << "#!/bin/sh\n";
    fs::permissions(m_dir / "cwd/pbl-probe", fs::perms::owner_all);
    fs::permissions(m_dir / "bin/pbl-probe", fs::perms::owner_all);
    fs::current_path(m_dir / "cwd");
  }
  void TearDown() override {
    fs::current_path(m_old_cwd);
    ::setenv("PATH", m_old_path.c_str(), 1);
    fs::remove_all(m_dir);
  }
  fs::path m_dir, m_old_cwd;
  std::string m_old_path;
};

TEST_F(PathScratch, TheWorkingDirectoryNeverSuppliesAProgram) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const std::string bin = (m_dir / "bin").string();
  const std::string plain = (m_dir / "plain").string();
  const Case k_cases[] = {
      {":" + bin, bin + "/pbl-probe"},
      {".:cwd:" + bin, bin + "/pbl-probe"},
      {":.", std::nullopt},
      {plain + ":" + bin, bin + "/pbl-probe"},  // not executable: the next one
      {plain, plain + "/pbl-probe"},            // exec then says why it cannot run
  };
  for (const Case& c : k_cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(find_program("pbl-probe"), c.want) << c.path;
  }
}

}  // namespace
