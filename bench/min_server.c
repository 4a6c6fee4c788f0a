/* The floor of a one-connection-at-a-time HTTP server: accept, one recv, one
 * send of a response built before the loop, close. Usage: min_server FILE,
 * where FILE holds the whole response. Prints the port it listens on. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

/* Returns a heap buffer that the caller owns, or NULL on failure. The size comes from seeking to
   the end, and `size` is written only on success. */
static char* read_file(const char* path, size_t* size) {
    FILE* file = fopen(path, "rb");
    if (!file) return NULL;
    fseek(file, 0, SEEK_END);
    long length = ftell(file);
    fseek(file, 0, SEEK_SET);
    /* An empty file still asks for one byte: malloc(0) may return NULL, which would read as a
       failure. */
    char* bytes = malloc(length > 0 ? (size_t)length : 1);
    if (!bytes || fread(bytes, 1, (size_t)length, file) != (size_t)length) return NULL;
    fclose(file);
    *size = (size_t)length;
    return bytes;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s RESPONSE_FILE\n", argv[0]);
        return 2;
    }
    size_t size = 0;
    char* response = read_file(argv[1], &size);
    if (!response) {
        perror(argv[1]);
        return 1;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* The port stays zero, so bind lets the kernel pick a free one; getsockname then writes it
       back into `address` for the printf. */
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t length = sizeof address;
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        perror("listen");
        return 1;
    }
    printf("%d\n", ntohs(address.sin_port));
    /* Stdout is fully buffered when it is a pipe, and the loop below never returns to flush it. */
    fflush(stdout);

    static char request[8192];
    for (;;) {
        int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (connection < 0) continue;
        if (recv(connection, request, sizeof request, 0) >= 0) {
            /* With MSG_NOSIGNAL, a client that has already gone makes send fail instead of raising
               SIGPIPE, which would end the process. */
            send(connection, response, size, MSG_NOSIGNAL);
        }
        close(connection);
    }
}
