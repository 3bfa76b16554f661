/* The least that a preload library recording every launch has to do, written plainly in
 * C: the floor under the collector's launch cost. Per rtKernelLaunch:
 *
 *   - the look-up of the real function, on every call, as the interposition frame wants;
 *   - the host block: the application's arguments copied, the counter buffer's address
 *     behind them;
 *   - the 16 MiB device buffer (rtMalloc) and its clearing (rtMemset);
 *   - one lock, around the look-up of the stub's kernel name and the append of the launch
 *     (name, launch number, stream, buffer) to the list of launches waiting for a
 *     synchronisation;
 *   - the launch with the extended block, and the release of the block.
 *
 * rtFunctionRegister records the stub's name. Nothing is ever written out: launches and
 * their buffers wait until the process ends, as in the launch benchmark, which never
 * synchronises. Whatever fails goes to the application's launch unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))
#define COUNTER_BYTES 16777216u

typedef int32_t rtError_t;
typedef rtError_t (*LaunchFunction)(const void*, uint32_t, void*, uint32_t, void*, void*);
typedef rtError_t (*RegisterFunction)(void*, const void*, const char*, const void*, uint32_t);

/* Bound by the dynamic linker to the runtime the application loaded. */
rtError_t rtMalloc(void** devPtr, uint64_t size, uint32_t type, uint16_t moduleId)
    __attribute__((weak));
rtError_t rtMemset(void* devPtr, uint64_t destMax, uint32_t value, uint64_t count)
    __attribute__((weak));

/* Stub -> kernel name, open addressing; grows at half full. */
struct NameSlot {
  const void* stub;
  char* name;
};

/* One launch waiting for a synchronisation. */
struct Launch {
  const char* name;
  uint32_t number;
  void* stream;
  void* buffer;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct NameSlot* names;
static size_t names_capacity;
static size_t names_used;
static struct Launch* launches;
static size_t launches_capacity;
static size_t launches_used;
static uint32_t launch_number;

static size_t SlotOf(const void* stub, size_t capacity) {
  uint64_t h = (uint64_t)(uintptr_t)stub * 0x9e3779b97f4a7c15ull;
  return (size_t)(h >> 32) & (capacity - 1);
}

static struct NameSlot* FindSlot(struct NameSlot* table, size_t capacity, const void* stub) {
  size_t i = SlotOf(stub, capacity);
  while (table[i].stub != NULL && table[i].stub != stub) i = (i + 1) & (capacity - 1);
  return &table[i];
}

/* Called with the lock held. */
static int AddName(const void* stub, const char* name) {
  if (2 * (names_used + 1) > names_capacity) {
    size_t capacity = names_capacity ? 2 * names_capacity : 64;
    struct NameSlot* table = calloc(capacity, sizeof(*table));
    if (table == NULL) return 0;
    for (size_t i = 0; i < names_capacity; ++i) {
      if (names[i].stub != NULL) *FindSlot(table, capacity, names[i].stub) = names[i];
    }
    free(names);
    names = table;
    names_capacity = capacity;
  }
  struct NameSlot* slot = FindSlot(names, names_capacity, stub);
  if (slot->stub != NULL) return 1; /* the first name stays */
  slot->name = strdup(name);
  if (slot->name == NULL) return 0;
  slot->stub = stub;
  ++names_used;
  return 1;
}

/* Called with the lock held. */
static int AppendLaunch(const char* name, void* stream, void* buffer) {
  if (launches_used == launches_capacity) {
    size_t capacity = launches_capacity ? 2 * launches_capacity : 1024;
    struct Launch* grown = realloc(launches, capacity * sizeof(*grown));
    if (grown == NULL) return 0;
    launches = grown;
    launches_capacity = capacity;
  }
  struct Launch* launch = &launches[launches_used++];
  launch->name = name;
  launch->number = launch_number++;
  launch->stream = stream;
  launch->buffer = buffer;
  return 1;
}

EXPORT rtError_t rtFunctionRegister(void* binHandle, const void* stubFunc, const char* stubName,
                                    const void* devFunc, uint32_t funcMode) {
  RegisterFunction real = (RegisterFunction)dlsym(RTLD_NEXT, "rtFunctionRegister");
  if (real == NULL) abort();
  rtError_t result = real(binHandle, stubFunc, stubName, devFunc, funcMode);
  if (result == 0 && stubFunc != NULL && stubName != NULL) {
    pthread_mutex_lock(&lock);
    AddName(stubFunc, stubName);
    pthread_mutex_unlock(&lock);
  }
  return result;
}

EXPORT rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args,
                                uint32_t argsSize, void* smDesc, void* stream) {
  LaunchFunction real = (LaunchFunction)dlsym(RTLD_NEXT, "rtKernelLaunch");
  if (real == NULL) abort();
  if (args == NULL || argsSize == 0 || rtMalloc == NULL || rtMemset == NULL) {
    return real(stubFunc, blockDim, args, argsSize, smDesc, stream);
  }
  const uint32_t size = argsSize + (uint32_t)sizeof(void*);
  unsigned char* block = malloc(size);
  if (block == NULL) return real(stubFunc, blockDim, args, argsSize, smDesc, stream);
  void* buffer = NULL;
  if (rtMalloc(&buffer, COUNTER_BYTES, 2, 33) != 0) {
    free(block);
    return real(stubFunc, blockDim, args, argsSize, smDesc, stream);
  }
  rtMemset(buffer, COUNTER_BYTES, 0, COUNTER_BYTES);
  memcpy(block, args, argsSize);
  memcpy(block + argsSize, &buffer, sizeof(buffer));

  pthread_mutex_lock(&lock);
  const char* name = NULL;
  if (names_capacity != 0) name = FindSlot(names, names_capacity, stubFunc)->name;
  if (name != NULL) AppendLaunch(name, stream, buffer);
  pthread_mutex_unlock(&lock);

  const rtError_t result = real(stubFunc, blockDim, block, size, smDesc, stream);
  free(block);
  return result;
}
