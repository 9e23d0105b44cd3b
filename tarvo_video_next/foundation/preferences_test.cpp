#include "tarvo_video_next/foundation/preferences.hpp"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/errors.hpp"

namespace tarvo {
namespace {

TEST(QSettingsPreferences, KeepsValuesAcrossInstancesAndKeysWithSlashes) {
  QTemporaryDir dir;
  const auto path = dir.filePath("prefs.ini").toStdString();
  {
    QSettingsPreferences prefs(path);
    prefs.setString("tarvo.diag.events.v2", "[{\"seq\":1}]");
    prefs.setString("a/b", "slash");
    prefs.setString("gone", "x");
    prefs.remove("gone");
  }
  QSettingsPreferences again(path);
  EXPECT_EQ(again.getString("tarvo.diag.events.v2"), "[{\"seq\":1}]");
  EXPECT_EQ(again.getString("a/b"), "slash");
  EXPECT_EQ(again.getString("a"), std::nullopt);
  EXPECT_EQ(again.getString("gone"), std::nullopt);
}

TEST(QSettingsPreferences, AWriteThatCannotBeSavedFails) {
  QTemporaryDir dir;
  // The folder it would live in is a file.
  QFile blocker(dir.filePath("blocker"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  QSettingsPreferences prefs(dir.filePath("blocker/prefs.ini").toStdString());
  EXPECT_THROW(prefs.setString("k", "v"), StorageException);

  InMemoryPreferences memory;
  memory.setString("k", "v");
  memory.setFailing(true);
  EXPECT_THROW(memory.setString("k", "w"), StorageException);
  EXPECT_THROW(memory.remove("k"), StorageException);
  EXPECT_EQ(memory.getString("k"), "v");
}

}  // namespace
}  // namespace tarvo
