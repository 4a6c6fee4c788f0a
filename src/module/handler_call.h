// Route handlers as the server sees them: plain callables that call the
// route's JavaScript function.
#pragma once

#include <vector>

#include "../server.h"
#include "route_map.h"

// The server's view of the routes, in the map's order: each handler a
// callable that calls the JavaScript function on the serve call's thread.
std::vector<route> make_routes(route_map map);
