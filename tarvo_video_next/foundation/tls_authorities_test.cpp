// The authorities trusted beside the system's store: read from the file and the folders the platform's
// variables name, anew when they change; what cannot be read is said, and the rest is still read.

#include "tarvo_video_next/foundation/tls_authorities.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/video/scoped_environment.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo {
namespace {

std::string pemOf(const std::string& name) {
  return "-----BEGIN CERTIFICATE-----\n" + name + "\n-----END CERTIFICATE-----\n";
}

TEST(EnvironmentAuthoritiesTest, TheFileAndTheFoldersOfTheVariablesAreRead) {
  testing::TempFolder folder;
  std::filesystem::create_directories(folder / "one");
  std::filesystem::create_directories(folder / "two/nested");
  std::ofstream(folder / "bundle.pem") << pemOf("BUNDLE");
  std::ofstream(folder / "one/a1b2c3d4.0") << pemOf("HASHED");
  std::ofstream(folder / "two/other.pem") << pemOf("OTHER");
  std::ofstream(folder / "two/nested/deep.pem") << pemOf("DEEP");

  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> dirs;
    std::vector<std::string> read;
    std::size_t problems;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, {}, 0},
      {"the file", folder / "bundle.pem", std::nullopt, {"BUNDLE"}, 0},
      {"two folders, files only", std::nullopt, folder / "one" + ":" + folder / "two", {"HASHED", "OTHER"}, 0},
      {"both, with an empty folder entry", folder / "bundle.pem", ":" + folder / "one", {"BUNDLE", "HASHED"}, 0},
      {"a file that is not there", folder / "missing.pem", folder / "one", {"HASHED"}, 1},
      {"a folder that is not there", std::nullopt, folder / "none" + ":" + folder / "two", {"OTHER"}, 1},
      {"a folder as the file", folder / "one", std::nullopt, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnvironment env;
    env.set("SSL_CERT_FILE", c.file);
    env.set("SSL_CERT_DIR", c.dirs);
    const auto authorities = environmentAuthorities();
    for (const auto& name : {"BUNDLE", "HASHED", "OTHER", "DEEP"}) {
      const bool wanted = std::find(c.read.begin(), c.read.end(), name) != c.read.end();
      EXPECT_EQ(authorities.pem.find(pemOf(name)) != std::string::npos, wanted) << name;
    }
    EXPECT_EQ(authorities.problems.size(), c.problems);
  }
}

TEST(EnvironmentAuthoritiesTest, AChangedVariableIsReadAgain) {
  testing::TempFolder folder;
  std::ofstream(folder / "first.pem") << pemOf("FIRST");
  std::ofstream(folder / "second.pem") << pemOf("SECOND");
  testing::ScopedEnvironment env;
  env.set("SSL_CERT_DIR", std::nullopt);
  env.set("SSL_CERT_FILE", folder / "first.pem");
  EXPECT_EQ(environmentAuthorities().pem, pemOf("FIRST"));
  env.set("SSL_CERT_FILE", folder / "second.pem");
  EXPECT_EQ(environmentAuthorities().pem, pemOf("SECOND"));
  env.set("SSL_CERT_FILE", std::nullopt);
  EXPECT_EQ(environmentAuthorities().pem, "");
}

}  // namespace
}  // namespace tarvo
