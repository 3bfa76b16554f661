// The registry's side of a synchronisation (the launch protocol, collector/hw_collector.h):
// its point, and the takes of what a point covers. A take moves the covered launches out
// of the registry under the lock and leaves the others in their order; the dump then
// writes and releases them without the lock, so that launches and dumps of other streams
// go on meanwhile. A take that must copy (a stream of which only some launches are
// covered) makes its copies first and changes the registry only once nothing more can
// fail, so an exception leaves the registry as it was.

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "collector/collector.h"
#include "collector/log.h"

namespace {

bool InFlight(const Collector::SyncPoint& point, void* buffer) {
  return std::binary_search(point.in_flight.begin(), point.in_flight.end(), buffer);
}

// Whether the launch was numbered before the point (launch numbers wrap).
bool NumberedBefore(const Collector::SyncPoint& point, uint32_t number) {
  return static_cast<uint32_t>(point.launch_number - number - 1) < 0x80000000u;
}

bool Covered(const Collector::SyncPoint& point, const RecordedLaunch& launch) {
  return NumberedBefore(point, launch.number) && !InFlight(point, launch.buffer);
}

bool Covered(const Collector::SyncPoint& point, const UnrecordedBuffer& kept) {
  return kept.number < point.unrecorded_number && !InFlight(point, kept.buffer);
}

// A summed record is covered when every launch that shares its buffer is: the latest was
// numbered before the point, and none of them was in flight at it.
bool Covered(const Collector::SyncPoint& point, const SummedLaunches& record) {
  return NumberedBefore(point, record.last_number) && !InFlight(point, record.buffer);
}

// One sequence split by the point, before anything moves: `whole` when every element is
// covered (it then moves without a copy), else the two halves as copies.
template <typename Sequence>
struct Split {
  bool whole = true;
  Sequence covered;
  Sequence left;
};

template <typename Sequence>
Split<Sequence> SplitByPoint(const Sequence& sequence, const Collector::SyncPoint& point) {
  Split<Sequence> split;
  for (const auto& element : sequence) {
    if (element.buffer == nullptr || !Covered(point, element)) split.whole = false;
  }
  if (split.whole) return split;
  for (const auto& element : sequence) {
    if (element.buffer == nullptr) continue;  // nothing to write or release
    if (Covered(point, element)) {
      split.covered.push_back(element);
    } else {
      split.left.push_back(element);
    }
  }
  return split;
}

// Moves the covered part of the map's entry into `taken`; an entry left empty goes.
// Nothing here allocates or throws.
template <typename Map, typename Sequence>
void MoveCovered(Map& map, typename Map::iterator it, Split<Sequence>& split, Sequence& taken) {
  if (split.whole) {
    taken = std::move(it->second);
    map.erase(it);
    return;
  }
  taken = std::move(split.covered);
  it->second = std::move(split.left);
  if (it->second.empty()) map.erase(it);
}

}  // namespace

Collector::SyncPoint Collector::PointNow(std::vector<void*> (*launches_in_flight)()) {
  std::lock_guard<std::mutex> lock(mutex_);
  SyncPoint point;
  point.launch_number = launch_number_;
  point.unrecorded_number = unrecorded_number_;
  point.in_flight = launches_in_flight();
  return point;
}

template <typename Wanted>
std::vector<Collector::TakenSummed> Collector::CoveredSummed(const SyncPoint& point,
                                                             Wanted wanted) const {
  std::vector<TakenSummed> covered;
  for (const auto& [stream, records] : stream_summed_map_) {
    if (!wanted(stream)) continue;
    TakenSummed taken{stream, {}};
    for (const SummedLaunches& record : records) {
      if (Covered(point, record)) taken.records.push_back(record);
    }
    if (!taken.records.empty()) covered.push_back(std::move(taken));
  }
  return covered;
}

template <typename Wanted>
void Collector::RemoveCoveredSummed(const SyncPoint& point, Wanted wanted) noexcept {
  for (auto it = stream_summed_map_.begin(); it != stream_summed_map_.end();) {
    std::vector<SummedLaunches>& records = it->second;
    if (wanted(it->first)) {
      records.erase(std::remove_if(records.begin(), records.end(),
                                   [&](const SummedLaunches& r) { return Covered(point, r); }),
                    records.end());
    }
    it = records.empty() ? stream_summed_map_.erase(it) : std::next(it);
  }
}

