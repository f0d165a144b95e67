# A one-node Slurm cluster on this machine, for the workflow's tests:
# munged, slurmctld and slurmd as root, on localhost, on free ports, with
# every file (configuration, keys, state, logs) under one scratch folder.
#
#   source tests/docs/slurm.sh
#   slurm_can_start || ...          root, the daemons installed, and a cgroup
#                                   file system for slurmd (22.05 needs one)
#   slurm_start DIR                 exports SLURM_CONF; waits for an idle node
#   slurm_stop DIR                  stops the daemons started in DIR
#
# Every wait is bounded, so a daemon that does not come up fails the test
# instead of hanging it; slurm_start prints the daemons' logs when it fails.

slurm_can_start() {
  [ "$(id -u)" = 0 ] || return 1
  local cmd
  for cmd in munged mungekey slurmctld slurmd sbatch sinfo squeue scontrol; do
    command -v "$cmd" >/dev/null || PATH=$PATH:/usr/sbin command -v "$cmd" >/dev/null || return 1
  done
  [ -e /sys/fs/cgroup/cgroup.controllers ] || [ -d /sys/fs/cgroup/cpuset ] ||
    { echo "no cgroup file system at /sys/fs/cgroup: slurmd cannot start" >&2; return 1; }
}

slurm_free_ports() {  # two TCP ports that nothing listens on now
  /usr/bin/python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))'
}

slurm_start() {
  local dir=$1 host ctld_port slurmd_port
  PATH=$PATH:/usr/sbin
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool"
  chmod 755 "$dir"
  chmod 700 "$dir/munge"
  mungekey --create --keyfile="$dir/munge/key"
  chmod 600 "$dir/munge/key"
  timeout 60 munged --force --key-file="$dir/munge/key" --socket="$dir/munge/socket" \
    --pid-file="$dir/munge/pid" --log-file="$dir/munge/log" --seed-file="$dir/munge/seed" ||
    { cat "$dir/munge/log" >&2; return 1; }
  read -r ctld_port slurmd_port < <(slurm_free_ports)
  # slurmctld runs only on the host that SlurmctldHost names.
  host=$(hostname -s)
  cat > "$dir/slurm.conf" <<END
ClusterName=vontraltest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$dir/munge/socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
NodeName=vontral1 NodeHostname=$host NodeAddr=127.0.0.1 CPUs=2 RealMemory=2048 State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
END
  export SLURM_CONF=$dir/slurm.conf
  timeout 60 slurmctld -f "$SLURM_CONF" && timeout 60 slurmd -f "$SLURM_CONF" -N vontral1 ||
    { slurm_logs "$dir"; return 1; }
  local tries
  for tries in $(seq 60); do
    [ "$(timeout 5 sinfo -h -n vontral1 -o %t 2>/dev/null)" = idle ] && return 0
    sleep 1
  done
  echo "the one-node Slurm cluster did not come up in 60 s" >&2
  slurm_logs "$dir"
  return 1
}

slurm_logs() {
  local log
  for log in "$1/munge/log" "$1/slurmctld.log" "$1/slurmd.log"; do
    [ -f "$log" ] && { echo "== $log" >&2; tail -20 "$log" >&2; }
  done
  return 0
}

slurm_stop() {  # each daemon by the pid it wrote, then wait (bounded) for it
  local dir=$1 file pid tries
  for file in "$dir/slurmd.pid" "$dir/slurmctld.pid" "$dir/munge/pid"; do
    [ -s "$file" ] || continue
    pid=$(cat "$file")
    kill "$pid" 2>/dev/null || continue
    for tries in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
    true
  done
}
