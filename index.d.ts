/**
 * A route handler. It is called synchronously on the server's thread with
 * `this` undefined and one string per "*" of its pattern: the raw text of
 * the request target that the wildcard matched (no percent-decoding). Its
 * result is converted with String() and sent as the body, cut at its first
 * U+0000; a returned promise is not awaited. A handler that throws ends
 * serve() with that very exception.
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

/**
 * Turns the calling thread into an HTTP/1.1 server and never gives it back:
 * enters the folder "static" (for good), reads every file below it, listens
 * on 0.0.0.0 on a port the system chooses, and answers one connection at a
 * time. It never returns: it throws when the server must end, an Error whose
 * `code` names the failure (for instance "GenericFailure" for a system call,
 * "FunctionExpected" for a route value that is not a function), or the
 * exception a route handler threw.
 */
export function serve(routes: Routes): never;
