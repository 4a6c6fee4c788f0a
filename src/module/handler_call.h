// Route handlers, the listening and the response callbacks as the server sees them: plain
// callables that call the JavaScript functions.
#pragma once

#include <string>
#include <vector>

#include "../server.h"
#include "route_map.h"

// The server's view of the routes, in the map's order: each handler a
// callable that calls the JavaScript function on the serve call's thread.
// With route_error_mode::answer, a failure of the route's own (it throws,
// returns a promise or thenable, gives a result whose conversion to text
// throws, or is no function) is marked call_error::route_fault, with the
// thrown Error's message (or the thrown value's text) as its reason, and the
// exception is cleared; otherwise it stays pending and ends the server.
std::vector<route> make_routes(route_map map, route_error_mode errors = route_error_mode::end);

// The server's view of an onListening function: a callable that calls it on
// the serve call's thread with one object { host, port, url, token }: url
// the address to open (address_to_open), with the key handed over in its
// query when `key` is not empty, and token the key (undefined without one).
// Its failure (the function threw: a pending exception) ends the server.
listening_callback make_listening_callback(napi_env env, napi_value function, std::string key);

// The server's view of an onResponse function: a callable that calls it on
// the serve call's thread with one object { target, status, bytes, ms,
// refused, error, route } (status undefined when no response was sent,
// refused undefined unless the request was refused, error and route
// undefined unless a route failed). Its failure ends the server; making it
// fails only when the code that builds the objects cannot be made.
result<response_callback> make_response_callback(napi_env env, napi_value function);

// The server's view of an onResponses function: like onResponse's, called
// with an array of such objects, one batch (record_batch.h). Fails only when
// the code that builds the objects cannot be made.
result<records_callback> make_records_callback(napi_env env, napi_value function);
