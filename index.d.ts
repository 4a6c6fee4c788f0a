/**
 * A route handler. It is called synchronously on the server's thread with
 * `this` undefined and one string per "*" of its pattern: the raw text of
 * the request target that the wildcard matched (no percent-decoding). Its
 * result is converted with String() and sent as the body, cut at its first
 * U+0000. It must be synchronous: nothing asynchronous completes while
 * serve() runs, and a handler that returns a promise (or any thenable), as
 * an async function does, ends serve() with an Error whose code is
 * "HandlerNotSynchronous". A handler that throws ends serve() with that
 * very exception.
 */
export type RouteHandler = (this: undefined, ...captures: string[]) => unknown;

/**
 * Route patterns to handlers. The routes are the properties that `for...in`
 * lists: the object's own and inherited enumerable properties with string
 * names (own ones first, integer-like names before the others in each),
 * tried in that order; the first pattern that matches anywhere in the
 * request target wins, before any stored file. In a pattern, "*" captures any run of characters without a
 * line feed and every other character matches itself, case-sensitively.
 * A property whose value is undefined or null is no route.
 */
export type Routes = Record<string, RouteHandler | null | undefined>;

/** The Error serve() throws when the server must end. */
export interface ServeError extends Error {
  /** The failure's kind: "GenericFailure" for a system call, "InvalidArg", ... */
  code: string;
  /**
   * The path of the file the failed call was given, when that is what to
   * fix: the absolute path of the "static" folder it could not enter.
   */
  path?: string;
  /** For "HandlerNotSynchronous": the pattern of the route whose handler returned a promise. */
  route?: string;
}

/** The address the server is bound to, as `onListening` is told it. */
export interface ListeningAddress {
  /** Numeric text: "127.0.0.1", "0.0.0.0", "::1", "::". */
  host: string;
  /** The port; the one the system picked when `port` was 0. */
  port: number;
  /**
   * The address to open: "http://<host>:<port>/", with 127.0.0.1 for
   * 0.0.0.0 and [::1] for "::"; with `token`, the key handed over in its
   * query ("?pocket-serve-key=<key>"), which a browser opens once.
   */
  url: string;
  /** The key every request must carry, with `token`; undefined without. */
  token: string | undefined;
}

/**
 * What `onResponse` and `onResponses` are told of one connection, once it is
 * closed: of each that sent a request, and of each that closed at once
 * sending nothing (answered, like a request without a "/", as the target ""
 * with the root page). A connection that stays open sending nothing until
 * the server drops it made no request and has no record.
 */
export interface ResponseRecord {
  /** "/" and the request target's bytes as they came (up to the space); "" when no "/" came. */
  target: string;
  /**
   * The status of the response sent, or begun when its client stopped
   * taking it: 200, 404, 403, with `fileAddresses` 301, with `routeErrors:
   * "answer"` 500, with `token` 303 (the key handed over; the key's value in
   * `target` shown as "*"); undefined when none was sent (the connection was
   * dropped: a reset, a request too long or too slow).
   */
  status: 200 | 301 | 303 | 403 | 404 | 500 | undefined;
  /**
   * For a 403, which check refused the request: "host" (its Host is not
   * allowed, see `allowedHosts`), "cross-site" (see `allowCrossSite`) or
   * "speculative" (a prefetch or prerender of a route, refused while
   * `allowCrossSite` is not true) or "key" (it carries not the key, see
   * `token`); undefined otherwise.
   */
  refused?: 'host' | 'cross-site' | 'speculative' | 'key' | undefined;
  /**
   * For a 500 (`routeErrors: "answer"`), what the route's failure was: the
   * message of the Error its handler threw, or the text of a thrown value
   * that is no Error, or what else went wrong (it returned a promise, or is
   * no function); undefined otherwise.
   */
  error?: string | undefined;
  /** For a 500, the pattern of the route that failed; undefined otherwise. */
  route?: string | undefined;
  /** The bytes of the response sent, up to where it was given up on. */
  bytes: number;
  /** Milliseconds from the connection's accept to its close. */
  ms: number;
}

