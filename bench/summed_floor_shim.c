/* The least that the summed mode must do, written plainly in C, preloaded in place of the
 * collector: the floor under its cost. Per rtKernelLaunch of a registered stub: one lock
 * around the look-up of the (stream, stub) pair's buffer, a fresh 16 MiB device buffer
 * (rtMalloc and rtMemset) only for the pair's first launch since its stream's last
 * synchronisation, the host block with the buffer's address behind the arguments, and the
 * launch with it. Per successful synchronisation and pair: one host buffer, the copy
 * back, the buffer's release, the scan that adds its words into the kernel's sums, and the
 * kernel's file written whole (sparse: only its non-zero pages). No instrumentation, no
 * names, no manifest: a pair is a stream and a stub or a binary handle's tiling key. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))
#define COUNTER_BYTES 16777216u
#define WORDS (COUNTER_BYTES / 8)
#define MAX_PAIRS 256

typedef int32_t rtError_t;
typedef rtError_t (*LaunchFunction)(const void*, uint32_t, void*, uint32_t, void*, void*);
typedef rtError_t (*StreamSync)(void*);
typedef rtError_t (*DeviceSync)(void);

rtError_t rtMalloc(void**, uint64_t, uint32_t, uint16_t) __attribute__((weak));
rtError_t rtMemset(void*, uint64_t, uint32_t, uint64_t) __attribute__((weak));
rtError_t rtMallocHost(void**, uint64_t, uint16_t) __attribute__((weak));
rtError_t rtMemcpy(void*, uint64_t, const void*, uint64_t, uint32_t) __attribute__((weak));
rtError_t rtFree(void*) __attribute__((weak));
rtError_t rtFreeHost(void*) __attribute__((weak));

struct Pair {
  void* stream;
  const void* stub;
  void* buffer;
  uint64_t* sums;
};
/* The launch record of the two V2 launches, as the runtime declares it. */
typedef struct {
  void* args;
  void* reserved0;
  uint32_t argsSize;
  uint16_t tilingAddrOffset;
  uint16_t tilingDataOffset;
  uint16_t reserved1;
  uint8_t hasTiling;
  uint8_t reserved2[5];
} ArgsEx;
typedef rtError_t (*FlagFunction)(const void*, uint32_t, ArgsEx*, void*, void*, uint32_t,
                                  const void*);
typedef rtError_t (*HandleFunction)(void*, uint64_t, uint32_t, ArgsEx*, void*, void*, const void*);

static struct Pair pairs[MAX_PAIRS];
static int pair_count;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void* BufferOf(void* stream, const void* stub) {
  void* buffer = NULL;
  pthread_mutex_lock(&lock);
  int i = 0;
  while (i < pair_count && (pairs[i].stream != stream || pairs[i].stub != stub)) ++i;
  if (i == pair_count && pair_count < MAX_PAIRS) {
    pairs[pair_count].stream = stream;
    pairs[pair_count].stub = stub;
    ++pair_count;
  }
  if (i < pair_count) {
    if (pairs[i].buffer == NULL && rtMalloc(&pairs[i].buffer, COUNTER_BYTES, 2, 33) == 0) {
      rtMemset(pairs[i].buffer, COUNTER_BYTES, 0, COUNTER_BYTES);
    }
    buffer = pairs[i].buffer;
  }
  pthread_mutex_unlock(&lock);
  return buffer;
}

EXPORT rtError_t rtKernelLaunch(const void* stub, uint32_t dim, void* args, uint32_t size, void* sm,
                                void* stream) {
  LaunchFunction real = (LaunchFunction)dlsym(RTLD_NEXT, "rtKernelLaunch");
  void* buffer = args != NULL && size > 0 ? BufferOf(stream, stub) : NULL;
  char* block = buffer != NULL ? malloc(size + 8u) : NULL;
  if (block == NULL) return real(stub, dim, args, size, sm, stream);
  memcpy(block, args, size);
  memcpy(block + size, &buffer, 8);
  const rtError_t rc = real(stub, dim, block, size + 8u, sm, stream);
  free(block);
  return rc;
}

/* The record's block with the buffer's address inserted (behind the tiling data address,
 * or at the end), applied to the record for one call; null when it cannot be made. */