void Collector::PutBackSummed(TakenLaunches& taken) {
  for (TakenSummed& stream : taken.summed) {
    for (SummedLaunches& record : stream.records) {
      if (record.buffer == nullptr) continue;
      std::vector<SummedLaunches>& now = stream_summed_map_[stream.stream];
      // Launches of its kernel that began a newer record go on sharing that one.
      record.open = std::none_of(now.begin(), now.end(), [&](const SummedLaunches& other) {
        return other.open && other.kernel == record.kernel;
      });
      now.insert(now.begin(), record);
      record.buffer = nullptr;
    }
  }
  taken.summed.clear();
}

template <typename Wanted>
Collector::TakenLaunches Collector::TakeHeld(const SyncPoint& point, Take take, Wanted wanted) {
  // Every stream that holds something, in ascending order, each split by the point.
  struct StreamSplit {
    rtStream_t stream;
    std::map<void*, LaunchList>::iterator launches;
    std::map<void*, std::vector<UnrecordedBuffer>>::iterator unrecorded;
    Split<LaunchList> launch_split;
    Split<std::vector<UnrecordedBuffer>> unrecorded_split;
  };
  std::vector<StreamSplit> found;
  auto launches = stream_launch_map_.begin();
  auto unrecorded = stream_unrecorded_buffers_.begin();
  while (launches != stream_launch_map_.end() || unrecorded != stream_unrecorded_buffers_.end()) {
    StreamSplit stream{nullptr, stream_launch_map_.end(), stream_unrecorded_buffers_.end(), {}, {}};
    const bool from_launches =
        launches != stream_launch_map_.end() &&
        (unrecorded == stream_unrecorded_buffers_.end() || launches->first <= unrecorded->first);
    stream.stream = from_launches ? launches->first : unrecorded->first;
    if (launches != stream_launch_map_.end() && launches->first == stream.stream) {
      stream.launches = launches++;
    }
    if (unrecorded != stream_unrecorded_buffers_.end() && unrecorded->first == stream.stream) {
      stream.unrecorded = unrecorded++;
    }
    if (!wanted(stream.stream)) continue;
    if (stream.launches != stream_launch_map_.end()) {
      stream.launch_split = SplitByPoint(stream.launches->second, point);
    }
    if (stream.unrecorded != stream_unrecorded_buffers_.end()) {
      stream.unrecorded_split = SplitByPoint(stream.unrecorded->second, point);
    }
    found.push_back(std::move(stream));
  }
  TakenLaunches taken;
  taken.streams.resize(found.size());
  taken.summed = CoveredSummed(point, wanted);
  takes_.push_back(take);
  // From here on nothing throws.
  RemoveCoveredSummed(point, wanted);
  taken.ticket = take.ticket;
  ++next_ticket_;
  for (size_t i = 0; i < found.size(); ++i) {
    StreamSplit& stream = found[i];
    TakenStream& out = taken.streams[i];
    out.stream = stream.stream;
    if (stream.launches != stream_launch_map_.end()) {
      MoveCovered(stream_launch_map_, stream.launches, stream.launch_split, out.launches);
    }
    if (stream.unrecorded != stream_unrecorded_buffers_.end()) {
      MoveCovered(stream_unrecorded_buffers_, stream.unrecorded, stream.unrecorded_split,
                  out.unrecorded);
    }
  }
  return taken;
}

Collector::TakenLaunches Collector::TakeCovered(rtStream_t stream, const SyncPoint& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  return TakeHeld(point, Take{next_ticket_, false, stream},
                  [stream](rtStream_t candidate) { return candidate == stream; });
}

Collector::TakenLaunches Collector::TakeAllCovered(const SyncPoint& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  return TakeHeld(point, Take{next_ticket_, true, nullptr}, [](rtStream_t) { return true; });
}

