// Running the recorded program: fork, exec and wait, with the signals sent to the
// launcher passed on to it (see record_signals.h), its stops passed up to a job control
// shell, and the exit status `tuskel record` gives for its end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tuskel {
namespace cli {

// What the launcher does while it waits for the program.
class ChildWatcher {
 public:
  virtual ~ChildWatcher() = default;
  // Milliseconds between two calls of Tick; 0 for none.
  virtual int IntervalMs() const = 0;
  virtual void Tick(pid_t program) = 0;
  // Before the launcher stops with its program, and when the program has ended.
  virtual void Pause() = 0;
  // When the launcher goes on after a stop.
  virtual void Resume() = 0;
};

// Runs the program at path with args (args[0] the name it was given) and the
// environment env, calling watcher (when not null) as it waits. Returns 0 with waitpid's
// status in *wait_status, or the exit status of `tuskel record` after printing why the
// program could not be started or waited for. The signals passed on stay blocked
// afterwards, so that none ends the launcher before its summary.
int RunChild(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
             ChildWatcher* watcher, int* wait_status);

// The signal that ended the program, or 0.
int TermSignal(int wait_status);

// The program's exit status, or 128 plus the signal that ended it (the status when the
// launcher cannot end by the same signal).
int RecordExitStatus(int wait_status);

// Ends the launcher the way the program ended: by the same signal, or with its status.
int EndLikeProgram(int wait_status);

// Prints "cannot run 'NAME': REASON" + note and returns 127 when reason is ENOENT (not
// found), else 126 (not executable).
int CannotRun(const std::string& name, int reason, const std::string& note);

}  // namespace cli
}  // namespace tuskel
