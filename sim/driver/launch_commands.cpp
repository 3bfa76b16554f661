// The launch commands: argument blocks of a known pattern, the counter buffer's address
// placed where the runtime looks for it, and checks that the call left both unchanged.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/driver/driver.h"
#include "sim/driver/words.h"

namespace tuskel {
namespace driver {
namespace {

// The size passed along with a null argument pointer by "launch ... null".
constexpr uint32_t kNullArgsSize = 24;

// An argument block of `size` bytes, byte i = (i * 7 + 3) & 0xff.
struct ArgsBlock {
  // A size of 0 still allocates one byte, so null means failure. The pattern starts 3, 10, 17;
  // byte 36 is 255 and byte 37 wraps to 6. Unsigned wraparound of i * 7 in a huge block does not
  // disturb the low eight bits.
  explicit ArgsBlock(uint32_t n) : size(n), data(malloc(n == 0 ? 1 : n)) {
    if (data == nullptr) throw Failure{"out of memory"};
    for (uint32_t i = 0; i < n; ++i) Bytes()[i] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
  }
  ~ArgsBlock() { free(data); }
  ArgsBlock(const ArgsBlock&) = delete;
  ArgsBlock& operator=(const ArgsBlock&) = delete;
  unsigned char* Bytes() const { return static_cast<unsigned char*>(data); }
  // Overwrites eight pattern bytes with the address and records them as expected. To be called at
  // most once per block: a second call would append to pattern_override while moving
  // override_offset, and the comparison would use the first address's bytes. The expected bytes
  // are listed lowest first, which matches the memcpy on a little-endian host.
  void PutAddress(uint64_t offset, uint64_t address) {
    if (offset + 8 > size) throw Failure{"buf= does not fit the block"};
    memcpy(Bytes() + offset, &address, sizeof(address));
    for (uint64_t i = 0; i < 8; ++i) {
      // Kept as the expected pattern from now on so that args_intact still means "unchanged".
      pattern_override.push_back(static_cast<unsigned char>(address >> (8 * i)));
    }
    override_offset = offset;
  }
  // Recomputes the pattern instead of keeping a copy of the block, and swaps in the stored address
  // bytes for the eight positions from override_offset.
  bool IntactWithOverride() const {
    for (uint32_t i = 0; i < size; ++i) {
      unsigned char expected = static_cast<unsigned char>((i * 7 + 3) & 0xff);
      if (!pattern_override.empty() && i >= override_offset && i < override_offset + 8) {
        expected = pattern_override[i - override_offset];
      }
      if (Bytes()[i] != expected) return false;
    }
    return true;
  }
  uint32_t size;
  void* data;
  std::vector<unsigned char> pattern_override;
  uint64_t override_offset = 0;
};

}  // namespace

// Optional trailing words of the launch commands: tiling=A,D, buf=d<i>, dim=N (the
// blockDim, 1 unless given) and (records only) nullargs, a record whose args is null
// while argsSize keeps SIZE.
Driver::LaunchOptions Driver::Options(const std::vector<std::string>& w, size_t first,
                                      bool tiling_allowed) const {
  // Starts from the defaults and walks the words from index first. A repeated option overwrites
  // the earlier one, so "dim=2 dim=4" gives 4. Without tiling_allowed, tiling= and nullargs end in
  // the unknown-option failure.
  LaunchOptions o;
  for (size_t i = first; i < w.size(); ++i) {
    if (tiling_allowed && w[i].rfind("tiling=", 0) == 0) {
      std::string offsets = w[i].substr(7);
      // For "tiling=16,64" the text left is "16,64": the part before the comma becomes addr_offset
      // 16, the part after it data_offset 64.
      size_t comma = offsets.find(',');
      if (comma == std::string::npos) throw Failure{"tiling needs A,D"};
      o.tiling = true;
      o.addr_offset = static_cast<uint16_t>(
          Unsigned(offsets.substr(0, comma), UINT16_MAX, "tiling address offset"));
      o.data_offset = static_cast<uint16_t>(
          Unsigned(offsets.substr(comma + 1), UINT16_MAX, "tiling data offset"));
    } else if (tiling_allowed && w[i] == "nullargs") {
      o.null_args = true;
    } else if (w[i].rfind("buf=", 0) == 0) {
      o.has_buffer = true;
      o.buffer = Block(w[i].substr(4));
    } else if (w[i].rfind("dim=", 0) == 0) {
      o.block_dim = static_cast<uint32_t>(Unsigned(w[i].substr(4), UINT32_MAX, "blockDim"));
    } else {
      throw Failure{"unknown launch option '" + w[i] + "'"};
    }
  }
  return o;
}

void Driver::Launch(const std::vector<std::string>& w) {
  Expect(w, 4, 6);
  const void* stub = Stub(w[1]);
  rtStream_t stream = Stream(w[2]);
  // Parsed before the null case is handled, so a malformed option is refused there too and dim=
  // still takes effect.
  LaunchOptions o = Options(w, 4, false);
  if (w[3] == "null") {
    if (o.has_buffer) throw Failure{"buf= needs an argument block"};
    rtError_t rc = rtKernelLaunch(stub, o.block_dim, nullptr, kNullArgsSize, nullptr, stream);
    Print("launch rc=%d args_intact=1", rc);
    return;
  }
  ArgsBlock block(static_cast<uint32_t>(Unsigned(w[3], UINT32_MAX, "size")));
  if (o.has_buffer) {
    if (block.size < 8) throw Failure{"buf= does not fit the block"};
    // The address fills the last eight bytes: offset 32 in a block of 40.
    block.PutAddress(block.size - 8, Addr(o.buffer));
  }
  rtError_t rc = rtKernelLaunch(stub, o.block_dim, block.data, block.size, nullptr, stream);
  Print("launch rc=%d args_intact=%d", rc, block.IntactWithOverride() ? 1 : 0);
}

void Driver::LaunchRecord(const std::vector<std::string>& w) {
  bool by_handle = w[0] == "launch_handle";
  // Counts the verb and the required words: handle, key, stream and size for launch_handle; stub,
  // stream and size for launch_flag. Up to four options may follow.
  size_t fixed = by_handle ? 5 : 4;
  Expect(w, fixed, fixed + 4);
  void* handle = nullptr;
  const void* stub = nullptr;
  uint64_t key = 0;
  // Index of the next unread word; the order of the reads below is the word order of the command.
  size_t at = 1;
  if (by_handle) {
    handle = Handle(w[at++]);
    key = Unsigned(w[at++], UINT64_MAX, "tiling key");
  } else {
    stub = Stub(w[at++]);
  }
  rtStream_t stream = Stream(w[at++]);
  const std::string& size_word = w[at++];
  LaunchOptions o = Options(w, at, true);
  auto call = [&](rtArgsEx_t* record) {
    return by_handle
               ? rtKernelLaunchWithHandleV2(handle, key, o.block_dim, record, nullptr, stream,
                                            nullptr)
               : rtKernelLaunchWithFlagV2(stub, o.block_dim, record, nullptr, stream, 0, nullptr);
  };
  // Passes a null record, not a record with null args; nullargs does the latter and so needs a
  // real size.
  if (size_word == "null") {
    if (o.tiling || o.has_buffer || o.null_args) {
      throw Failure{"options need an argument block"};
    }
    Print("%s rc=%d record_restored=1 args_intact=1", w[0].c_str(), call(nullptr));
    return;
  }
  ArgsBlock block(static_cast<uint32_t>(Unsigned(size_word, UINT32_MAX, "size")));
  rtArgsEx_t record;
  // Fields the caller never touches hold a recognisable pattern.
  memset(&record, 0x5c, sizeof(record));
  record.args = o.null_args ? nullptr : block.data;
  record.argsSize = block.size;
  record.hasTiling = o.tiling ? 1 : 0;
  record.tilingAddrOffset = o.tiling ? o.addr_offset : 0;
  record.tilingDataOffset = o.tiling ? o.data_offset : 0;
  if (o.has_buffer) {
    // With tiling the address goes right after the eight bytes at the tiling address offset, so
    // tiling=16,64 puts it at 24. Otherwise it takes the last eight bytes.
    uint64_t offset = o.tiling ? static_cast<uint64_t>(o.addr_offset) + 8
                               : (block.size >= 8 ? block.size - 8 : UINT64_MAX);
    // Must come before PutAddress, whose offset + 8 would wrap from UINT64_MAX to 7 and could pass
    // its size check.
    if (offset == UINT64_MAX) throw Failure{"buf= does not fit the block"};
    block.PutAddress(offset, Addr(o.buffer));
  }
  const rtArgsEx_t before = record;
  rtError_t rc = call(&record);
  // Comparing raw bytes also covers fields left at the fill pattern, so a value the call leaves in
  // one of them shows as record_restored=0.
  bool restored = memcmp(&before, &record, sizeof(record)) == 0;
  Print("%s rc=%d record_restored=%d args_intact=%d", w[0].c_str(), rc, restored ? 1 : 0,
        block.IntactWithOverride() ? 1 : 0);
}

}  // namespace driver
}  // namespace tuskel
