// The kernel name registry's state, read and set by its tests, so that each test states
// exactly what is recorded (the registry's own operations are what the tests judge).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collector/collector.h"

struct CollectorProbe {
  static uint32_t& launch_number(Collector& c) { return c.launch_number_; }
  static uint64_t& unrecorded_number(Collector& c) { return c.unrecorded_number_; }
  static std::map<void*, LaunchList>& launches(Collector& c) { return c.stream_launch_map_; }
  static std::map<void*, std::vector<UnrecordedBuffer>>& unrecorded(Collector& c) {
    return c.stream_unrecorded_buffers_;
  }
  static std::mutex& mutex(Collector& c) { return c.mutex_; }
  static size_t replaced_names(Collector& c) { return c.replaced_kernel_names_.size(); }
  static size_t handles(Collector& c) { return c.kernel_handle_name_map_.size(); }
  static size_t takes_under_way(Collector& c) { return c.takes_.size(); }

  static const KernelNames& handle_names(Collector& c, const void* handle) {
    return c.kernel_handle_name_map_[handle].names;
  }
  static void set_handle_names(Collector& c, const void* handle, KernelNames names) {
    c.kernel_handle_name_map_[handle] = Collector::HandleNames{std::move(names), {}};
  }

  // The names, the launch number and the recorded launches: what a failed check must
  // leave alone.
  struct State {
    uint32_t launch_number;
    std::map<const void*, std::string> stubs;
    std::map<const void*, std::vector<std::string>> handles;
    std::map<void*, LaunchList> launches;
    bool operator==(const State& o) const {
      return launch_number == o.launch_number && stubs == o.stubs && handles == o.handles &&
             launches == o.launches;
    }
  };
  static State Snapshot(const Collector& c) {
    State state{c.launch_number_, {}, {}, c.stream_launch_map_};
    for (const auto& [stub, name] : c.kernel_stub_name_map_) state.stubs[stub] = name.name;
    for (const auto& [handle, names] : c.kernel_handle_name_map_) {
      state.handles[handle] = names.names.Strings();
    }
    return state;
  }
};
