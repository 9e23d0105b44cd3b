#include "tarvo_video_next/files/file_transfer_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/video/event_loop.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::runNow;

using tarvo::testing::TempFolder;

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileNames, NumberedNames) {
  const struct {
    const char* name;
    int n;
    const char* want;
  } cases[] = {
      {"report.pdf", 1, "report (1).pdf"},
      {".env", 1, ".env (1)"},
      {"Makefile", 2, "Makefile (2)"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"name.", 3, "name (3)."},
      {"报告.docx", 12, "报告 (12).docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberedName(c.name, c.n), c.want) << c.name;
}

TEST(FileSaving, TakesTheFirstFreeNameAndOverwritesNothing) {
  TempFolder dir;
  writeFile(dir / "a.txt", "one");
  writeFile(dir / "a (1).txt", "two");
  auto created = createFreeFile(dir.path(), "a.txt");
  EXPECT_EQ(created.path, dir / "a (2).txt");
  const std::string text = "three";
  created.writer.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  created.writer.close();
  EXPECT_EQ(readFile(dir / "a.txt"), "one");
  EXPECT_EQ(readFile(dir / "a (1).txt"), "two");
  EXPECT_EQ(readFile(dir / "a (2).txt"), "three");
}

TEST(FileSaving, NeverWritesThroughALink) {
  TempFolder dir, elsewhere;
  writeFile(elsewhere / "target", "keep");
  ASSERT_EQ(::symlink((elsewhere / "target").c_str(), (dir / "b.bin").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere / "missing").c_str(), (dir / "b (1).bin").c_str()), 0);  // dangling
  auto created = createFreeFile(dir.path(), "b.bin");
  EXPECT_EQ(created.path, dir / "b (2).bin");
  EXPECT_EQ(readFile(elsewhere / "target"), "keep");
  EXPECT_FALSE(fs::exists(elsewhere / "missing"));
}

TEST(FileSaving, OtherFailuresEndTheSave) {
  TempFolder dir;
  try {
    createFreeFile(dir / "no-such-folder", "a.txt");
    FAIL() << "created a file in a missing folder";
  } catch (const FileIoException& e) {
    EXPECT_EQ(e.error(), ENOENT);
  }
}

TEST(StagingFolder, PrivateFolderWithThePrefix) {
  TempFolder dir;
  const auto staging = makeStagingFolder(dir.path());
  EXPECT_EQ(fs::path(staging).parent_path(), fs::path(dir.path()));
  EXPECT_EQ(fs::path(staging).filename().string().rfind("tarvo-file-", 0), 0u);
  EXPECT_GT(fs::path(staging).filename().string().size(), std::string("tarvo-file-").size());
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(makeStagingFolder(dir.path()), staging);

  // The staging file is created private and replaces nothing through a link.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (staging + "/x").c_str()), 0);
  EXPECT_THROW(FileWriter::replace(staging + "/x"), FileIoException);
  EXPECT_FALSE(fs::exists(dir / "outside"));
  auto w = FileWriter::replace(staging + "/y");
  ASSERT_EQ(::stat((staging + "/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  removeTree(staging);
  EXPECT_FALSE(fs::exists(staging));
}

TEST(FileStream, ReadsInBlocksAndCopies) {
  TempFolder dir;
  const std::string content(150000, 'z');
  writeFile(dir / "src", content);
  auto stream = openFileStream(dir / "src", 65536);
  std::vector<std::size_t> sizes;
  while (auto block = runNow(stream->next())) sizes.push_back(block->size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 18928}));
  EXPECT_EQ(fileLength(dir / "src"), 150000);
  EXPECT_FALSE(fileLength(dir / "none"));
  EXPECT_THROW(openFileStream(dir / "none"), FileIoException);

  auto out = FileWriter::createNew(dir / "copy");
  copyFileInto(dir / "src", out);
  out.close();
  EXPECT_EQ(readFile(dir / "copy"), content);
}

}  // namespace
}  // namespace tarvo
