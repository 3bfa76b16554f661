// The driver: runs one command of its language at a time (sim/README.md), each printing
// one result line, and keeps what the commands name later: the registered binaries'
// handles (h0, h1, ...) and the device and host blocks (d0, ..., m0, ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/rt_api.h"

namespace tuskel {
namespace driver {

inline uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Prints one result line (with the prefix of a forked child) and flushes it.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Set in a child of `fork`, so that its lines can be told from the parent's.
void SetLinePrefix(const char* prefix);

class Driver {
 public:
  Driver() = default;
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Runs one command; throws Failure when it is unknown or malformed.
  void Run(const std::string& command);

 private:
  // A registered binary's buffer, kept until exit as a runtime may read it.
  struct Registered {
    void* data = nullptr;
    uint64_t length = 0;
    rtDevBinary_t record = {};
  };

  // Optional trailing words of the launch commands.
  struct LaunchOptions {
    bool null_args = false;
    bool tiling = false;
    uint16_t addr_offset = 0;
    uint16_t data_offset = 0;
    bool has_buffer = false;
    void* buffer = nullptr;
    uint32_t block_dim = 1;
  };

  static void Expect(const std::vector<std::string>& w, size_t min, size_t max);
  static const void* Stub(const std::string& word);
  static rtStream_t Stream(const std::string& word);
  void* Handle(const std::string& word) const;
  void* Block(const std::string& word) const;

  // Registration and memory (driver.cpp).
  void Register(const std::vector<std::string>& w);
  static void ReadFile(const std::string& path, Registered* r);
  void Allocate(const std::vector<std::string>& w);
  void Release(const std::vector<std::string>& w);
  void Read(const std::vector<std::string>& w);

  // Launches (launch_commands.cpp).
  LaunchOptions Options(const std::vector<std::string>& w, size_t first, bool tiling_allowed) const;
  void Launch(const std::vector<std::string>& w);
  void LaunchRecord(const std::vector<std::string>& w);

  // Threads and processes (concurrency_commands.cpp).
  void Concurrent(const std::vector<std::string>& w);
  static void ExitRace(const std::vector<std::string>& w);
  std::string Fork(const std::string& child_commands);
  static void Exec(const std::string& commands);
  void ForkDuringSync(const std::string& command, const std::vector<std::string>& w);

  std::vector<Registered*> registered_;
  std::vector<void*> handles_;
  std::vector<void*> device_;
  std::vector<void*> host_;
};

}  // namespace driver
}  // namespace tuskel
