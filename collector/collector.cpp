// The kernel name registry. Names are learnt at registration time (stub functions, and
// the ELF symbols of a registered binary per handle); a launch is recorded with its
// kernel's name and the next launch number, which make its entry name. A failed check
// writes a WARNING line carrying the check's words and changes no map and no launch
// number; the application goes on.

#include "collector/collector.h"

#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/brief_lock.h"
#include "collector/log.h"
#include "elf/elf.h"
#include "utils/check.h"
#include "utils/result_file.h"

namespace {

// Everything the ELF reader hands over, released on every way out of a reading.
struct ElfReading {
  tuskel::elf::rtElfData data{};
  tuskel::elf::rtElfKernel* kernels = nullptr;

  ElfReading() = default;
  ElfReading(const ElfReading&) = delete;
  ElfReading& operator=(const ElfReading&) = delete;
  ~ElfReading() {
    delete[] kernels;
    delete[] data.section_headers;
  }
};

// Whether the text after the name's last "_" equals the key text as a whole.
bool EndsWithKey(std::string_view name, std::string_view key) {
  const std::string_view::size_type at = name.rfind('_');
  if (at == std::string_view::npos || at + 1 == name.size()) return false;
  return name.substr(at + 1) == key;
}

// Names of symbols are rarely longer; a longer one only makes the text grow once more.
constexpr size_t kTypicalNameBytes = 32;

}  // namespace

void Collector::ReleaseReplacedNamesIfIdle() {
  if (!LaunchesPending()) replaced_kernel_names_.clear();
}

void Collector::ConfigureLaunchFilters(const char* kernel_filter, const char* skip,
                                       const char* count) {
  if (kernel_filter != nullptr) launch_filter_.SetKernelFilter(kernel_filter);
  if (skip != nullptr) launch_filter_.SetLaunchSkip(skip);
  if (count != nullptr) launch_filter_.SetLaunchCount(count);
}

void Collector::KeepUnrecordedBuffer(rtStream_t stream, void* buffer) {
  if (buffer == nullptr) return;
  stream_unrecorded_buffers_[stream].push_back({buffer, unrecorded_number_});
  ++unrecorded_number_;
}

void Collector::AddKernelStubName(const void* stub_func, const char* name) {
  TUSKEL_CHECK_OR_RETURN(stub_func != nullptr);
  TUSKEL_CHECK_OR_RETURN(name != nullptr);
  const bool passes = !launch_filter_.kernel_filter_on() || launch_filter_.Passes(name);
  std::lock_guard<std::mutex> lock(mutex_);
  TUSKEL_CHECK_OR_RETURN(kernel_stub_name_map_.count(stub_func) == 0);
  kernel_stub_name_map_.emplace(stub_func, StubName{name, passes});
  LOG_DEBUG("Kernel name %s added for stub %p\n", name, stub_func);
}

void Collector::AddKernelHandleNames(const void* handle, const rtDevBinary_t* bin) {
  TUSKEL_CHECK_OR_RETURN(handle != nullptr);
  TUSKEL_CHECK_OR_RETURN(bin != nullptr);

  // The reading is the costly part and the reader is reentrant: no lock here.
  ElfReading reading;
  reading.data.image_size = bin->length;
  // The reader only reads the image.
  reading.kernels = tuskel::elf::ProcessObject(
      const_cast<char*>(static_cast<const char*>(bin->data)), &reading.data);
  const tuskel::elf::rtElfKernel* kernels = reading.kernels;
  const tuskel::elf::rtElfData& elf_data = reading.data;
  TUSKEL_CHECK_OR_RETURN(kernels != nullptr);
  TUSKEL_CHECK_OR_RETURN(elf_data.kernel_num > 0);

  KernelNames names;
  names.Reserve(elf_data.kernel_num, kTypicalNameBytes);
  for (uint32_t i = 0; i < elf_data.kernel_num; ++i) {
    LOG_DEBUG("Found kernel %s in binary %p\n", kernels[i].name, static_cast<const void*>(bin));
    names.Add(tuskel::result_file::RecordedKernelName(kernels[i].name));
  }
  std::vector<bool> passes;
  if (launch_filter_.kernel_filter_on()) {
    passes.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      passes.push_back(launch_filter_.Passes(std::string(names[i])));
    }
  }

  // Made before the lock; a handle registered anew gives its node to the old names.
  HandleNameMap scratch;
  scratch.emplace(handle, HandleNames{std::move(names), std::move(passes)});
  auto node = scratch.extract(scratch.begin());
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = kernel_handle_name_map_.find(handle);
  if (it != kernel_handle_name_map_.end()) {
    LOG_WARNING("Kernel handles map already contains handle %p\n", handle);
    auto replaced = kernel_handle_name_map_.extract(it);
    kernel_handle_name_map_.insert(std::move(node));
    if (LaunchesPending()) replaced_kernel_names_.push_back(std::move(replaced));
  } else {
    kernel_handle_name_map_.insert(std::move(node));
  }
}

