/* The floor of a one-connection-at-a-time HTTP server: accept, one recv,
 * the send of a response prepared before the loop, the close. Usage:
 *
 *   min_server [--send copy|sendfile] [--close now|staged] [--ring N] FILE
 *
 * FILE holds the whole response. It prints the port it listens on.
 *
 * --send copy (the default) sends the response from memory with one send;
 * --send sendfile keeps it in a memory file and sends it with sendfile
 * until all of it is out: the kernel hands the file's pages to the socket
 * instead of copying the response from user space on every request.
 *
 * --close now (the default) closes the connection right after the send,
 * which a client still sending (the rest of a head, a body) sees as a reset
 * that can cut the response. --close staged closes as the add-on does:
 * shut down the sending side, then keep the connection in a ring of N
 * (--ring, the add-on's own bound) and, only when the ring is full, try its
 * oldest entries without waiting until one makes room: one whose client
 * ended its side (the read finds the end), or whose client has
 * acknowledged every byte of the answer (what it sent is read first) is
 * closed. When none makes room, the new one is read to its client's end on
 * the serial path, at most for a second. A staged close also sends as the
 * add-on does: with MSG_MORE, so that the response's last segment waits for
 * the shutdown and leaves with the end of the stream, one segment where
 * there would be two.
 *
 * Built with -DMIN_SERVER_IN_NODE, it is a Node-API module instead, whose
 * run(args) serves on the calling thread, args being its command line after
 * the program's name, and never returns: the same loop inside Node's process,
 * with Node's threads and memory around it, as the add-on's serve is. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { max_ring = 1024, max_code_lines = 256, max_data_lines = 1024 };

static char request[8192];

/* The code lines: a chain of jumps, one to a line of 64 bytes, ending in a
 * return; a request enters it as many lines before its end as asked. */
#if defined(__x86_64__)
#define CHAIN_LINK "jmp 1f\n"
#define CHAIN_END "ret\n"
#elif defined(__aarch64__)
#define CHAIN_LINK "b 1f\n"
#define CHAIN_END "ret\n"
#endif
#ifdef CHAIN_LINK
void code_chain(void);
__asm__(
    ".text\n.p2align 6\n.globl code_chain\n.type code_chain, %function\ncode_chain:\n"
    ".rept 256\n" CHAIN_LINK ".p2align 6\n1:\n.endr\n" CHAIN_END);
static size_t code_lines;
#endif

static size_t data_lines;
static char data_area[1 << 16];
static size_t data_offsets[max_data_lines];

/* Places the data lines over data_area, the same for every request. */
static void scatter_data_lines(void) {
    unsigned state = 7;
    for (size_t i = 0; i < max_data_lines; ++i) {
        state = state * 1103515245u + 12345u;
        data_offsets[i] = (state >> 8) % (sizeof data_area / 64) * 64;
    }
}

/* What a request touches besides the calls: the code and data lines. */
static void touch_lines(void) {
#ifdef CHAIN_LINK
    if (code_lines > 0)
        ((void (*)(void))((char*)code_chain + 64 * (max_code_lines - code_lines)))();
#endif
    for (size_t i = 0; i < data_lines; ++i) data_area[data_offsets[i]] += 1;
}

static void* wait_for_ever(void* unused) {
    (void)unused;
    for (;;) pause();
    return NULL;
}

/* Reads FILE whole into memory; its size in `size`. */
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

/* Copies `size` bytes of `bytes` into a new memory file. */
static int memory_copy(const char* bytes, size_t size) {
    int memory = (int)syscall(SYS_memfd_create, "response", 1u /* MFD_CLOEXEC */);
    if (memory < 0) return -1;
    for (size_t done = 0; done < size;) {
        ssize_t count = write(memory, bytes + done, size - done);
        if (count <= 0) return -1;
        done += (size_t)count;
    }
    return memory;
}

/* Reads what waits on `fd` without waiting: 1 when its client has ended
 * its side or the connection failed, 0 when it is still open. */
static int read_waiting(int fd) {
    for (;;) {
        ssize_t count = recv(fd, request, sizeof request, MSG_DONTWAIT);
        if (count == 0) return 1;
        if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : 1;
    }
}

/* Whether the client has acknowledged every byte of the answer: in
 * FIN_WAIT2 (its end acknowledged as well), or in FIN_WAIT1 with only the
 * end itself outstanding, as the add-on judges it. */
static int answer_acknowledged(int fd) {
    struct tcp_info info;
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    if (info.tcpi_state == TCP_FIN_WAIT2) return 1;
    int outstanding = 0;
    return info.tcpi_state == TCP_FIN_WAIT1 && ioctl(fd, TIOCOUTQ, &outstanding) == 0 &&
           outstanding == 1;
}

/* The staged close's ring of connections, oldest at `first`. */
static int ring[max_ring];
static size_t ring_size, first, held;