/**
 * Where serve() listens, whom it tells, and who may reach it. An option whose value is
 * undefined is as if left out; any other option name is refused.
 */
export interface ServeOptions {
  /**
   * An IPv4 or IPv6 address literal ("127.0.0.1", "0.0.0.0", "::1", "::"),
   * or "localhost" for 127.0.0.1; no other name is looked up. "::" takes
   * IPv4 clients too. Default "0.0.0.0": every IPv4 interface, so the whole
   * network reaches the server; an app that only serves its own web view
   * passes "127.0.0.1".
   */
  host?: string | undefined;
  /** An integer from 0 to 65535; 0 (the default) lets the system pick. */
  port?: number | undefined;
  /**
   * Called once, synchronously on the serving thread, after the listen and
   * before the first connection is accepted, with `this` undefined and the
   * address actually bound. If it throws, serve() ends with that exception,
   * the listener closed.
   */
  onListening?: ((this: undefined, address: ListeningAddress) => unknown) | undefined;
  /**
   * The names a request's Host may call the server by (without the port,
   * any case); a leading "." also allows every name below it. "localhost"
   * and names ending in ".localhost" always pass while the check is on, and
   * so do IP literals: on a loopback address only the loopback ones
   * (127.0.0.0/8 in dotted decimal, [::1]), so that 0.0.0.0 or
   * [::ffff:127.0.0.1] get a 403. An entry that is an IP address is
   * refused. `true`: no check. Default: checked on a loopback address
   * (127.0.0.0/8, ::1, localhost), not checked elsewhere. A request refused
   * gets a 403 and runs no handler.
   */
  allowedHosts?: true | string[] | undefined;
  /**
   * What requests that a browser marks as sent by a page of another site
   * (Sec-Fetch-Site: cross-site, or an Origin of another host where that is
   * missing) may reach. false: only stored pages, opened by a top-level GET
   * or HEAD navigation (a link, a redirect); every other such request gets
   * a 403 and runs no handler. An array of route patterns (exact texts of
   * patterns in `routes`): those routes too, by such a navigation. While
   * not true, a prefetch or prerender (Sec-Purpose, Purpose, X-Purpose or
   * X-Moz says so) gets a stored page and never runs a route, from any
   * page. true: no check. Default false on a loopback address, true
   * elsewhere.
   */
  allowCrossSite?: boolean | string[] | undefined;
  /**
   * A key that every request must carry. true: 16 random bytes from the
   * kernel made at each start, in base64url (22 characters); a string of 22
   * to 128 characters of A-Z, a-z, 0-9, "-" and "_": that key. `onListening`
   * is told `url`, which hands the key over: a request whose query holds
   * `pocket-serve-key` with the key gets a 303 to its address without it,
   * setting the cookie "pocket-serve-<port>" (HttpOnly, SameSite=Strict);
   * any other value a 403. Every other request must carry the key in that
   * cookie or as "Authorization: Bearer <key>", else it gets a 403
   * (refused "key") and runs no handler; only the routes an
   * `allowCrossSite` array names open without it, to a navigation. With a
   * key, `allowCrossSite` defaults to false on every address and may not be
   * true, and Sec-Fetch-Site: same-site counts as cross-site (another port
   * of the host is another server). The key is in no record and no
   * message. Default false: no key.
   */
  token?: boolean | string | undefined;
  /**
   * Called synchronously on the serving thread, with `this` undefined,
   * after each connection that sent a request, or closed at once sending
   * nothing, is closed, with its record (see ResponseRecord): the request
   * log. If it throws, serve() ends with that exception. Left out, no
   * record is made.
   */
  onResponse?: ((this: undefined, record: ResponseRecord) => unknown) | undefined;
  /**
   * Like `onResponse`, told the same records in batches, in order: a call
   * with an array of them, made once no other connection waits, or once 64
   * records or 100 ms of them are held while connections keep coming. A
   * call costs far more than a record, so a busy server's log costs less
   * this way. Records still held when the process is killed are lost. Both
   * options may be given: each record goes to both.
   */
  onResponses?: ((this: undefined, records: ResponseRecord[]) => unknown) | undefined;
  /**
   * Finds files as static servers do, by their own paths below static/:
   * "x.html" is that file; "x" the file "x", else "x.html", else a 301 to
   * "/x/" when "x/index.html" is there (exactly
   * `HTTP/1.1 301\r\nLocation:/x/\r\nCache-Control:no-cache\r\n\r\n`, the
   * query kept after the slash); "x/" and "x/index.html" only
   * "x/index.html"; "" and "index.html" only "index.html". The path, up to
   * the first "?", is percent-decoded once for the lookup (a result that is
   * not UTF-8 finds nothing). Routes are matched first, on the target as it
   * came. Default false: every target is a key, byte for byte.
   */
  fileAddresses?: boolean | undefined;
  /**
   * "immutable" (the default): stored files and route results other than
   * pages are sent `Cache-Control:max-age=31536000,immutable`.
   * "revalidate": every answer is sent `Cache-Control:no-cache`, so that a
   * client checks again at each load: the one to pick for an app that
   * updates its files.
   */
  cache?: 'immutable' | 'revalidate' | undefined;
  /**
   * "basic" (the default): the types of docs/serving.md's table, every
   * other extension application/octet-stream. "web": also the common web
   * types (txt, xml, pdf, png, jpg, gif, webp, avif, ico, woff, woff2,
   * webmanifest, mp3, mp4, webm, ...), cached as the table says.
   */
  types?: 'basic' | 'web' | undefined;
  /**
   * The path of a file below static/ ("index.html") answered, with its own
   * 200 response, to a GET or HEAD navigation (Sec-Fetch-Dest: document,
   * or an Accept holding "text/html" where that field is missing) that no
   * route and no stored file answers and whose path has no extension: a
   * history-routed app's own addresses, on a reload or a bookmark. A path
   * that names no stored file ends serve with InvalidArg, once the files
   * are read (the working directory changed already).
   */
  fallback?: string | undefined;
  /**
   * The path of a file below static/ ("404.html") sent as the body of
   * every 404, after
   * `HTTP/1.1 404\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\nX-Content-Type-Options:nosniff\r\n\r\n`.
   * Checked as `fallback` is.
   */
  notFound?: string | undefined;
  /**
   * What a route's own failure does: its handler throws, returns a promise
   * or another thenable, returns a value whose conversion to text throws,
   * or the route's value is no function. "end" (the default): serve() ends
   * with that exception (or error), the client unanswered. "answer": the
   * request gets exactly `HTTP/1.1 500\r\n\r\n`, its record tells the
   * `error` and the `route`, and serve() goes on. Either way a throwing
   * `onListening`, `onResponse` or `onResponses` ends serve().
   */
  routeErrors?: 'end' | 'answer' | undefined;
  /**
   * Whether files and folders whose names begin with "." are read and
   * served. true (the default): they are, at every depth. false: they are
   * left out of the scan at every depth, and so never read, except
   * ".well-known" and everything below it.
   */
  dotFiles?: boolean | undefined;
}

/**
 * Turns the calling thread into an HTTP/1.1 server and never gives it back:
 * enters the folder "static" (for good), reads every file below it, listens
 * where `options` say (by default on 0.0.0.0, on a port the system chooses),
 * and answers one connection at a time. The routes and the options are
 * checked before anything else happens. It never returns: it throws when the
 * server must end, an Error whose `code` names the failure (a ServeError:
 * for instance "GenericFailure" for a system call, with `path` the
 * absolute path of the folder or file of the site that could not be
 * entered, listed or read, "InvalidArg" for options it refuses or
 * for a route value that is not a function, "HandlerNotSynchronous", with
 * `route` set, for a handler that returned a promise, "ServeRunning" when
 * called while serve runs on this thread), or the exception a route
 * handler, `onListening`, `onResponse` or `onResponses` threw.
 */
export function serve(routes: Routes, options?: ServeOptions): never;
