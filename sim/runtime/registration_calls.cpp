// The entry points that register and unregister device binaries and kernel stubs.
#include <cinttypes>

#include "runtime/rt_api.h"
#include "sim/runtime/state.h"

namespace tuskel {
namespace sim {
namespace {

// Shared by rtDevBinaryRegister and rtRegisterAllKernel; f picks the failure rules that apply and
// the name in the trace. An injected failure skips both the argument checks and the registry, so
// *handle stays unwritten, as it does when the arguments are refused.
rtError_t RegisterBinary(Function f, const rtDevBinary_t* bin, void** handle) {
  State& s = GetState();
  CallGuard guard(s);
  const char* name = kFunctionNames[f];
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(f, &rc);
  // Handled apart because the trace at the end reads the fields of *bin. An injected code is kept
  // over the invalid-value one.
  if (bin == nullptr) {
    if (!injected) rc = kErrorInvalidValue;
    if (s.trace.on()) s.trace.Line("%s rc=%d bin=null%s", name, rc, InjectedSuffix(injected));
    return rc;
  }
  // Stays 0, and is traced as handle=0x0, unless the registry gives out a handle.
  uintptr_t value = 0;
  if (!injected) {
    if (handle == nullptr || bin->data == nullptr || bin->length == 0) {
      rc = kErrorInvalidValue;
    } else {
      value = s.registry.Register(bin->data, bin->length);
      *handle = reinterpret_cast<void*>(value);
    }
  }
  if (s.trace.on()) {
    // Worked out again for the trace, since Register answers only the handle. The null check is
    // needed here too: refused and injected calls also reach this point.
    bool instrumented = bin->data != nullptr && Registry::IsInstrumented(bin->data, bin->length);
    s.trace.Line("%s rc=%d handle=0x%" PRIxPTR " magic=0x%" PRIx32 " version=%" PRIu32
                 " length=%" PRIu64 " instrumented=%d data=0x%" PRIxPTR "%s",
                 name, rc, value, bin->magic, bin->version, bin->length, instrumented ? 1 : 0,
                 Addr(bin->data), InjectedSuffix(injected));
  }
  return rc;
}

rtError_t UnregisterBinary(void* handle) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kDevBinaryUnRegister, &rc);
  // The short circuit matters: an injected failure must leave the handle registered, so that a
  // later call can still unregister it.
  if (!injected && !s.registry.Unregister(Addr(handle))) rc = kErrorInvalidHandle;
  if (s.trace.on()) {
    s.trace.Line("rtDevBinaryUnRegister rc=%d handle=0x%" PRIxPTR "%s", rc, Addr(handle),
                 InjectedSuffix(injected));
  }
  return rc;
}

rtError_t RegisterFunction(void* binHandle, const void* stubFunc, const char_t* stubName,
                           const void* devFunc, uint32_t funcMode) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kFunctionRegister, &rc);
  // devFunc and funcMode play no part in the result; they only appear in the trace.
  if (!injected) rc = s.registry.RegisterFunction(Addr(binHandle), stubFunc, stubName);
  if (s.trace.on()) {
    // The string from Escape is a temporary that lives until this whole statement ends, so its
    // c_str() stays valid during the call.
    s.trace.Line("rtFunctionRegister rc=%d handle=0x%" PRIxPTR " stub=0x%" PRIxPTR
                 " name=%s devFunc=0x%" PRIxPTR " funcMode=%" PRIu32 "%s",
                 rc, Addr(binHandle), Addr(stubFunc),
                 stubName == nullptr ? "null" : Escape(stubName).c_str(), Addr(devFunc), funcMode,
                 InjectedSuffix(injected));
  }
  return rc;
}

}  // namespace
}  // namespace sim
}  // namespace tuskel

extern "C" {

rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle) {
  return tuskel::sim::RegisterBinary(tuskel::sim::kDevBinaryRegister, bin, handle);
}

rtError_t rtRegisterAllKernel(const rtDevBinary_t* bin, void** handle) {
  return tuskel::sim::RegisterBinary(tuskel::sim::kRegisterAllKernel, bin, handle);
}

rtError_t rtDevBinaryUnRegister(void* handle) { return tuskel::sim::UnregisterBinary(handle); }

rtError_t rtFunctionRegister(void* binHandle, const void* stubFunc, const char_t* stubName,
                             const void* devFunc, uint32_t funcMode) {
  return tuskel::sim::RegisterFunction(binHandle, stubFunc, stubName, devFunc, funcMode);
}

}  // extern "C"
