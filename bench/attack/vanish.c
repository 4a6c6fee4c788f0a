// vanish <port> <count>: opens <count> TCP connections to 127.0.0.1:<port>
// and lets each one vanish: the handshake completes, then the socket is
// closed in repair mode, which sends neither FIN nor RST, as when a phone
// leaves the network. Prints the local port of each, one a line. Needs
// CAP_NET_ADMIN; exits with status 3 when repair mode is refused.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef TCP_REPAIR
#define TCP_REPAIR 19
#endif

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: vanish <port> <count>\n");
        return 2;
    }
    struct sockaddr_in server = {0};
    server.sin_family = AF_INET;
    server.sin_port = htons((unsigned short)atoi(argv[1]));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int count = atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, (struct sockaddr*)&server, sizeof server) != 0) {
            fprintf(stderr, "vanish: connect: %s\n", strerror(errno));
            return 1;
        }
        struct sockaddr_in local;
        socklen_t length = sizeof local;
        getsockname(fd, (struct sockaddr*)&local, &length);
        int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
            fprintf(stderr, "vanish: repair mode: %s\n", strerror(errno));
            return 3;
        }
        close(fd);
        printf("%d\n", ntohs(local.sin_port));
    }
    return 0;
}
