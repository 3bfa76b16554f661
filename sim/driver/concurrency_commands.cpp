// The commands of threads and processes: concurrent launches, an exit while threads
// launch, and forks, also in the middle of a synchronisation.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/driver/driver.h"
#include "sim/driver/words.h"

namespace tuskel {
namespace driver {
namespace {

size_t Entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) throw Failure{"cannot read directory '" + dir + "'"};
  size_t n = 0;
  while (const dirent* entry = readdir(d)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

void Driver::Concurrent(const std::vector<std::string>& w) {
  Expect(w, 5, 7);
  uint64_t threads = Unsigned(w[1], 1024, "thread count");
  uint64_t launches = Unsigned(w[2], 100000000, "launch count");
  const void* stub = Stub(w[3]);
  uint64_t sync_every = Unsigned(w[4], UINT64_MAX, "sync interval");
  // With buf=, every launch of every thread carries the same counter buffer.
  const LaunchOptions o = Options(w, 5, false);
  const uint64_t buffer = Addr(o.buffer);
  std::atomic<uint64_t> errors{0};
  std::vector<std::thread> pool;
  for (uint64_t t = 0; t < threads; ++t) {
    pool.emplace_back([t, launches, stub, sync_every, &o, buffer, &errors] {
      rtStream_t own = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(1000 + t));
      rtStream_t shared = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(999));
      unsigned char args[16];
      for (unsigned i = 0; i < sizeof(args); ++i)
        args[i] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
      if (o.has_buffer) memcpy(args + 8, &buffer, sizeof(buffer));
      for (uint64_t i = 0; i < launches; ++i) {
        rtStream_t stream = i % 2 == 0 ? own : shared;
        if (rtKernelLaunch(stub, o.block_dim, args, sizeof(args), nullptr, stream) !=
            RT_ERROR_NONE) {
          ++errors;
        }
        if (sync_every != 0 && (i + 1) % sync_every == 0 &&
            rtStreamSynchronize(own) != RT_ERROR_NONE) {
          ++errors;
        }
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  if (rtDeviceSynchronize() != RT_ERROR_NONE) ++errors;
  Print("concurrent launches=%" PRIu64 " errors=%" PRIu64, threads * launches, errors.load());
}

// exit_race THREADS STUB LAUNCHES ROUNDS: every thread launches LAUNCHES times on its
// own stream and synchronises it, round after round, without end; once ROUNDS rounds
// are done in all, the process ends with exit() while they go on.
void Driver::ExitRace(const std::vector<std::string>& w) {
  Expect(w, 5, 5);
  const uint64_t threads = Unsigned(w[1], 1024, "thread count");
  const void* stub = Stub(w[2]);
  const uint64_t launches = Unsigned(w[3], 1000000, "launch count");
  const uint64_t wanted_rounds = Unsigned(w[4], UINT32_MAX, "round count");
  static std::atomic<uint64_t> rounds{0};
  for (uint64_t t = 0; t < threads; ++t) {
    std::thread([t, stub, launches] {
      rtStream_t own = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(1000 + t));
      unsigned char args[16];
      for (unsigned i = 0; i < sizeof(args); ++i)
        args[i] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
      for (;;) {
        for (uint64_t i = 0; i < launches; ++i) {
          (void)rtKernelLaunch(stub, 1, args, sizeof(args), nullptr, own);
        }
        (void)rtStreamSynchronize(own);
        ++rounds;
      }
    }).detach();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rounds.load() < wanted_rounds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Print("exit_race threads=%" PRIu64 " rounds=%" PRIu64, threads, rounds.load());
  exit(0);
}

// Forks; the child runs the ";"-separated commands, its lines prefixed "child ", and
// ends with exit(). The parent waits for it, at most kChildSeconds, then kills it.
namespace {

// Commands separated by ";", empty ones left out.
std::vector<std::string> SplitCommands(const std::string& text) {
  std::vector<std::string> commands;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(';', start), text.size());
    if (end > start) commands.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return commands;
}

}  // namespace

// exec COMMANDS: the process becomes a new driver that runs COMMANDS, with this one's
// environment; only a failed exec comes back.
void Driver::Exec(const std::string& text) {
  const std::vector<std::string> commands = SplitCommands(text);
  std::vector<char*> argv;
  static char name[] = "tuskel-rtdriver";
  argv.push_back(name);
  for (const std::string& command : commands) argv.push_back(const_cast<char*>(command.c_str()));
  argv.push_back(nullptr);
  Print("exec");
  execv("/proc/self/exe", argv.data());
  throw Failure{std::string("exec failed: ") + strerror(errno)};
}

std::string Driver::Fork(const std::string& child_commands) {
  const std::vector<std::string> commands = SplitCommands(child_commands);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw Failure{std::string("fork failed: ") + strerror(errno)};
  if (pid == 0) {
    SetLinePrefix("child ");
    int code = 0;
    try {
      for (const std::string& command : commands) Run(command);
    } catch (const Failure& failure) {
      Print("error %s", failure.text.c_str());
      code = 2;
    }
    exit(code);
  }
  constexpr int kChildSeconds = 10;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return std::string("lost:") + strerror(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "timeout";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(status)) return "exit:" + std::to_string(WEXITSTATUS(status));
  return "signal:" + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// fork_during_sync STREAM DIR CHILD_COMMANDS: another thread synchronises STREAM; as
// soon as a new entry shows in DIR (the first file the synchronisation writes), this
// thread forks as `fork` does.
void Driver::ForkDuringSync(const std::string& command, const std::vector<std::string>& w) {
  Expect(w, 3, SIZE_MAX);
  rtStream_t stream = Stream(w[1]);
  const std::string& dir = w[2];
  const size_t before = Entries(dir);
  static std::atomic<bool> synced;
  static rtError_t rc;
  synced = false;
  // Detached: the child has no such thread to join.
  std::thread([stream] {
    rc = rtStreamSynchronize(stream);
    synced = true;
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!synced.load() && Entries(dir) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const bool in_sync = !synced.load();
  const std::string child = Fork(Rest(command, 3));
  while (!synced.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  Print("fork_during_sync rc=%d in_sync=%d child=%s", rc, in_sync ? 1 : 0, child.c_str());
}

}  // namespace driver
}  // namespace tuskel
