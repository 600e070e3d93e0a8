// `make install` and `make uninstall` into a folder of their own: the
// stripped executable and the three completion scripts where the shells
// look for them, then an uninstall that removes those four files and nothing
// else. The install runs the build tree's own install rules (component "vel",
// so a real install's manifest stays as it is) and the uninstall runs the
// script `make uninstall` runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "e2e/vel_home.hpp"
#include "support/build_paths.hpp"
#include "support/spawn_env.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

ProcessResult run(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env = {{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}};
  return run_process(options);
}

// Every file below `root`, relative to it.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
}

ProcessResult uninstall(const fs::path& manifest) {
  // Paths joined as paths: g++ 12 warns wrongly (array-bounds) about short
  // strings concatenated here.
  const fs::path script = velmora::testing::source_dir() / "cmake" / "uninstall.cmake";
  std::string define = "-DMANIFEST=";
  define.append(manifest.native());
  return run({VEL_CMAKE_COMMAND, std::move(define), "-P", script.native()});
}

TEST(Install, PutsTheStrippedExecutableAndCompletionsUnderThePrefixAndUninstallRemovesOnlyThem) {
  TempDir prefix;
  // What other packages put into the same folders survives the uninstall.
  put(prefix / "bin/other-tool", "#!/bin/sh\n");
  put(prefix / "share/bash-completion/completions/git", "# git\n");
  const std::set<std::string> others = {"bin/other-tool", "share/bash-completion/completions/git"};

  auto installed = run({VEL_CMAKE_COMMAND, "--install", velmora::testing::build_dir().string(), "--prefix",
                        prefix.path().string(), "--strip", "--component", "vel"});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  std::set<std::string> expected = others;
  for (const char* file : {"bin/vel", "share/bash-completion/completions/vel",
                           "share/zsh/site-functions/_vel", "share/fish/vendor_completions.d/vel.fish"}) {
    expected.insert(file);
  }
  EXPECT_EQ(files_below(prefix.path()), expected);

  const std::string vel = (prefix / "bin/vel").string();
  auto version = run({vel, "--version"});
  ASSERT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, run({velmora::testing::vel_binary(), "--version"}).out);
  const auto readelf = velmora::testing::find_on_path("readelf");
  ASSERT_TRUE(readelf.has_value()) << "readelf (binutils) is not on PATH";
  auto sections = run({readelf->string(), "--section-headers", "--wide", vel});
  ASSERT_EQ(sections.exit_code, 0) << sections.err;
  EXPECT_THAT(sections.out, Not(HasSubstr(".symtab")));
  EXPECT_THAT(sections.out, Not(HasSubstr(".debug_info")));

  // Each script is what the installed program prints for its shell.
  const std::pair<const char*, const char*> scripts[] = {
      {"bash", "share/bash-completion/completions/vel"},
      {"zsh", "share/zsh/site-functions/_vel"},
      {"fish", "share/fish/vendor_completions.d/vel.fish"}};
  for (const auto& [shell, file] : scripts) {
    auto printed = run({vel, "completions", shell});
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_EQ(read_file(prefix / file), printed.out) << shell;
  }
  EXPECT_THAT(read_file(prefix / "share/zsh/site-functions/_vel"), ::testing::StartsWith("#compdef vel\n"));

  auto removed = uninstall(velmora::testing::build_dir() / "install_manifest_vel.txt");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(files_below(prefix.path()), others);
}

TEST(Install, UninstallWithoutAManifestFailsAndRemovesNothing) {
  TempDir dir;
  put(dir / "bin/vel", "keep");
  auto removed = uninstall(dir / "install_manifest.txt");
  EXPECT_NE(removed.exit_code, 0);
  EXPECT_THAT(removed.err, HasSubstr("nothing to uninstall"));
  EXPECT_EQ(read_file(dir / "bin/vel"), "keep");
}

}  // namespace
}  // namespace velmora::testing
