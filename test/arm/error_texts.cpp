// Prints error_description for a few error numbers, known and unknown. Built
// once with the GNU strerror_r and once with the POSIX one (as a C library
// without GNU extensions offers it); both builds must print the same lines.
#include <cerrno>
#include <cstdio>

#include "call_error.h"

int main() {
    for (int number : {ENOENT, ECONNRESET, EOVERFLOW, 0, 4095, 99999, -1}) {
        std::printf("%d: %s\n", number, error_description(number).c_str());
    }
}
