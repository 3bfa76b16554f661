// The per-stream launch list: entries in blocks of a fixed size, in recording order
// across the blocks' boundaries, never moved by later appends; and the registry's
// appends, whose blocks and stream entries are made before the lock, with entries that
// refer to the registry's kernel names, and which touch at most two fresh pages each.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collector/collector.h"
#include "collector/launch_list.h"
#include "tests/support/collector_probe.h"
#include "tests/support/process.h"

namespace {

constexpr size_t kFirst = LaunchList::kFirstBlockEntries;
constexpr size_t kLargest = LaunchList::kLargestBlockEntries;

// How many entries the first `blocks` blocks of a list hold together.
size_t HeldByBlocks(size_t blocks) {
  size_t held = 0;
  size_t capacity = kFirst;
  for (size_t i = 0; i < blocks; ++i) {
    held += capacity;
    capacity = std::min(2 * capacity, kLargest);
  }
  return held;
}

void* Buffer(size_t i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + i)); }
RecordedLaunch Launch(size_t i) { return {"k", static_cast<uint32_t>(i), Buffer(i)}; }

LaunchList Filled(size_t n) {
  LaunchList list;
  for (size_t i = 0; i < n; ++i) list.push_back(Launch(i));
  return list;
}

std::vector<RecordedLaunch> Entries(const LaunchList& list) { return {list.begin(), list.end()}; }

TEST(LaunchList, EntriesComeBackInOrderAcrossBlockBoundaries) {
  // The blocks grow from the first's size to the largest, which later blocks keep.
  size_t blocks_to_largest = 1;
  while (HeldByBlocks(blocks_to_largest) - HeldByBlocks(blocks_to_largest - 1) < kLargest) {
    ++blocks_to_largest;
  }
  std::vector<size_t> boundaries = {HeldByBlocks(1), HeldByBlocks(2),
                                    HeldByBlocks(blocks_to_largest),
                                    HeldByBlocks(blocks_to_largest + 1)};
  std::vector<size_t> sizes = {0};
  for (size_t b : boundaries) sizes.insert(sizes.end(), {b - 1, b, b + 1});
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const LaunchList list = Filled(n);
    EXPECT_EQ(list.size(), n);
    EXPECT_EQ(list.empty(), n == 0);
    const auto entries = Entries(list);
    ASSERT_EQ(entries.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(entries[i], Launch(i));
    // A full last block has no room; the next append needs a block.
    const bool full = n == 0 || std::count(boundaries.begin(), boundaries.end(), n) > 0;
    EXPECT_EQ(list.has_room(), !full);

    LaunchList copy = list;
    EXPECT_EQ(copy, list);
    LaunchList moved = std::move(copy);
    EXPECT_EQ(moved, list);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved from is empty
    EXPECT_EQ(copy.begin(), copy.end());
    if (n > 0) {
      moved.begin()->buffer = nullptr;
      EXPECT_NE(moved, list) << "the same size, one entry differs";
      EXPECT_NE(Filled(n - 1), list);
    }
  }
}

TEST(LaunchList, AppendsNeverMoveTheEntriesBefore) {
  LaunchList list;
  list.push_back(Launch(0));
  const RecordedLaunch* first = &*list.begin();
  for (size_t i = 1; i < HeldByBlocks(3); ++i) list.push_back(Launch(i));
  EXPECT_EQ(&*list.begin(), first);
  EXPECT_EQ(*first, Launch(0));
}

TEST(LaunchList, ABlockAddedAheadHoldsTheNextAppendsWithoutAllocating) {
  LaunchList list = Filled(kFirst);
  ASSERT_FALSE(list.has_room());
  EXPECT_EQ(list.next_block_entries(), 2 * kFirst);
  list.AddBlock(LaunchList::NewBlock(list.next_block_entries()));
  // An empty last block changes neither the size nor what iteration sees.
  EXPECT_EQ(list.size(), kFirst);
  EXPECT_EQ(list, Filled(kFirst));
  ASSERT_TRUE(list.has_room());
  list.AppendInRoom(Launch(kFirst));
  EXPECT_EQ(list, Filled(kFirst + 1));

  LaunchList fresh;
  EXPECT_FALSE(fresh.has_room());
  EXPECT_EQ(fresh.next_block_entries(), kFirst);
  fresh.AddBlock(LaunchList::NewBlock(fresh.next_block_entries()));
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(fresh.begin(), fresh.end());
}

// The largest block fills one page with its header and the allocator's size word, and a
// list reaches it after a few blocks.
TEST(LaunchList, TheLargestBlockFillsOnePage) {
  const size_t bytes = sizeof(LaunchList::Block) + kLargest * sizeof(RecordedLaunch) +
                       LaunchList::kAllocatorWordBytes;
  EXPECT_LE(bytes, LaunchList::kPageBytes);
  EXPECT_GT(bytes + sizeof(RecordedLaunch), LaunchList::kPageBytes);
  LaunchList list;
  std::vector<size_t> capacities;
  while (capacities.empty() || capacities.back() != kLargest) {
    capacities.push_back(list.next_block_entries());
    list.AddBlock(LaunchList::NewBlock(capacities.back()));
    while (list.has_room()) list.AppendInRoom(Launch(list.size()));
    ASSERT_LE(capacities.size(), 4u);
  }
  EXPECT_EQ(capacities, (std::vector<size_t>{kFirst, 2 * kFirst, kLargest}));
  EXPECT_EQ(list.next_block_entries(), kLargest);
}