void Collector::PutBack(TakenLaunches& taken) {
  for (TakenStream& stream : taken.streams) {
    LaunchList rest;
    for (const RecordedLaunch& launch : stream.launches) {
      if (launch.buffer != nullptr) rest.push_back(launch);
    }
    std::vector<UnrecordedBuffer> kept;
    for (const UnrecordedBuffer& buffer : stream.unrecorded) {
      if (buffer.buffer != nullptr) kept.push_back(buffer);
    }
    if (!rest.empty()) {
      auto it = stream_launch_map_.find(stream.stream);
      if (it != stream_launch_map_.end()) {
        for (const RecordedLaunch& launch : it->second) rest.push_back(launch);
        it->second = std::move(rest);
      } else {
        stream_launch_map_.emplace(stream.stream, std::move(rest));
      }
    }
    if (!kept.empty()) {
      std::vector<UnrecordedBuffer>& now = stream_unrecorded_buffers_[stream.stream];
      kept.insert(kept.end(), now.begin(), now.end());
      now = std::move(kept);
    }
    // Gone back: the take holds it no more.
    stream.launches = LaunchList();
    stream.unrecorded.clear();
  }
}

void Collector::FinishTake(TakenLaunches& taken) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  auto mine = std::find_if(takes_.begin(), takes_.end(),
                           [&](const Take& take) { return take.ticket == taken.ticket; });
  // A take begun before a fork, in the parent: its launches are the parent's to write.
  if (mine == takes_.end()) return;
  const Take finished = *mine;
  // The details of the launches written go; those put back keep theirs.
  for (const TakenStream& stream : taken.streams) {
    for (const RecordedLaunch& launch : stream.launches) {
      if (launch.buffer == nullptr) details_.Release(launch.details);
    }
  }
  try {
    PutBackSummed(taken);
    PutBack(taken);
  } catch (const std::exception& error) {
    size_t lost = 0;
    for (const TakenStream& stream : taken.streams) {
      for (const RecordedLaunch& launch : stream.launches) lost += launch.buffer != nullptr;
    }
    for (const TakenSummed& stream : taken.summed) {
      for (const SummedLaunches& record : stream.records) {
        if (record.buffer != nullptr) lost += record.launches;
      }
    }
    LOG_WARNING("%zu launches taken for a dump could not be kept for a later one: %s\n", lost,
                error.what());
  }
  takes_.erase(mine);
  ReleaseReplacedNamesIfIdle();
  takes_ended_.notify_all();
  // Launches this take covers may be held by an earlier take still under way: the
  // synchronisation returns once that one has written them too. But the earlier one may
  // itself wait for this thread (a runtime whose memory operation hands work to another
  // thread that synchronises, and waits for it), so the wait is bounded; the launches are
  // written all the same, by the take that holds them.
  const bool earlier_done = takes_ended_.wait_for(lock, kLongestWaitForEarlierTakes, [&] {
    return std::none_of(takes_.begin(), takes_.end(), [&](const Take& other) {
      return other.ticket < finished.ticket &&
             (finished.device || other.device || other.stream == finished.stream);
    });
  });
  if (!earlier_done && finished.device) {
    LOG_WARNING(
        "Device synchronisation returns while another one still writes launches it "
        "covers\n");
  } else if (!earlier_done) {
    LOG_WARNING(
        "Synchronisation of stream %p returns while another one still writes launches "
        "it covers\n",
        finished.stream);
  }
}

Collector::Pending Collector::PendingLaunches() {
  std::lock_guard<std::mutex> lock(mutex_);
  Pending pending;
  for (const auto& entry : stream_launch_map_) {
    if (entry.second.empty()) continue;
    pending.launches += entry.second.size();
    ++pending.streams;
  }
  for (const auto& [stream, records] : stream_summed_map_) {
    size_t launches = 0;
    for (const SummedLaunches& record : records) launches += record.launches;
    if (launches == 0) continue;
    pending.launches += launches;
    auto it = stream_launch_map_.find(stream);
    if (it == stream_launch_map_.end() || it->second.empty()) ++pending.streams;
  }
  return pending;
}

uint64_t Collector::RecordedLaunches() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recorded_launches_;
}

void Collector::ForgetLaunchesAfterFork() {
  stream_launch_map_.clear();
  stream_summed_map_.clear();
  stream_unrecorded_buffers_.clear();
  details_.ReleaseAll();
  recorded_launches_ = 0;
  takes_.clear();
  // Waiters of the parent's threads may be registered with it; the child has none.
  new (&takes_ended_) std::condition_variable();
  ReleaseReplacedNamesIfIdle();
}
