#!/usr/bin/env bash
# A one-node Slurm cluster on localhost for a test, all of it under one directory:
#   tools_record_slurm_cluster.sh start DIR   starts munged, slurmctld and slurmd, waits
#                                             until the node is idle and prints the
#                                             slurm.conf to use (as SLURM_CONF)
#   tools_record_slurm_cluster.sh stop DIR    cancels the jobs, stops every daemon and
#                                             step of this cluster and removes DIR
# DIR must not exist before start. A start that fails stops what it started. Run as
# root (the daemons run as root, SlurmUser=root).
set -euo pipefail

die() {
  echo "tools_record_slurm_cluster.sh: $*" >&2
  exit 1
}

[ $# -eq 2 ] || die "usage: $0 start|stop DIR"
action=$1
dir=$2

# Two free TCP ports, for slurmctld and slurmd, so clusters can run side by side.
free_ports() {
  python3 -c 'import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))'
}

# Whether the pid is gone (a zombie that pid 1 has yet to reap counts as gone).
gone() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ "$state" = Z ]
}

# TERM, then KILL after five seconds, the daemon whose pid file is given.
stop_daemon() {
  local pid_file=$1 pid i
  [ -s "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    gone "$pid" && return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop() {
  [ -d "$dir" ] || return 0
  local conf=$dir/slurm.conf pid
  if [ -f "$conf" ]; then
    SLURM_CONF=$conf timeout 10 scancel --full --user=root --signal=KILL 2>/dev/null || true
    SLURM_CONF=$conf timeout 10 scancel --user=root 2>/dev/null || true
  fi
  stop_daemon "$dir/slurmd.pid"
  stop_daemon "$dir/slurmctld.pid"
  # The steps of this cluster, known by its slurm.conf in their environment.
  for pid in $(pgrep -x slurmstepd || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "SLURM_CONF=$conf"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  stop_daemon "$dir/munge/munged.pid"
  rm -rf "$dir"
}

start() {
  [ ! -e "$dir" ] || die "$dir exists already"
  for program in munged slurmctld slurmd srun sinfo scancel python3; do
    command -v "$program" >/dev/null || die "no $program on PATH"
  done
  mkdir -p "$dir"/munge "$dir"/state "$dir"/spool
  dir=$(cd "$dir" && pwd)
  trap 'stop' EXIT
  chmod 0755 "$dir" "$dir/munge"

  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
  chmod 0400 "$dir/munge/munge.key"
  munged --socket="$dir/munge/socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/seed" \
    --log-file="$dir/munge/munged.log"

  local ports memory
  read -r -a ports <<<"$(free_ports)"
  memory=$(slurmd -C | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p')
  cat >"$dir/slurm.conf" <<EOF
ClusterName=tuskeltest
SlurmctldHost=localhost
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
SlurmUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/munge/socket
NodeName=localhost CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
MailProg=/bin/true
KillWait=5
SchedulerParameters=batch_sched_delay=0
EOF
  export SLURM_CONF=$dir/slurm.conf
  slurmctld -i
  slurmd -N localhost
  local i state=""
  for i in $(seq 300); do
    state=$(timeout 5 sinfo -h -n localhost -o %T 2>/dev/null || true)
    [ "$state" = idle ] && break
    sleep 0.1
  done
  if [ "$state" != idle ]; then
    tail -n 20 "$dir"/*.log >&2 || true
    die "the node never became idle (state '$state')"
  fi
  trap - EXIT
  echo "$SLURM_CONF"
}

case $action in
  start) start ;;
  stop) stop ;;
  *) die "usage: $0 start|stop DIR" ;;
esac
