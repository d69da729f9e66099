#include "tests/support/fake_service.h"

#include "wire/transport.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quil::test {
namespace {

// A raw answer sends its payload bytes unframed, and an empty raw payload sends nothing. Other
// answers pass status and payload to wire_send_reply. Send failures are ignored.
void send_answer(int fd, const FakeAnswer& answer) {
    if (answer.raw) {
        if (!answer.payload.empty()) (void)wire_send_all(fd, answer.payload.data(), answer.payload.size(), 0);
        return;
    }
    (void)wire_send_reply(fd, answer.status, answer.payload.empty() ? nullptr : answer.payload.data(),
                          static_cast<uint32_t>(answer.payload.size()));
}

// Checks pred under the lock every 2 ms. pred runs at least once, so a zero timeout still returns
// true if the condition already holds.
template <typename Pred>
bool wait_until(std::mutex& mutex, std::chrono::milliseconds timeout, Pred pred) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (pred()) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

FakeService::~FakeService() { stop(); }

int FakeService::start() {
    // listen_fd_ doubles as the running flag that stop also checks.
    if (listen_fd_ >= 0) return -EALREADY;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, QUIL_SOCKET_PATH, sizeof QUIL_SOCKET_PATH);
    (void)unlink(QUIL_SOCKET_PATH);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 64) < 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    int efd = eventfd(0, EFD_CLOEXEC);
    if (efd < 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    // Fields are set only after every call succeeded, so a failed start leaves the service stopped
    // and retryable. The thread starts last because serve reads both descriptors.
    listen_fd_ = fd;
    stop_fd_ = efd;
    thread_ = std::thread([this] { serve(); });
    return 0;
}

void FakeService::stop() {
    if (listen_fd_ < 0) return;
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    // Joining before closing the descriptors keeps serve from polling or accepting on closed ones.
    thread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Held& h : held_) close(h.fd);
        held_.clear();
    }
    close(listen_fd_);
    close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
    (void)unlink(QUIL_SOCKET_PATH);
}

void FakeService::push_answer(FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(answer));
}

void FakeService::set_default(FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::move(answer);
}

void FakeService::set_responder(int32_t code, Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty responder removes the code's entry, so that code falls back to the default answer.
    if (responder)
        responders_[code] = std::move(responder);
    else
        responders_.erase(code);
}

void FakeService::set_answer_for(int32_t code, FakeAnswer answer) {
    // The answer is captured by copy, so every request with this code gets it until replaced.
    // Pushed answers still take precedence.
    set_responder(code, [answer](const FakeRequest&) { return answer; });
}

size_t FakeService::count(int32_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const FakeRequest& r : requests_) n += r.code == code ? 1 : 0;
    return n;
}

bool FakeService::wait_for_code(int32_t code, size_t count, std::chrono::milliseconds timeout) const {
    return wait_until(mutex_, timeout, [&] {
        size_t n = 0;
        for (const FakeRequest& r : requests_) n += r.code == code ? 1 : 0;
        return n >= count;
    });
}

void FakeService::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

std::vector<FakeRequest> FakeService::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool FakeService::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    return wait_until(mutex_, timeout, [&] { return requests_.size() >= count; });
}

bool FakeService::wait_for_held(size_t count, std::chrono::milliseconds timeout) const {
    return wait_until(mutex_, timeout, [&] { return held_.size() >= count; });
}

void FakeService::release_held() {
    std::vector<Held> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Held connections are swapped out under the lock and answered outside it, so slow sends
        // do not block serve. Connections held later wait for the next call.
        held.swap(held_);
    }
    for (const Held& h : held) {
        send_answer(h.fd, h.answer);
        close(h.fd);
    }
}

void FakeService::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop eventfd is checked before accepting, so stop wins even when a connection is
        // pending.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Connections are handled one at a time, so a later client waits until this one is
        // answered or held.
        answer_connection(fd);
    }
}

void FakeService::answer_connection(int fd) {
    // A client that stalls must not stall the fake for long.
    timeval tv{5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string buffer(QUIL_MAX_REQUEST_PAYLOAD, '\0');
    quil_frame_header header{};
    // The buffer fits the largest allowed payload and is then shrunk to header.length. When
    // receiving fails, the connection closes and nothing is recorded.
    if (wire_recv_request(fd, &header, buffer.data(), buffer.size()) < 0) {
        close(fd);
        return;
    }
    buffer.resize(header.length);
    FakeAnswer answer;
    Responder responder;
    FakeRequest request{header.code, std::move(buffer)};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        if (!queue_.empty()) {
            answer = std::move(queue_.front());
            queue_.pop_front();
        } else if (auto it = responders_.find(header.code); it != responders_.end()) {
            responder = it->second;
        } else {
            answer = default_;
        }
    }
    if (responder) answer = responder(request);
    // A held connection gets no reply until release_held answers it or stop closes it; held_ now
    // owns the fd.
    if (answer.hold) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back({fd, std::move(answer)});
        return;
    }
    send_answer(fd, answer);
    close(fd);
}

}  // namespace quil::test
