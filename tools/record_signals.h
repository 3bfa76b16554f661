// Which signals `tuskel record` takes in for its program, and which of them it passes
// on. The program must receive each signal exactly once, whichever way it was sent:
//  - The program runs in a process group of its own, so that a signal sent to the
//    launcher's group (kill -- -PGID, a job launcher or CI ending its job) reaches only
//    the launcher, which passes it on. In a job control shell the program's group gets
//    the terminal, so that the terminal's signals reach only the program.
//  - A task that slurmstepd started keeps its program in its own group, since Slurm may
//    track a step's processes by their group; and a script run on a terminal does too,
//    since the terminal signals the script's whole group.
//  - slurmstepd signals every process of its step, the program as well; no signal of a
//    slurmstepd above the launcher is passed on. Nor, while the program shares the
//    launcher's group, is one that the kernel sent (the terminal sent it to the group).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <vector>

namespace tuskel {
namespace cli {

struct SignalSetup {
  bool own_group = true;  // the program runs in a process group of its own
  // The launcher leads a job of a job control shell on its controlling terminal: the
  // program's stops are passed up to the shell, and the program's group gets the
  // terminal whenever the launcher is in the foreground.
  bool job_control = false;
  int terminal = -1;                // the controlling terminal, open when job_control
  std::vector<pid_t> step_daemons;  // slurmstepd processes above the launcher
};

// Looks at the launcher's terminal, process group and ancestors.
SignalSetup ChooseSignalSetup();

// The signals the launcher blocks and waits for: every one whose default ends or stops
// a process and that the program may handle, without those ignored when the launcher
// started (they stay ignored for the program). SIGCHLD and SIGTTOU are not in it.
sigset_t TakenSignals(const SignalSetup& setup);

// Whether a taken signal, as the launcher received it, is passed on to the program:
// not when the program received it too, nor when the launcher sent it to itself.
bool PassesOn(const SignalSetup& setup, const siginfo_t& info);

// Sends signal_number on to the program: to its group when it has one of its own (the
// group stands where it would stand in the launcher's), else to the program alone.
void SendToProgram(const SignalSetup& setup, pid_t program, int signal_number);

// Ends the launcher by signal_number, as the program was ended, without a core file of
// its own. Returns only when the signal does not end a process.
void DieBySignal(int signal_number);

}  // namespace cli
}  // namespace tuskel