// What a launch's name look-up found: the kernel's name and whether it passes the kernel
// filter, or the words of the check that failed.
struct Collector::NameLookup {
  std::string_view name;
  const char* failed_check = nullptr;  // null when found
  bool passes = true;
};

Collector::NameLookup Collector::FindStubName(const void* stub_func) const {
  if (stub_func == nullptr) return {{}, "stub_func != nullptr"};
  auto it = kernel_stub_name_map_.find(stub_func);
  if (it == kernel_stub_name_map_.end()) return {{}, "it != kernel_stub_name_map_.end()"};
  return {it->second.name, nullptr, it->second.passes};
}

Collector::NameLookup Collector::FindTilingKeyName(const void* handle, uint64_t tiling_key) const {
  if (handle == nullptr) return {{}, "handle != nullptr"};
  auto it = kernel_handle_name_map_.find(handle);
  if (it == kernel_handle_name_map_.end()) return {{}, "it != kernel_handle_name_map_.end()"};
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), tiling_key).ptr;
  const std::string_view key(digits, static_cast<size_t>(end - digits));
  const KernelNames& names = it->second.names;
  const std::vector<bool>& passes = it->second.passes;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!EndsWithKey(names[i], key)) continue;
    return {names[i], nullptr, passes.empty() || passes[i]};
  }
  return {{}, "!kernel_name.empty()"};
}

namespace {

using StreamNode = std::map<void*, LaunchList>::node_type;

// A stream's entry for the stream launch list, made outside the map (and outside the
// lock), with room for its first launches.
StreamNode NewStreamNode(rtStream_t stream) {
  std::map<void*, LaunchList> scratch;
  LaunchList launches;
  launches.AddBlock(LaunchList::NewBlock(launches.next_block_entries()));
  scratch.emplace(stream, std::move(launches));
  return scratch.extract(scratch.begin());
}

}  // namespace

template <typename Find>
void Collector::RecordLaunch(rtStream_t stream, void* buffer, const LaunchDetails* details,
                             Find find_name) {
  // The common case, a named launch on a stream whose list has room, takes the lock once
  // and makes nothing; the DEBUG line and every other case go the whole way.
  if (!tuskel::log::Enabled(tuskel::log::kDebug)) {
    tuskel::BriefLock lock(mutex_);
    const NameLookup found = find_name();
    if (found.failed_check == nullptr) {
      auto it = stream_launch_map_.find(stream);
      if (it != stream_launch_map_.end() && it->second.has_room()) {
        const uint32_t id = details != nullptr ? details_.Keep(*details) : 0;
        it->second.AppendInRoom({found.name, NextLaunchNumber(), buffer, id});
        return;
      }
    }
  }
  RecordLaunchFully(stream, buffer, details, find_name);
}

template <typename Find>
void Collector::RecordLaunchFully(rtStream_t stream, void* buffer, const LaunchDetails* details,
                                  Find find_name) {
  const char* failed_check = nullptr;
  std::string debug_name;  // built only when the DEBUG line will be written
  // What the append needs is made without the lock: where the stream's list turns out to
  // need them, its map entry or its next block. The lock is then taken again; the list
  // can only have changed in ways that need less.
  StreamNode node;
  LaunchList::BlockPtr block;
  for (;;) {
    bool need_node = false;
    size_t need_block = 0;  // entries of the block to make
    {
      tuskel::BriefLock lock(mutex_);
      const NameLookup found = find_name();
      if (found.failed_check != nullptr) {
        failed_check = found.failed_check;
        KeepUnrecordedBuffer(stream, buffer);
        break;
      }
      auto it = stream_launch_map_.find(stream);
      if (it == stream_launch_map_.end() && node.empty()) {
        need_node = true;
      } else {
        if (it == stream_launch_map_.end())
          it = stream_launch_map_.insert(std::move(node)).position;
        LaunchList& launches = it->second;
        if (!launches.has_room() && block == nullptr) {
          need_block = launches.next_block_entries();
        } else {
          if (!launches.has_room()) launches.AddBlock(std::move(block));
          const uint32_t id = details != nullptr ? details_.Keep(*details) : 0;
          const RecordedLaunch launch{found.name, NextLaunchNumber(), buffer, id};
          launches.AppendInRoom(launch);
          if (tuskel::log::Enabled(tuskel::log::kDebug)) debug_name = launch.EntryName();
          break;
        }
      }
    }
    if (need_node) node = NewStreamNode(stream);
    if (need_block > 0) block = LaunchList::NewBlock(need_block);
  }
  if (failed_check != nullptr) {
    LOG_WARNING("Check failed: %s\n", failed_check);
    return;
  }
  LOG_DEBUG("Make pair %s -> (%p, %p)\n", debug_name.c_str(), stream, buffer);
}

