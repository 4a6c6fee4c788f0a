// Types of pocket-serve/launcher. They need no @types/node: where Node's own
// types would be named (the child process, its streams, the environment),
// the parts the launcher's users touch are described here instead, and
// Node's real objects fit them.

import type { ResponseRecord } from '../index.js';

export type { ResponseRecord };

/** Where one of the child's standard streams goes, as for child_process.spawn. */
export type StdioTarget = 'pipe' | 'overlapped' | 'ignore' | 'inherit' | number | object;

export interface LaunchOptions {
  /** Folder that holds static/; default: the current folder. */
  cwd?: string;
  /**
   * Path of a module whose export (an ES module's default export) is the
   * route object: an object whose routes are functions, null or undefined.
   */
  routes?: string;
  /** JavaScript run in the child with `serve` in scope, instead of `routes`. */
  call?: string;
  /**
   * Where serve listens: an IPv4 or IPv6 literal or "localhost"; serve's own
   * default is "0.0.0.0", the whole network.
   */
  host?: string;
  /** The port; default 0, a port the system picks. */
  port?: number;
  /** serve's allowedHosts: the names requests may call it by, or true for any. */
  allowedHosts?: true | string[];
  /**
   * serve's allowCrossSite: what pages of other sites may reach; true, false
   * or the patterns of routes they may open by a navigation.
   */
  allowCrossSite?: boolean | string[];
  /**
   * serve's token: true (a key made at each start) or a key of 22 to 128
   * characters of A-Z, a-z, 0-9, "-" and "_", given to the child over the
   * launcher's channel, never its command line or environment.
   */
  token?: boolean | string;
  /**
   * serve's fileAddresses: find files by their own paths, as static servers
   * do ("about.html", "about", "blog/", "blog/index.html"), and answer
   * "blog" with a 301 to "/blog/" (status 301 in the records).
   */
  fileAddresses?: boolean;
  /** serve's cache: "immutable" (the default) or "revalidate", every answer no-cache. */
  cache?: 'immutable' | 'revalidate';
  /** serve's types: "basic" (the default) or "web", the common web types besides. */
  types?: 'basic' | 'web';
  /** serve's fallback: a page below static/ for the navigations that find nothing. */
  fallback?: string;
  /** serve's notFound: a page below static/ sent as the 404's body. */
  notFound?: string;
  /**
   * serve's routeErrors: "end" (the default) or "answer", a route that
   * throws answered with a 500 whose record tells the error and the route.
   */
  routeErrors?: 'end' | 'answer';
  /** serve's dotFiles: false leaves out names beginning with "." (but .well-known). */
  dotFiles?: boolean;
  /**
   * Called in this process with serve's record of each response, as the
   * child reports it through a pipe (the request log): the child takes
   * them from serve in batches (serve's onResponses) and writes each batch
   * with one write, at once while no other connection waits, else after at
   * most 64 records or 100 ms; a batch still held when the child is killed
   * is lost. While this process's event loop is kept busy, the server waits
   * once some hundreds are unread.
   */
  onResponse?: (record: ResponseRecord) => unknown;
  /** [program, ...args] that runs node; default: defaultNodeCommand(). */
  command?: string[];
  /** Environment of the child; default: this process's. */
  env?: Record<string, string | undefined>;
  /** How long to wait for the server to listen, in ms: above 0 and up to 2147483647; default 15000. */
  timeoutMs?: number;
  /** The child's standard output; default 'ignore'. */
  stdout?: StdioTarget;
  /** The child's standard error; default 'inherit'. */
  stderr?: StdioTarget;
}

/**
 * How the child's serve() ended. After stop(), or any other end without an
 * error, message, code, name, value and route are absent.
 */
export interface Ending {
  /** The thrown error's message (or the thrown value as text). */
  message?: string;
  /** The thrown error's `code` property, when it has one. */
  code?: unknown;
  /** The thrown error's name, or the type of a thrown non-Error value. */
  name?: string;
  /** A thrown non-Error value, as text. */
  value?: string;
  /** The absolute path of the site's file or folder whose scan failed. */
  path?: string;
  /** The pattern of the route whose handler (or its result's conversion) threw. */
  route?: string;
  /** True when serve() returned, which it never should. */
  returned: boolean;
  /** True when stop() was called before the child ended. */
  stopped: boolean;
  exitCode: number | null;
  /** The signal that ended the child, such as "SIGKILL". */
  signal: string | null;
}

/** A readable stream of the child, such as its piped stderr. */
export interface ChildStream {
  on(event: string, listener: (...args: any[]) => void): this;
  setEncoding(encoding: string): this;
}

/** The part of Node's ChildProcess that the launcher's users need. */
export interface ServerProcess {
  readonly pid?: number | undefined;
  readonly exitCode: number | null;
  readonly signalCode: string | null;
  readonly stdout: ChildStream | null;
  readonly stderr: ChildStream | null;
  kill(signal?: string | number): boolean;
  on(event: string, listener: (...args: any[]) => void): this;
}

export interface LaunchedServer {
  pid: number;
  /** The address serve is bound to, as its onListening was told: "127.0.0.1", "::". */
  host: string;
  port: number;
  /**
   * http://<host>:<port>/, with 127.0.0.1 for 0.0.0.0 and [::1] for "::";
   * with `token`, the key handed over in its query (?pocket-serve-key=<key>).
   */
  url: string;
  /** The key every request must carry, with `token`; undefined without. */
  token?: string;
  /** The patterns of the routes file's routes, in the order they are tried; undefined without `routes`. */
  routes?: string[];
  /**
   * What is likely wrong with the routes, a line each: a pattern that
   * begins with "/", which never answers the target it names.
   */
  warnings: string[];
  /** Resolves when the child has exited. */
  ended: Promise<Ending>;
  /**
   * Sends the child SIGTERM (if it still runs), then SIGKILL when it has not
   * exited 3 s later; resolves like `ended`.
   */
  stop(): Promise<Ending>;
  /** The child process (Node's ChildProcess). */
  child: ServerProcess;
}

/** An error from launch(): `ended` when serve() failed before it listened. */
export interface LaunchError extends Error {
  /** "InvalidArg" for an option launch refuses. */
  code?: string;
  ended?: Ending;
  /** The folder or file to mend: cwd, its static/, or what the scan could not read. */
  path?: string;
}

/**
 * Runs serve() in a child node process and resolves once it listens, with
 * the address its onListening reported. Rejects, starting nothing, with an
 * error (code "InvalidArg") naming the option when an option is unknown or
 * of the wrong type; with an error naming the folder, the command or the
 * file when cwd is no folder or its static/ is missing or no folder, the command cannot be
 * started or the routes cannot be loaded or are refused (an async function
 * among them); with a
 * LaunchError when serve ends first; and when nothing listens within
 * `timeoutMs` (the child is killed). The child ends when this process does.
 */
export function launch(options?: LaunchOptions): Promise<LaunchedServer>;

/** POCKET_SERVE_NODE_COMMAND (a JSON array) or [process.execPath]. */
export function defaultNodeCommand(): string[];

/** http://<address>:<port>/, an IPv6 address in brackets. */
export function httpUrl(address: string, port: number): string;

/** How long launch waits for a server to listen unless told: POCKET_SERVE_START_TIMEOUT_MS, else 15000. */
export function startTimeoutMs(): number;
