'use strict';
// What the tests, the scripts and the bench read about a process through
// /proc (Linux and Android): its descriptors, its memory, the TCP table it
// sees, whether it has ended, and the processors this process may use. `pid`
// may be 'self'. Also how they stop a child they started.
const fs = require('node:fs');

// The process's descriptors as "fd:target" (the link's text, or "gone" when
// the descriptor closed while being listed, as the listing's own does).
function descriptorList(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
    try {
      return `${fd}:${fs.readlinkSync(`/proc/${pid}/fd/${fd}`)}`;
    } catch {
      return `${fd}:gone`;
    }
  });
}

// Resident memory of the process in bytes (VmRSS).
function residentBytes(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) * 1024;
}

// The IPv4 TCP table of the process's network namespace: one { local,
// remote, state, inode } per socket, ports as numbers and the state in the
// kernel's hex ('0A' listening, '01' established).
function tcpTable(pid = 'self') {
  return parseTcpTable(fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8'));
}

// The same, read without blocking the event loop: a table of many
// thousand connections (those a busy server's closes leave in TIME_WAIT)
// takes the kernel a while to write out.
async function readTcpTable(pid = 'self') {
  return parseTcpTable(await fs.promises.readFile(`/proc/${pid}/net/tcp`, 'utf8'));
}

function parseTcpTable(text) {
  const port = (address) => parseInt(address.split(':')[1], 16);
  return text
    .split('\n')
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((fields) => fields.length >= 10)
    .map((fields) => ({ local: port(fields[1]), remote: port(fields[2]), state: fields[3], inode: fields[9] }));
}

// The port of a listening IPv4 TCP socket among the descriptors of `pid`,
// or undefined (none yet, or the process is gone).
function listeningPort(pid) {
  try {
    const inodes = new Set(
      descriptorList(pid)
        .map((entry) => /socket:\[(\d+)\]/.exec(entry)?.[1])
        .filter(Boolean),
    );
    return tcpTable(pid).find((row) => row.state === '0A' && inodes.has(row.inode))?.local;
  } catch {
    return undefined;
  }
}

// The server's side of each connection to `port` on this machine, by the
// client's port: its state as the kernel names it ('01' established, '03'
// a connection the listener holds back, having received nothing on it).
function serverSides(port) {
  return new Map(
    tcpTable()
      .filter((row) => row.local === port && row.remote !== 0)
      .map((row) => [row.remote, row.state]),
  );
}

// True once the process is gone or has exited without being reaped yet (a
// zombie): a parent whose event loop is blocked cannot see its exit.
function hasEnded(pid) {
  try {
    return /^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return true;
  }
}

// The processors this process may use, from the kernel's list ("0-3,8").
function allowedCpus() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(status)?.[1] || '';
  const cpus = [];
  for (const part of list.split(',')) {
    const [low, high = low] = part.split('-').map(Number);
    for (let cpu = low; cpu <= high; cpu++) if (Number.isInteger(cpu)) cpus.push(cpu);
  }
  return cpus;
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', resolve));
}

// Stops one child by its pid and waits for it to be gone.
function stopper(child, signal = 'SIGKILL') {
  return async () => {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, signal);
    await exited(child);
  };
}

module.exports = {
  descriptorList,
  residentBytes,
  tcpTable,
  readTcpTable,
  serverSides,
  listeningPort,
  hasEnded,
  allowedCpus,
  stopper,
};
