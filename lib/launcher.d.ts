import type { ChildProcess, IOType } from 'node:child_process';
import type { Stream } from 'node:stream';

export interface LaunchOptions {
  /** Folder that holds static/; default: the current folder. */
  cwd?: string;
  /** Path of a module whose export is the route object. */
  routes?: string;
  /** JavaScript run in the child with `serve` in scope, instead of `routes`. */
  call?: string;
  /** [program, ...args] that runs node; default: defaultNodeCommand(). */
  command?: string[];
  /** Environment of the child; default: this process's. */
  env?: NodeJS.ProcessEnv;
  /** How long to wait for the listening port, in ms; default 15000. */
  timeoutMs?: number;
  /** The child's standard output; default 'ignore'. */
  stdout?: IOType | Stream | number;
  /** The child's standard error; default 'inherit'. */
  stderr?: IOType | Stream | number;
}

/** How the child's serve() ended. */
export interface Ending {
  /** The thrown error's message (or the thrown value as text). */
  message?: string;
  /** The thrown error's `code` property, when it has one. */
  code?: unknown;
  /** The thrown error's name, or the type of a thrown non-Error value. */
  name?: string;
  /** A thrown non-Error value, as text. */
  value?: string;
  /** True when serve() returned, which it never should. */
  returned: boolean;
  exitCode: number | null;
  signal: NodeJS.Signals | null;
}

export interface LaunchedServer {
  pid: number;
  port: number;
  /** http://127.0.0.1:<port>/ */
  url: string;
  /** Resolves when the child has exited. */
  ended: Promise<Ending>;
  /**
   * Sends the child SIGTERM (if it still runs), then SIGKILL when it has not
   * exited 3 s later; resolves like `ended`.
   */
  stop(): Promise<Ending>;
  child: ChildProcess;
}

/** An error from launch() when serve() failed before it listened. */
export interface LaunchError extends Error {
  ended?: Ending;
}

/**
 * Runs serve() in a child node process and resolves once it listens, with
 * the port found through /proc. Rejects with a LaunchError when serve ends
 * first, or when no port appears within `timeoutMs` (the child is killed).
 */
export function launch(options?: LaunchOptions): Promise<LaunchedServer>;

/** Ports of the process's IPv4 TCP sockets in LISTEN state. */
export function listeningPorts(pid: number): number[];

/** Inodes of the sockets among the process's descriptors. */
export function socketInodes(pid: number): Set<string>;

/** Number of open descriptors of the process. */
export function descriptorCount(pid: number): number;
/** Resident memory of the process in bytes (VmRSS, from /proc). */
export function residentBytes(pid: number): number;

/** POCKET_SERVE_NODE_COMMAND (a JSON array) or [process.execPath]. */
export function defaultNodeCommand(): string[];
