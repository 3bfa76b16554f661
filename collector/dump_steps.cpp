#include "collector/dump_steps.h"

#include <cstring>

#include "collector/log.h"
#include "runtime/rt_memory.h"
#include "utils/file_writer.h"
#include "utils/result_file.h"

namespace tuskel {
namespace dump {

HostBuffer::~HostBuffer() {
  if (ptr_ == nullptr) return;
  const rtError_t error = rt::FreeHost()(ptr_);
  if (error != RT_ERROR_NONE) {
    LOG_WARNING("Host buffer %p of %s could not be released: error %d\n", ptr_, entry_name_, error);
  }
}

bool ReleaseDeviceBuffer(const char* entry_name, void*& buffer) {
  void* device = buffer;
  buffer = nullptr;
  const rtError_t error = rt::Free()(device);
  if (error != RT_ERROR_NONE) {
    LOG_WARNING("Device buffer %p of %s could not be released: error %d\n", device, entry_name,
                error);
    return false;
  }
  return true;
}

const HwCollector::DataDirectoryUse& DumpTarget::use() {
  if (!asked_) {
    use_ = collector_.UseDataDirectory(false);
    data_path_ = use_.directory;
    asked_ = true;
  }
  return use_;
}

bool NoFileFor(DumpTarget& target, const char* entry_name, void*& buffer) {
  using State = HwCollector::DataDirectoryUse::State;
  if (target.path().empty()) {
    LOG_WARNING("Result of %s was not written: the data path is empty\n", entry_name);
  } else if (target.use().state == State::kUsable) {
    return false;
  } else if (target.use().state == State::kNotMade) {
    LOG_WARNING("Result of %s was not written: the directory %s could not be made\n", entry_name,
                target.path().c_str());
  } else if (target.use().state == State::kRefused) {
    LOG_WARNING("Result of %s was not written: the data directory %s is not used\n", entry_name,
                target.path().c_str());
  } else {
    LOG_WARNING("Result of %s was not written: the data directory %s is not available: %s\n",
                entry_name, target.path().c_str(), strerror(target.use().error));
  }
  ReleaseDeviceBuffer(entry_name, buffer);
  return true;
}

bool CopyBack(const char* entry_name, void*& buffer, HostBuffer& host) {
  rtError_t error = rt::MallocHost()(host.address(), kCounterBufferSize, kRuntimeModuleId);
  if (error != RT_ERROR_NONE || host.get() == nullptr) {
    LOG_WARNING("Host buffer allocation for %s failed with error %d\n", entry_name, error);
    ReleaseDeviceBuffer(entry_name, buffer);
    return false;
  }
  error =
      rt::Memcpy()(host.get(), kCounterBufferSize, buffer, kCounterBufferSize, kMemcpyDeviceToHost);
  if (error != RT_ERROR_NONE) {
    LOG_WARNING("Copying the buffer of %s failed with error %d\n", entry_name, error);
    ReleaseDeviceBuffer(entry_name, buffer);
    return false;
  }
  return ReleaseDeviceBuffer(entry_name, buffer);
}

bool WriteResultFile(const std::filesystem::path& file_path, const void* data,
                     bool foreign_if_replaced) {
  bool replaced = false;
  if (!utils::WriteFile(file_path, data, kCounterBufferSize, &replaced)) return false;
  if (replaced && foreign_if_replaced) {
    LOG_WARNING(
        "Result file %s replaced a file this process did not write: another process or run "
        "uses the data directory\n",
        file_path.c_str());
  }
  LOG_DEBUG("Dumped %u bytes buffer to %s\n", kCounterBufferSize, file_path.c_str());
  return true;
}

}  // namespace dump
}  // namespace tuskel
