#include <cstdlib>
#include <mutex>

#include "collector/hw_collector.h"
#include "utils/check.h"

void HwCollector::AddInstrumentedBinary(const rtDevBinary_t* binary, void* handle) {
  TUSKEL_ASSERT(binary != nullptr);
  TUSKEL_ASSERT(handle != nullptr);
  std::lock_guard<std::mutex> lock(binaries_mutex_);
  TUSKEL_ASSERT(instrumented_binary_handle_map_.count(handle) == 0);
  instrumented_binary_handle_map_[handle] = binary;
}

const rtDevBinary_t* HwCollector::TakeInstrumentedBinary(void* handle) {
  TUSKEL_ASSERT(handle != nullptr);
  std::lock_guard<std::mutex> lock(binaries_mutex_);
  auto it = instrumented_binary_handle_map_.find(handle);
  if (it == instrumented_binary_handle_map_.end()) return nullptr;
  const rtDevBinary_t* binary = it->second;
  instrumented_binary_handle_map_.erase(it);
  return binary;
}

void HwCollector::ReturnInstrumentedBinary(const rtDevBinary_t* binary, void* handle) {
  TUSKEL_ASSERT(binary != nullptr);
  TUSKEL_ASSERT(handle != nullptr);
  std::lock_guard<std::mutex> lock(binaries_mutex_);
  instrumented_binary_handle_map_.emplace(handle, binary);
}

void HwCollector::ReleaseInstrumentedBinary(const rtDevBinary_t* binary) const {
  TUSKEL_ASSERT(binary != nullptr);
  TUSKEL_ASSERT(binary->data != nullptr);
  free(const_cast<void*>(binary->data));
  delete binary;
}