using Registry = Collector;
using Probe = CollectorProbe;

// Launches on two streams: the registry makes the stream entries and the blocks outside
// its lock, and every launch lands in order under its number, its entry name built from
// the registered name.
TEST(LaunchList, TheRegistryAppendsAcrossBlocksAndStreams) {
  Registry registry;
  static const char stub = 0;
  const std::string long_name(100, 'x');
  registry.AddKernelStubName(&stub, long_name.c_str());
  void* const streams[] = {Buffer(1), Buffer(2)};
  const size_t kLaunches = 2 * HeldByBlocks(2) + 3;
  for (size_t i = 0; i < kLaunches; ++i) registry.AddKernelByStub(streams[i % 2], &stub, Buffer(i));
  ASSERT_EQ(Probe::launches(registry).size(), 2u);
  for (size_t s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const LaunchList& list = Probe::launches(registry)[streams[s]];
    size_t i = s;
    for (const RecordedLaunch& launch : list) {
      EXPECT_EQ(launch.EntryName(), long_name + "_" + std::to_string(i));
      EXPECT_EQ(launch.buffer, Buffer(i));
      i += 2;
    }
    EXPECT_EQ(list.size(), (kLaunches + 1 - s) / 2);
  }
  EXPECT_EQ(Probe::launch_number(registry), kLaunches);

  // After a synchronisation took a stream's launches, its next launch starts a new list.
  Collector::TakenLaunches taken =
      registry.TakeCovered(streams[0], registry.PointNow([] { return std::vector<void*>(); }));
  ASSERT_EQ(taken.streams.size(), 1u);
  EXPECT_EQ(taken.streams[0].launches.size(), (kLaunches + 1) / 2);
  for (RecordedLaunch& launch : taken.streams[0].launches) launch.buffer = nullptr;  // written
  registry.FinishTake(taken);
  registry.AddKernelByStub(streams[0], &stub, Buffer(9));
  EXPECT_EQ(Probe::launches(registry)[streams[0]],
            (LaunchList{{long_name, static_cast<uint32_t>(kLaunches), Buffer(9)}}));
}

long MinorFaultsOfThisThread() {
  struct rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// While launches pile up on one stream, the registry's append of each, the block it makes
// for the next ones included, touches at most two fresh pages; the common append, into
// room, none. Counted on a thread of its own, whose allocations come from fresh memory.
// The sanitizers' allocators lay blocks out their own way, with shadow memory beside.
TEST(LaunchList, EachLaunchOfABacklogTouchesAtMostTwoFreshPages) {
  if (!tuskel::test::SanitizerRuntime().empty()) GTEST_SKIP() << "the plain allocator only";
  Registry registry;
  static const char stub = 0;
  registry.AddKernelStubName(&stub, "k");
  constexpr size_t kLaunches = 300000;
  long most = 0;
  size_t faulting_in_room = 0;
  size_t faulting = 0;
  std::thread launcher([&] {
    // A stream's first launch also makes its map entry.
    registry.AddKernelByStub(Buffer(0), &stub, Buffer(0));
    for (size_t i = 1; i < kLaunches; ++i) {
      const LaunchList& list = Probe::launches(registry)[Buffer(0)];
      const bool room = list.has_room();
      const long before = MinorFaultsOfThisThread();
      registry.AddKernelByStub(Buffer(0), &stub, Buffer(i));
      const long faults = MinorFaultsOfThisThread() - before;
      most = std::max(most, faults);
      if (faults > 0) ++faulting;
      if (faults > 0 && room) ++faulting_in_room;
    }
  });
  launcher.join();
  ASSERT_EQ(Probe::launches(registry)[Buffer(0)].size(), kLaunches);
  EXPECT_LE(most, 2) << faulting << " launches touched fresh pages";
  EXPECT_EQ(faulting_in_room, 0u);
  // 32 bytes an entry: the backlog's pages were fresh, so launches did meet them.
  EXPECT_GE(faulting, kLaunches * sizeof(RecordedLaunch) / LaunchList::kPageBytes / 2);
}

// Threads appending to one stream across many block boundaries: each launch once, in
// the order of its number.
TEST(LaunchList, ConcurrentAppendsToOneStreamCrossBlocksInNumberOrder) {
  Registry registry;
  static const char stub = 0;
  registry.AddKernelStubName(&stub, "k");
  constexpr int kThreads = 4;
  const size_t kEach = HeldByBlocks(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry, kEach] {
      for (size_t i = 0; i < kEach; ++i) registry.AddKernelByStub(Buffer(0), &stub, Buffer(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const LaunchList& list = Probe::launches(registry)[Buffer(0)];
  ASSERT_EQ(list.size(), kThreads * kEach);
  size_t expected = 0;
  for (const RecordedLaunch& launch : list)
    EXPECT_EQ(launch.EntryName(), "k_" + std::to_string(expected++));
}

}  // namespace
