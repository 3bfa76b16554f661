// Running the recorded program: fork, exec and wait, with SIGINT, SIGTERM, SIGHUP and
// SIGQUIT passed on to it, and the exit status `tuskel record` gives for its end.
#pragma once

#include <string>
#include <vector>

namespace tuskel {
namespace cli {

// Runs the program at path with args (args[0] the name it was given) and the
// environment env. Returns 0 with waitpid's status in *wait_status, or the exit status
// of `tuskel record` after printing why the program could not be started or waited for.
int RunChild(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
             int* wait_status);

// The signal that ended the program, or 0.
int TermSignal(int wait_status);

// The program's exit status, or 128 plus the signal that ended it.
int RecordExitStatus(int wait_status);

// Prints "cannot run 'NAME': REASON" + note and returns 127 when reason is ENOENT (not
// found), else 126 (not executable).
int CannotRun(const std::string& name, int reason, const std::string& note);

}  // namespace cli
}  // namespace tuskel
