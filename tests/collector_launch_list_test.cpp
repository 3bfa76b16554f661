// The per-stream launch list: entries in blocks of a fixed size, in recording order
// across the blocks' boundaries, never moved by later appends; and the registry's
// appends, whose blocks, stream entries and long names are made before the lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collector/collector.h"
#include "collector/launch_list.h"

namespace {

constexpr size_t kBlock = LaunchList::kBlockEntries;

void* Buffer(size_t i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + i)); }
std::string Name(size_t i) { return "k_" + std::to_string(i); }

LaunchList Filled(size_t n) {
  LaunchList list;
  for (size_t i = 0; i < n; ++i) list.emplace_back(Name(i), Buffer(i));
  return list;
}

std::vector<std::pair<std::string, void*>> Entries(const LaunchList& list) {
  return {list.begin(), list.end()};
}

TEST(LaunchList, EntriesComeBackInOrderAcrossBlockBoundaries) {
  for (size_t n :
       {size_t{0}, size_t{1}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 2 * kBlock + 1}) {
    SCOPED_TRACE(n);
    const LaunchList list = Filled(n);
    EXPECT_EQ(list.size(), n);
    EXPECT_EQ(list.empty(), n == 0);
    const auto entries = Entries(list);
    ASSERT_EQ(entries.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(entries[i].first, Name(i));
      EXPECT_EQ(entries[i].second, Buffer(i));
    }
    // A full last block has no room; the next append needs a block.
    EXPECT_EQ(list.has_room(), n % kBlock != 0);

    LaunchList copy = list;
    EXPECT_EQ(copy, list);
    LaunchList moved = std::move(copy);
    EXPECT_EQ(moved, list);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved from is empty
    EXPECT_EQ(copy.begin(), copy.end());
    if (n > 0) {
      moved.begin()->second = nullptr;
      EXPECT_NE(moved, list) << "the same size, one entry differs";
      EXPECT_NE(Filled(n - 1), list);
    }
  }
}

TEST(LaunchList, AppendsNeverMoveTheEntriesBefore) {
  LaunchList list;
  list.emplace_back(Name(0), Buffer(0));
  const std::pair<std::string, void*>* first = &*list.begin();
  const char* first_name = first->first.data();
  for (size_t i = 1; i < 3 * kBlock; ++i) list.emplace_back(Name(i), Buffer(i));
  EXPECT_EQ(&*list.begin(), first);
  EXPECT_EQ(list.begin()->first.data(), first_name);
}

TEST(LaunchList, ABlockAddedAheadHoldsTheNextAppendsWithoutAllocating) {
  LaunchList list = Filled(kBlock);
  ASSERT_FALSE(list.has_room());
  list.AddBlock(LaunchList::NewBlock());
  // An empty last block changes neither the size nor what iteration sees.
  EXPECT_EQ(list.size(), kBlock);
  EXPECT_EQ(list, Filled(kBlock));
  ASSERT_TRUE(list.has_room());
  std::string name = Name(kBlock);
  list.AppendInRoom(std::move(name), Buffer(kBlock));
  EXPECT_EQ(list, Filled(kBlock + 1));

  LaunchList fresh;
  EXPECT_FALSE(fresh.has_room());
  fresh.AddBlock(LaunchList::NewBlock());
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(fresh.begin(), fresh.end());
}

class Registry : public Collector {
 public:
  using Collector::launch_number_;
  using Collector::stream_launch_map_;
};

// Launches on two streams with a name longer than the room reserved for entry names: the
// registry makes the stream entries, the blocks and the longer names' room outside its
// lock, and every launch lands in order under its number.
TEST(LaunchList, TheRegistryAppendsAcrossBlocksAndStreams) {
  Registry registry;
  static const char stub = 0;
  const std::string long_name(100, 'x');
  registry.AddKernelStubName(&stub, long_name.c_str());
  void* const streams[] = {Buffer(1), Buffer(2)};
  constexpr size_t kLaunches = 2 * kBlock + 3;
  for (size_t i = 0; i < kLaunches; ++i) registry.AddKernelByStub(streams[i % 2], &stub, Buffer(i));
  ASSERT_EQ(registry.stream_launch_map_.size(), 2u);
  for (size_t s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const LaunchList& list = registry.stream_launch_map_[streams[s]];
    size_t i = s;
    for (const auto& [name, buffer] : list) {
      EXPECT_EQ(name, long_name + "_" + std::to_string(i));
      EXPECT_EQ(buffer, Buffer(i));
      i += 2;
    }
    EXPECT_EQ(list.size(), (kLaunches + 1 - s) / 2);
  }
  EXPECT_EQ(registry.launch_number_, kLaunches);

  // After a dump removed a stream's entry, its next launch starts a new one.
  registry.stream_launch_map_.erase(streams[0]);
  registry.AddKernelByStub(streams[0], &stub, Buffer(9));
  EXPECT_EQ(registry.stream_launch_map_[streams[0]],
            (LaunchList{{long_name + "_" + std::to_string(kLaunches), Buffer(9)}}));
}

// Threads appending to one stream across many block boundaries: each launch once, in
// the order of its number.
TEST(LaunchList, ConcurrentAppendsToOneStreamCrossBlocksInNumberOrder) {
  Registry registry;
  static const char stub = 0;
  registry.AddKernelStubName(&stub, "k");
  constexpr int kThreads = 4;
  constexpr size_t kEach = 3 * kBlock;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry] {
      for (size_t i = 0; i < kEach; ++i) registry.AddKernelByStub(Buffer(0), &stub, Buffer(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const LaunchList& list = registry.stream_launch_map_[Buffer(0)];
  ASSERT_EQ(list.size(), kThreads * kEach);
  size_t expected = 0;
  for (const auto& entry : list) EXPECT_EQ(entry.first, Name(expected++));
}

}  // namespace