void Collector::AddKernelByStub(rtStream_t stream, const void* stub_func, void* buffer,
                                const LaunchDetails* details) {
  RecordLaunch(stream, buffer, details, [&] { return FindStubName(stub_func); });
}

void Collector::AddKernelByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key,
                                     void* buffer, const LaunchDetails* details) {
  RecordLaunch(stream, buffer, details, [&] { return FindTilingKeyName(handle, tiling_key); });
}

template <typename Find>
void* Collector::ShareSummed(rtStream_t stream, void* fresh, const LaunchDetails* details,
                             MarkInFlight mark_in_flight, Find find_name) {
  const char* failed_check = nullptr;
  void* shared = nullptr;
  {
    tuskel::BriefLock lock(mutex_);
    const NameLookup found = find_name();
    if (found.failed_check != nullptr) {
      if (fresh == nullptr) return nullptr;
      failed_check = found.failed_check;
      mark_in_flight(fresh);
      KeepUnrecordedBuffer(stream, fresh);
      shared = fresh;
    } else {
      auto it = stream_summed_map_.find(stream);
      SummedLaunches* record = nullptr;
      if (it != stream_summed_map_.end()) {
        for (SummedLaunches& candidate : it->second) {
          if (candidate.open && candidate.kernel == found.name) record = &candidate;
        }
      }
      if (record == nullptr) {
        if (fresh == nullptr) return nullptr;
        SummedLaunches made;
        made.kernel = found.name;
        made.buffer = fresh;
        if (details != nullptr) made.first = *details;
        std::vector<SummedLaunches>& records = stream_summed_map_[stream];
        records.push_back(made);
        record = &records.back();
      }
      record->last_number = NextLaunchNumber();
      ++record->launches;
      shared = record->buffer;
      mark_in_flight(shared);
    }
  }
  if (failed_check != nullptr) LOG_WARNING("Check failed: %s\n", failed_check);
  return shared;
}

void* Collector::ShareSummedByStub(rtStream_t stream, const void* stub_func, void* fresh,
                                   const LaunchDetails* details, MarkInFlight mark_in_flight) {
  return ShareSummed(stream, fresh, details, mark_in_flight,
                     [&] { return FindStubName(stub_func); });
}

void* Collector::ShareSummedByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key,
                                        void* fresh, const LaunchDetails* details,
                                        MarkInFlight mark_in_flight) {
  return ShareSummed(stream, fresh, details, mark_in_flight,
                     [&] { return FindTilingKeyName(handle, tiling_key); });
}

template <typename Find>
bool Collector::ChooseLaunch(Find find_name) {
  NameLookup found;
  std::string debug_name;  // copied only when the DEBUG line will be written
  {
    tuskel::BriefLock lock(mutex_);
    found = find_name();
    if (found.failed_check == nullptr && tuskel::log::Enabled(tuskel::log::kDebug)) {
      debug_name = std::string(found.name);
    }
  }
  if (found.failed_check != nullptr) {
    LOG_WARNING("Check failed: %s\n", found.failed_check);
    return false;
  }
  // Only launches that pass the kernel filter count against the skip and the count.
  if (found.passes && launch_filter_.TakeLaunch()) return true;
  LOG_DEBUG("Launch of %s was left out by the launch filters\n", debug_name.c_str());
  return false;
}

bool Collector::ChooseLaunchByStub(const void* stub_func) {
  return ChooseLaunch([&] { return FindStubName(stub_func); });
}

bool Collector::ChooseLaunchByTilingKey(const void* handle, uint64_t tiling_key) {
  return ChooseLaunch([&] { return FindTilingKeyName(handle, tiling_key); });
}