static void stage_close(int connection) {
    shutdown(connection, SHUT_WR);
    /* When full, the oldest are tried until one makes room; those that keep
     * their place stay in order. */
    for (size_t k = 0; held == ring_size && k < held; ++k) {
        int fd = ring[(first + k) % ring_size];
        if (!read_waiting(fd) && !answer_acknowledged(fd)) continue;
        close(fd);
        for (size_t j = k; j > 0; --j)
            ring[(first + j) % ring_size] = ring[(first + j - 1) % ring_size];
        first = (first + 1) % ring_size;
        held -= 1;
    }
    if (held < ring_size) {
        ring[(first + held) % ring_size] = connection;
        held += 1;
        return;
    }
    struct pollfd input = {connection, POLLIN, 0};
    while (poll(&input, 1, 1000) > 0 && !read_waiting(connection)) {
    }
    close(connection);
}

#ifdef MIN_SERVER_IN_NODE
#define main min_server_main
int min_server_main(int argc, char** argv);
#endif

static void usage(const char* program) {
    fprintf(stderr,
            "usage: %s [--send copy|sendfile] [--close now|staged] [--ring N] [--idle-thread]\n"
            "       [--code-lines N] [--data-lines N] RESPONSE_FILE\n",
            program);
    exit(2);
}

int main(int argc, char** argv) {
    int use_sendfile = 0, staged = 0, idle_thread = 0;
    ring_size = 16;
    const char* path = NULL;
    for (int i = 1; i < argc; ++i) {
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (strcmp(argv[i], "--send") == 0 &&
            (!strcmp(value, "copy") || !strcmp(value, "sendfile"))) {
            use_sendfile = strcmp(value, "sendfile") == 0;
            ++i;
        } else if (strcmp(argv[i], "--close") == 0 &&
                   (!strcmp(value, "now") || !strcmp(value, "staged"))) {
            staged = strcmp(value, "staged") == 0;
            ++i;
        } else if (strcmp(argv[i], "--ring") == 0 && atoi(value) > 0 && atoi(value) <= max_ring) {
            ring_size = (size_t)atoi(value);
            ++i;
        } else if (strcmp(argv[i], "--idle-thread") == 0) {
            idle_thread = 1;
#ifdef CHAIN_LINK
        } else if (strcmp(argv[i], "--code-lines") == 0 && atoi(value) >= 0 &&
                   atoi(value) <= max_code_lines) {
            code_lines = (size_t)atoi(value);
            ++i;
#endif
        } else if (strcmp(argv[i], "--data-lines") == 0 && atoi(value) >= 0 &&
                   atoi(value) <= max_data_lines) {
            data_lines = (size_t)atoi(value);
            ++i;
        } else if (!path && argv[i][0] != '-') {
            path = argv[i];
        } else {
            usage(argv[0]);
        }
    }
    if (!path) usage(argv[0]);
    size_t size = 0;
    char* response = read_file(path, &size);
    int memory = response && use_sendfile ? memory_copy(response, size) : -1;
    if (!response || (use_sendfile && memory < 0)) {
        perror(path);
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

    /* sendfile has no MSG_NOSIGNAL: a client that goes away mid-response
     * would otherwise end the server. */
    signal(SIGPIPE, SIG_IGN);
    scatter_data_lines();
    pthread_t idle;
    if (idle_thread && pthread_create(&idle, NULL, wait_for_ever, NULL) != 0) {
        perror("--idle-thread");
        return 1;
    }
    for (;;) {
        int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (connection < 0) continue;
        if (recv(connection, request, sizeof request, 0) >= 0) {
            touch_lines();
            if (use_sendfile) {
                off_t offset = 0;
                while (offset < (off_t)size &&
                       sendfile(connection, memory, &offset, size - (size_t)offset) > 0) {
                }
            } else {
                send(connection, response, size, MSG_NOSIGNAL | (staged ? MSG_MORE : 0));
            }
        }
        if (staged) {
            stage_close(connection);
        } else {
            close(connection);
        }
    }
}

#ifdef MIN_SERVER_IN_NODE
#include <node_api.h>

enum { max_node_args = 16, max_node_arg = 4096 };

static napi_value run(napi_env env, napi_callback_info info) {
    size_t count = 1;
    napi_value args;
    uint32_t length = 0;
    if (napi_get_cb_info(env, info, &count, &args, NULL, NULL) != napi_ok || count != 1 ||
        napi_get_array_length(env, args, &length) != napi_ok || length >= max_node_args) {
        napi_throw_type_error(env, NULL, "run takes an array of at most 15 strings");
        return NULL;
    }
    static char texts[max_node_args][max_node_arg];
    static char* argv[max_node_args + 1] = {"min_server"};
    for (uint32_t i = 0; i < length; ++i) {
        napi_value element;
        if (napi_get_element(env, args, i, &element) != napi_ok ||
            napi_get_value_string_utf8(env, element, texts[i], max_node_arg, NULL) != napi_ok) {
            napi_throw_type_error(env, NULL, "run takes an array of strings");
            return NULL;
        }
        argv[i + 1] = texts[i];
    }
    exit(min_server_main((int)length + 1, argv));
}

NAPI_MODULE_INIT() {
    napi_value function;
    if (napi_create_function(env, "run", NAPI_AUTO_LENGTH, run, NULL, &function) != napi_ok ||
        napi_set_named_property(env, exports, "run", function) != napi_ok)
        return NULL;
    return exports;
}
#endif
