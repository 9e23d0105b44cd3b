#include "tarvo_video_next/foundation/secure_store.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using Op = InMemorySecureStore::Op;

template <typename T>
T run(Task<T> task) {
  task.start();
  EXPECT_TRUE(task.done());
  return task.result();
}

TEST(InMemorySecureStore, StoresSharedAcrossInstancesOfOneKeychain) {
  InMemorySecureStore a;
  InMemorySecureStore b(a.keychain());
  run(a.write("k", "v1"));
  EXPECT_EQ(run(b.read("k")), "v1");
  run(b.write("k", "v2"));
  EXPECT_EQ(run(a.read("k")), "v2");
  run(a.remove("k"));
  EXPECT_EQ(run(b.read("k")), std::nullopt);
  run(b.remove("missing"));  // deleting nothing succeeds
  EXPECT_EQ(a.calls(Op::read, "k"), 3);  // counted across both instances
}

TEST(InMemorySecureStore, InjectsFailuresPerOperation) {
  InMemorySecureStore store;
  store.setEntry("k", "v");
  store.failNext(Op::read, 2);
  EXPECT_THROW(run(store.read("k")), StorageException);
  EXPECT_THROW(run(store.read("k")), StorageException);
  EXPECT_EQ(run(store.read("k")), "v");
  run(store.write("k", "w"));  // other operations are not affected

  store.failNext(Op::remove, -1);
  EXPECT_THROW(run(store.remove("k")), StorageException);
  EXPECT_THROW(run(store.remove("k")), StorageException);
  store.failNext(Op::remove, 0);
  run(store.remove("k"));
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
