#include "tarvo_video_next/files/file_transfer_io.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "testing/video/event_loop.hpp"
#include "testing/video/lock_holder.hpp"
#include "testing/video/temp_folder.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::runNow;

using tarvo::testing::LockHolder;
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
  const auto made = makeStagingFolder(dir.path());
  const std::string& staging = made.path;
  EXPECT_EQ(fs::path(staging).parent_path(), fs::path(dir.path()));
  EXPECT_EQ(fs::path(staging).filename().string().rfind("tarvo-file-", 0), 0u);
  EXPECT_GT(fs::path(staging).filename().string().size(), std::string("tarvo-file-").size());
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(makeStagingFolder(dir.path()).path, staging);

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

// What a start finds in the temp folder, and what of it goes: only staging folders of this user that nobody
// holds; nothing through a link.
TEST(StagingFolder, AStartRemovesOnlyTheStagingFoldersNobodyHolds) {
  TempFolder dir, outside;
  const std::string parent = dir / "tmp";
  fs::create_directory(parent);
  writeFile(outside / "keep.txt", "outside");
  fs::create_directory(outside / "folder");
  writeFile(outside / "folder/keep.txt", "outside");

  std::vector<StagingFolder> ours;                   // held by this process, as a running channel holds them
  std::vector<std::unique_ptr<LockHolder>> holders;  // held by other processes
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    std::function<std::string()> plant;  // gives the entry's path
    bool removed;
  } entries[] = {
      {"held by this process", [&] {
         ours.push_back(makeStagingFolder(parent));
         writeFile(ours.back().path + "/part.bin", "partial");
         return ours.back().path;
       }, false},
      {"held by another process", [&] {
         auto made = makeStagingFolder(parent);
         const std::string path = made.path;
         writeFile(path + "/part.bin", "partial");
         made.lock.release();
         holders.push_back(std::make_unique<LockHolder>(path, LOCK_EX));
         EXPECT_TRUE(holders.back()->held());
         return path;
       }, false},
      {"left by a run that has gone, with a folder and links inside", [&] {
         auto made = makeStagingFolder(parent);
         writeFile(made.path + "/part.bin", std::string(100000, 'p'));
         fs::create_directory(made.path + "/sub");
         writeFile(made.path + "/sub/x", "x");
         fs::create_symlink(outside / "keep.txt", made.path + "/link-to-file");
         fs::create_directory_symlink(outside / "folder", made.path + "/sub/link-to-folder");
         made.lock.release();
         return made.path;
       }, true},
      {"left by a run before staging folders were held", [&] {
         fs::create_directory(parent + "/tarvo-file-Old123");
         writeFile(parent + "/tarvo-file-Old123/big-mid.bin", "partial");
         return parent + "/tarvo-file-Old123";
       }, true},
      {"a link named as a staging folder", [&] {
         fs::create_directory_symlink(outside / "folder", parent + "/tarvo-file-Lnk123");
         return parent + "/tarvo-file-Lnk123";
       }, false},
      {"a file named as one", [&] {
         writeFile(parent + "/tarvo-file-Fil123", "file");
         return parent + "/tarvo-file-Fil123";
       }, false},
      {"a folder of another user", [&] {
         fs::create_directory(parent + "/tarvo-file-Oth123");
         writeFile(parent + "/tarvo-file-Oth123/theirs", "theirs");
         if (root) {
           EXPECT_EQ(::chown((parent + "/tarvo-file-Oth123").c_str(), 65534, 65534), 0);
         }
         return parent + "/tarvo-file-Oth123";
       }, !root},
      {"a shorter name", [&] {
         fs::create_directory(parent + "/tarvo-file-abc");
         return parent + "/tarvo-file-abc";
       }, false},
      {"a longer name", [&] {
         fs::create_directory(parent + "/tarvo-file-abcdefg");
         return parent + "/tarvo-file-abcdefg";
       }, false},
      {"a name of other characters", [&] {
         fs::create_directory(parent + "/tarvo-file-ab.def");
         return parent + "/tarvo-file-ab.def";
       }, false},
      {"another app's folder", [&] {
         fs::create_directory(parent + "/other-file-Abc123");
         return parent + "/other-file-Abc123";
       }, false},
  };
  std::vector<std::string> paths, expected;
  for (const auto& e : entries) {
    paths.push_back(e.plant());
    if (e.removed) expected.push_back(paths.back());
  }
  auto removed = removeAbandonedStagingFolders(parent);
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(entries[i].what);
    EXPECT_EQ(fs::exists(fs::symlink_status(paths[i])), !entries[i].removed);
  }
  EXPECT_EQ(readFile(ours.front().path + "/part.bin"), "partial");
  EXPECT_EQ(readFile(outside / "keep.txt"), "outside");
  EXPECT_EQ(readFile(outside / "folder/keep.txt"), "outside");

  // Once the other process has gone its folder is left over too; the folder this process holds stays.
  const std::string theirs = paths[1];
  holders.clear();
  EXPECT_EQ(removeAbandonedStagingFolders(parent), std::vector<std::string>{theirs});
  EXPECT_TRUE(fs::exists(ours.front().path));
  EXPECT_TRUE(removeAbandonedStagingFolders(parent).empty());

  // Let go after its removal, a channel's folder is simply gone; let go before it, the next start takes it.
  removeTree(ours.front().path);
  ours.front().lock.release();
  ours.push_back(makeStagingFolder(parent));
  const std::string dropped = ours.back().path;
  ours.back().lock.release();
  EXPECT_EQ(removeAbandonedStagingFolders(parent), std::vector<std::string>{dropped});
  EXPECT_TRUE(removeAbandonedStagingFolders(dir / "missing").empty());
}

// The runs of the app in one temp folder: a run begins alone only while no other run holds the lock file.
TEST(RunLock, ARunIsAloneOnlyWhileNoOtherRunIsGoingOn) {
  TempFolder dir;
  const std::string lockFile = dir / ("tarvo-agent-" + std::to_string(::geteuid()) + ".lock");
  {
    const auto first = RunLock::join(dir.path());
    EXPECT_TRUE(first.alone());
    EXPECT_TRUE(first.held());
    const auto second = RunLock::join(dir.path());
    EXPECT_FALSE(second.alone());
    EXPECT_TRUE(second.held()) << "a run that is not alone is still marked as running";
  }
  EXPECT_TRUE(RunLock::join(dir.path()).alone()) << "both runs have gone";
  {
    LockHolder other(lockFile, LOCK_SH);
    ASSERT_TRUE(other.held());
    EXPECT_FALSE(RunLock::join(dir.path()).alone()) << "a run in another process";
  }
  EXPECT_TRUE(RunLock::join(dir.path()).alone());

  // A lock file that is not a regular file of this user tells nothing: never alone.
  fs::remove(lockFile);
  writeFile(dir / "elsewhere", "");
  fs::create_symlink(dir / "elsewhere", lockFile);
  EXPECT_FALSE(RunLock::join(dir.path()).alone());
  EXPECT_FALSE(RunLock::join(dir.path()).held());
  fs::remove(lockFile);
  ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0);
  EXPECT_FALSE(RunLock::join(dir.path()).alone());
  fs::remove(lockFile);
  if (::geteuid() == 0) {
    writeFile(lockFile, "");
    ASSERT_EQ(::chown(lockFile.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(RunLock::join(dir.path()).alone());
  }
  EXPECT_FALSE(RunLock::join(dir / "missing").alone());
}

}  // namespace
}  // namespace tarvo
