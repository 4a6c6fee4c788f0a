/* The minimal server (min_server.c) with the response kept in a memory file
 * and sent with sendfile: accept, one recv, sendfile until all of it is out,
 * close. The kernel hands the memory file's pages to the socket instead of
 * copying the response from user space on every request. Usage:
 * sendfile_server FILE, where FILE holds the whole response. Prints the port
 * it listens on. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Copies `path` into a new memory file; its size in `size`. */
static int memory_copy(const char* path, off_t* size) {
    FILE* file = fopen(path, "rb");
    if (!file) return -1;
    int memory = (int)syscall(SYS_memfd_create, "response", 1u /* MFD_CLOEXEC */);
    if (memory < 0) return -1;
    char chunk[65536];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (write(memory, chunk, count) != (ssize_t)count) return -1;
    }
    fclose(file);
    struct stat status;
    if (fstat(memory, &status) != 0) return -1;
    *size = status.st_size;
    return memory;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s RESPONSE_FILE\n", argv[0]);
        return 2;
    }
    off_t size = 0;
    int memory = memory_copy(argv[1], &size);
    if (memory < 0) {
        perror(argv[1]);
        return 1;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t length = sizeof address;
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        perror("listen");
        return 1;
    }
    printf("%d\n", ntohs(address.sin_port));
    fflush(stdout);

    /* A client that goes away mid-response would otherwise end the server. */
    signal(SIGPIPE, SIG_IGN);
    static char request[8192];
    for (;;) {
        int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (connection < 0) continue;
        if (recv(connection, request, sizeof request, 0) >= 0) {
            off_t offset = 0;
            while (offset < size && sendfile(connection, memory, &offset, size - offset) > 0) {
            }
        }
        close(connection);
    }
}