static char* Extend(ArgsEx* info, void* buffer, ArgsEx* saved) {
  if (info == NULL || info->args == NULL || info->argsSize == 0 || buffer == NULL) return NULL;
  const uint32_t size = info->argsSize;
  const uint32_t at = info->hasTiling ? info->tilingAddrOffset + 8u : size;
  if (at > size) return NULL;
  char* block = malloc(size + 8u);
  if (block == NULL) return NULL;
  memcpy(block, info->args, at);
  memcpy(block + at, &buffer, 8);
  memcpy(block + at + 8, (const char*)info->args + at, size - at);
  *saved = *info;
  info->args = block;
  info->argsSize = size + 8u;
  if (info->hasTiling) info->tilingDataOffset = (uint16_t)(info->tilingDataOffset + 8u);
  return block;
}

EXPORT rtError_t rtKernelLaunchWithFlagV2(const void* stub, uint32_t dim, ArgsEx* info, void* sm,
                                          void* stream, uint32_t flags, const void* cfg) {
  FlagFunction real = (FlagFunction)dlsym(RTLD_NEXT, "rtKernelLaunchWithFlagV2");
  ArgsEx saved;
  char* block = Extend(info, info != NULL ? BufferOf(stream, stub) : NULL, &saved);
  const rtError_t rc = real(stub, dim, info, sm, stream, flags, cfg);
  if (block != NULL) *info = saved;
  free(block);
  return rc;
}

EXPORT rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t key, uint32_t dim, ArgsEx* info,
                                            void* sm, void* stream, const void* cfg) {
  HandleFunction real = (HandleFunction)dlsym(RTLD_NEXT, "rtKernelLaunchWithHandleV2");
  ArgsEx saved;
  const void* kernel = (const char*)handle + key; /* one pair per handle and key */
  char* block = Extend(info, info != NULL ? BufferOf(stream, kernel) : NULL, &saved);
  const rtError_t rc = real(handle, key, dim, info, sm, stream, cfg);
  if (block != NULL) *info = saved;
  free(block);
  return rc;
}

/* Copies back, releases, adds into the pair's sums and writes the pair's file. */
static void Dump(struct Pair* pair, int index) {
  void* host = NULL;
  if (rtMallocHost(&host, COUNTER_BYTES, 33) != 0) return;
  rtMemcpy(host, COUNTER_BYTES, pair->buffer, COUNTER_BYTES, 2);
  rtFree(pair->buffer);
  pair->buffer = NULL;
  if (pair->sums == NULL) pair->sums = calloc(WORDS, 8);
  const uint64_t* words = host;
  for (size_t i = 0; i < WORDS; ++i) {
    if (words[i] != 0) pair->sums[i] += words[i];
  }
  rtFreeHost(host);
  char path[4096];
  snprintf(path, sizeof(path), "%s/pair_%d.sum.bin",
           getenv("FLOOR_DIR") ? getenv("FLOOR_DIR") : ".", index);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, COUNTER_BYTES) == 0) {
    const char* bytes = (const char*)pair->sums;
    for (size_t page = 0; page < COUNTER_BYTES; page += 4096) {
      const uint64_t* p = (const uint64_t*)(bytes + page);
      int nonzero = 0;
      for (size_t w = 0; w < 512 && !nonzero; ++w) nonzero = p[w] != 0;
      if (nonzero && pwrite(fd, bytes + page, 4096, (off_t)page) != 4096) break;
    }
  }
  close(fd);
}

static void DumpStream(void* stream, int all) {
  pthread_mutex_lock(&lock);
  for (int i = 0; i < pair_count; ++i) {
    if ((all || pairs[i].stream == stream) && pairs[i].buffer != NULL) Dump(&pairs[i], i);
  }
  pthread_mutex_unlock(&lock);
}

EXPORT rtError_t rtStreamSynchronize(void* stream) {
  const rtError_t rc = ((StreamSync)dlsym(RTLD_NEXT, "rtStreamSynchronize"))(stream);
  if (rc == 0) DumpStream(stream, 0);
  return rc;
}

EXPORT rtError_t rtStreamSynchronizeWithTimeout(void* stream, int32_t timeout) {
  typedef rtError_t (*Timed)(void*, int32_t);
  const rtError_t rc = ((Timed)dlsym(RTLD_NEXT, "rtStreamSynchronizeWithTimeout"))(stream, timeout);
  if (rc == 0) DumpStream(stream, 0);
  return rc;
}

EXPORT rtError_t rtDeviceSynchronize(void) {
  const rtError_t rc = ((DeviceSync)dlsym(RTLD_NEXT, "rtDeviceSynchronize"))();
  if (rc == 0) DumpStream(NULL, 1);
  return rc;
}
