// Closed-loop HTTP load client for servers that end every response by closing
// the connection. Each of N connections, spread over a few threads: connect,
// send the request, read to end of stream, compare with the expected bytes,
// close, and start over until the time is up. A response counts only when it
// is byte for byte the expected one (bytes inside a --mask range may differ:
// a clock field).
//
// load_client --port P --request FILE --expect FILE [--mask OFFSET:LENGTH]
//             [--connections N] [--threads T] [--seconds S] [--warmup S]
// Prints one JSON line: {"responses":..,"errors":..,"bytes":..,"seconds":..},
// where bytes are those of the counted responses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
    int port = 0;
    std::string request;
    std::string expected;
    std::vector<std::pair<std::size_t, std::size_t>> masks;
    int connections = 1;
    int threads = 1;
    double seconds = 2.0;
    double warmup = 0.0;
};

struct counts {
    std::uint64_t responses = 0;
    std::uint64_t errors = 0;
    std::uint64_t bytes = 0;
};

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--port")
            o.port = std::atoi(value);
        else if (flag == "--request")
            o.request = read_file(value);
        else if (flag == "--expect")
            o.expected = read_file(value);
        else if (flag == "--connections")
            o.connections = std::atoi(value);
        else if (flag == "--threads")
            o.threads = std::atoi(value);
        else if (flag == "--seconds")
            o.seconds = std::atof(value);
        else if (flag == "--warmup")
            o.warmup = std::atof(value);
        else if (flag == "--mask") {
            std::size_t offset = 0, length = 0;
            if (std::sscanf(value, "%zu:%zu", &offset, &length) == 2)
                o.masks.emplace_back(offset, length);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    if (o.port <= 0 || o.request.empty() || o.connections < 1 || o.threads < 1) {
        std::fprintf(stderr, "usage: load_client --port P --request FILE --expect FILE ...\n");
        std::exit(2);
    }
    if (o.threads > o.connections) o.threads = o.connections;
    return o;
}

// The expected response with masked bytes zeroed, and a mask of the same
// length: 1 where a byte must match.
struct expectation {
    std::string bytes;
    std::string must_match;

    explicit expectation(const options& o) : bytes(o.expected), must_match(o.expected.size(), 1) {
        for (auto [offset, length] : o.masks)
            for (std::size_t i = offset; i < offset + length && i < bytes.size(); ++i)
                must_match[i] = 0;
    }

    bool matches(std::size_t at, const char* data, std::size_t size) const {
        if (at + size > bytes.size()) return false;
        if (std::memcmp(bytes.data() + at, data, size) == 0) return true;
        for (std::size_t i = 0; i < size; ++i)
            if (must_match[at + i] && bytes[at + i] != data[i]) return false;
        return true;
    }
};

struct connection {
    int fd = -1;
    bool sent = false;
    bool faulty = false;
    std::size_t received = 0;
};

// One thread's share of the connections, driven through one epoll set.
class worker {
public:
    worker(const options& o, const expectation& e, int connections, clock_type::time_point start,
           clock_type::time_point end)
        : options_(o),
          expected_(e),
          slots_(connections),
          start_(start),
          end_(end),
          buffer_(256 * 1024) {}

    counts run() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < slots_.size(); ++i) open(i);
        std::vector<epoll_event> events(slots_.size());
        std::size_t open_count = slots_.size();
        while (open_count > 0) {
            int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
            auto now = clock_type::now();
            for (int i = 0; i < ready; ++i) {
                std::uint32_t index = events[i].data.u32;
                if (!progress(slots_[index], events[i].events)) continue;
                if (now >= end_)
                    --open_count;
                else
                    open(index);
            }
            // A connection still unanswered well after the end is left out.
            if (now >= end_ + std::chrono::milliseconds(500)) break;
        }
        for (auto& slot : slots_)
            if (slot.fd >= 0) close(slot.fd);
        close(epoll_);
        return counts_;
    }

private:
    void watch(int op, std::size_t index, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u32 = static_cast<std::uint32_t>(index);
        epoll_ctl(epoll_, op, slots_[index].fd, &event);
    }

    void open(std::size_t index) {
        connection& slot = slots_[index];
        slot = connection{};
        slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = connect(slot.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (rc != 0 && errno != EINPROGRESS) slot.faulty = true;
        watch(EPOLL_CTL_ADD, index, EPOLLOUT | EPOLLIN | EPOLLRDHUP);
    }

    // Advances one connection; true when it has ended (and is closed).
    bool progress(connection& slot, std::uint32_t events) {
        if (!slot.sent && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            ssize_t count =
                send(slot.fd, options_.request.data(), options_.request.size(), MSG_NOSIGNAL);
            if (count != static_cast<ssize_t>(options_.request.size())) return finish(slot, false);
            slot.sent = true;
            watch(EPOLL_CTL_MOD, static_cast<std::size_t>(&slot - slots_.data()),
                  EPOLLIN | EPOLLRDHUP);
        }
        if (!slot.sent) return false;
        for (;;) {
            ssize_t count = recv(slot.fd, buffer_.data(), buffer_.size(), 0);
            if (count > 0) {
                auto size = static_cast<std::size_t>(count);
                if (!slot.faulty && !expected_.matches(slot.received, buffer_.data(), size))
                    slot.faulty = true;
                slot.received += size;
                continue;
            }
            if (count == 0)
                return finish(slot, !slot.faulty && slot.received == expected_.bytes.size());
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            if (errno == EINTR) continue;
            return finish(slot, false);
        }
    }

    // Counts the response when it ended within the measured time.
    bool finish(connection& slot, bool good) {
        auto now = clock_type::now();
        if (now >= start_ && now < end_) {
            if (good) {
                ++counts_.responses;
                counts_.bytes += slot.received;
            } else {
                ++counts_.errors;
            }
        }
        close(slot.fd);  // also takes it out of the epoll set
        slot.fd = -1;
        return true;
    }

    const options& options_;
    const expectation& expected_;
    std::vector<connection> slots_;
    clock_type::time_point start_;
    clock_type::time_point end_;
    std::vector<char> buffer_;
    int epoll_ = -1;
    counts counts_;
};

}  // namespace

int main(int argc, char** argv) {
    options o = parse(argc, argv);
    expectation expected(o);
    auto seconds = [](double s) {
        return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
    };
    // The warm-up's responses are not counted.
    auto start = clock_type::now() + seconds(o.warmup);
    auto end = start + seconds(o.seconds);

    std::vector<counts> results(o.threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
        threads.emplace_back(
            [&, t, share] { results[t] = worker(o, expected, share, start, end).run(); });
    }
    for (auto& thread : threads) thread.join();
    counts total;
    for (const counts& c : results) {
        total.responses += c.responses;
        total.errors += c.errors;
        total.bytes += c.bytes;
    }
    std::printf("{\"responses\":%llu,\"errors\":%llu,\"bytes\":%llu,\"seconds\":%.4f}\n",
                static_cast<unsigned long long>(total.responses),
                static_cast<unsigned long long>(total.errors),
                static_cast<unsigned long long>(total.bytes), o.seconds);
    return 0;
}
