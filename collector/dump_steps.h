// The steps that every dump takes for one counter buffer, per-launch or summed: where its
// file goes, the host buffer it is staged in, its copy back and its release (the launch
// protocol, collector/hw_collector.h, steps 4 and 5).
#pragma once

#include <filesystem>

#include "collector/hw_collector.h"

namespace tuskel {
namespace dump {

// Releases the staging buffer on every way out; a release the runtime refuses is a
// WARNING, as the other memory operations' failures are.
class HostBuffer {
 public:
  explicit HostBuffer(const char* entry_name) : entry_name_(entry_name) {}
  ~HostBuffer();
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  void** address() { return &ptr_; }
  void* get() const { return ptr_; }

 private:
  const char* const entry_name_;
  void* ptr_ = nullptr;
};

// Releases the device buffer and marks the entry done, whatever rtFree answers: a buffer
// the runtime refused to free is never handed to it again. True when it was released.
bool ReleaseDeviceBuffer(const char* entry_name, void*& buffer);

// Where one dump writes: the data directory's answer, asked once per dump and only when
// an entry is to be written, and the directory it names.
class DumpTarget {
 public:
  explicit DumpTarget(HwCollector& owner) : collector_(owner) {}
  const std::filesystem::path& path() {
    use();
    return data_path_;
  }
  const HwCollector::DataDirectoryUse& use();
  HwCollector& collector() { return collector_; }

 private:
  HwCollector& collector_;
  std::filesystem::path data_path_;
  bool asked_ = false;
  HwCollector::DataDirectoryUse use_;
};

// Whether the entry's file cannot be written (an empty data path, a data directory not
// used or not available): if so, the WARNING says why and the device buffer is released.
bool NoFileFor(DumpTarget& target, const char* entry_name, void*& buffer);

// Stages the device buffer in `host`, copies it back and releases it: true when the host
// buffer holds the copy and the runtime released the device buffer. On every way out the
// device buffer is released (and null), with a WARNING for what failed.
bool CopyBack(const char* entry_name, void*& buffer, HostBuffer& host);

// Writes one whole counter buffer's bytes as the file, with its DEBUG line; when
// `foreign_if_replaced`, a file that stood at the name is a WARNING (another process or run
// uses the directory). The writer reports its own failure with a WARNING naming the path.
bool WriteResultFile(const std::filesystem::path& file_path, const void* data,
                     bool foreign_if_replaced);

}  // namespace dump
}  // namespace tuskel
