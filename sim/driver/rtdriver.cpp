// tuskel-rtdriver: a scriptable application over the device runtime. Every command-line
// argument is one command; each prints one result line. The command language is described
// in sim/README.md.
#include <cstdio>
#include <cstring>

#include "sim/driver/driver.h"
#include "sim/driver/words.h"

namespace {

const char kUsage[] =
    "Usage: tuskel-rtdriver COMMAND...\n"
    "Runs each argument as one command on the device runtime, in order, and prints one\n"
    "result line for each; a malformed command prints \"error TEXT\" and ends the run with\n"
    "status 2. Commands (described in the simulator's README):\n"
    "  register dev|all PATH|null-bin|null-handle [magic=N] [version=N]\n"
    "  unregister hI|null                fnreg hI|null STUB NAME\n"
    "  launch STUB STREAM SIZE|null [dim=N] [buf=dI]\n"
    "  launch_flag STUB STREAM SIZE|null [tiling=A,D] [nullargs] [dim=N] [buf=dI]\n"
    "  launch_handle hI|null KEY STREAM SIZE|null [tiling=A,D] [nullargs] [dim=N] [buf=dI]\n"
    "  sync STREAM    sync_timeout STREAM MS    devsync\n"
    "  concurrent THREADS LAUNCHES STUB SYNC_EVERY [dim=N] [buf=dI]\n"
    "  exit_race THREADS STUB LAUNCHES ROUNDS\n"
    "  fork CHILD_COMMANDS    fork_during_sync STREAM DIR CHILD_COMMANDS\n"
    "  exec COMMANDS\n"
    "  ignore_sigchld    chdir DIR    sleep MS\n"
    "  malloc SIZE    mallochost SIZE    free dI|ADDR    freehost mI|ADDR\n"
    "  read dI OFFSET COUNT    memset dI|ADDR VALUE COUNT\n";

}  // namespace

// The first pass looks for --help among all the arguments, so the usage text appears and no
// command runs even when --help comes last.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  // One Driver serves the whole run, which is what lets a later argument use h0 or d0 created by
  // an earlier one.
  tuskel::driver::Driver driver;
  for (int i = 1; i < argc; ++i) {
    try {
      driver.Run(argv[i]);
    } catch (const tuskel::driver::Failure& failure) {
      tuskel::driver::Print("error %s", failure.text.c_str());
      // The remaining arguments are not run; returning from main destroys the driver, which frees
      // its file buffers.
      return 2;
    }
  }
  return 0;
}
