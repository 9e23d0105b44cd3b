#include "tarvo_video_next/foundation/secure_store.hpp"

#include <gtest/gtest.h>

#include "testing/video/event_loop.hpp"

namespace tarvo {
namespace {

using Op = InMemorySecureStore::Op;

using testing::runNow;

TEST(InMemorySecureStore, StoresSharedAcrossInstancesOfOneKeychain) {
  InMemorySecureStore a;
  InMemorySecureStore b(a.keychain());
  runNow(a.write("k", "v1"));
  EXPECT_EQ(runNow(b.read("k")), "v1");
  runNow(b.write("k", "v2"));
  EXPECT_EQ(runNow(a.read("k")), "v2");
  runNow(a.remove("k"));
  EXPECT_EQ(runNow(b.read("k")), std::nullopt);
  runNow(b.remove("missing"));  // deleting nothing succeeds
  EXPECT_EQ(a.calls(Op::read, "k"), 3);  // counted across both instances
}

TEST(InMemorySecureStore, InjectsFailuresPerOperation) {
  InMemorySecureStore store;
  store.setEntry("k", "v");
  store.failNext(Op::read, 2);
  EXPECT_THROW(runNow(store.read("k")), StorageException);
  EXPECT_THROW(runNow(store.read("k")), StorageException);
  EXPECT_EQ(runNow(store.read("k")), "v");
  runNow(store.write("k", "w"));  // other operations are not affected

  store.failNext(Op::remove, -1);
  EXPECT_THROW(runNow(store.remove("k")), StorageException);
  EXPECT_THROW(runNow(store.remove("k")), StorageException);
  store.failNext(Op::remove, 0);
  runNow(store.remove("k"));
  EXPECT_EQ(store.entry("k"), std::nullopt);
}

TEST(InMemorySecureStore, HeldOperationsFinishOnRelease) {
  InMemorySecureStore store;
  store.hold();
  auto write = store.write("k", "v");
  auto read = store.read("k");
  write.start();
  read.start();
  EXPECT_FALSE(write.done());
  EXPECT_EQ(store.entry("k"), std::nullopt);
  store.release();
  ASSERT_TRUE(write.done() && read.done());
  EXPECT_EQ(read.result(), "v");  // operations finish in the order they started
}

}  // namespace
}  // namespace tarvo
