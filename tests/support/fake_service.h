// A scripted stand-in for quilmemd on /run/quilmemd.sock, for tests of the socket's clients (inside
// the test sandbox, which gives every test a fresh /run).
//
// It serves on its own thread, one request per connection as the service does: it reads the request
// frame, records its code and payload bytes, and answers with the next scripted answer (first in,
// first out); when none is queued, with the responder set for the request's code; otherwise with the
// default answer (status 0, no payload). An answer may hold the connection open unanswered until
// release_held(), to test cancellation of a request in flight. Responders answer every request of
// their code for as long as they are set, which suits clients that poll.
//
//     FakeService fake;
//     ASSERT_EQ(fake.start(), 0);
//     fake.push_answer({.status = -2});
//     ... client call ...
//     EXPECT_EQ(fake.requests().at(0).code, CMD_DETAILS);
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quil::test {

struct FakeAnswer {
    int32_t status = 0;   // the reply header's code
    std::string payload;  // bytes sent after the header (the header announces their count)
    bool hold = false;    // keep the connection open without answering until release_held()
    bool raw = false;     // send `payload` as it is, without a header; empty: close without answering
};

struct FakeRequest {
    int32_t code = 0;
    std::string payload;
};

class FakeService {
public:
    FakeService() = default;
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;
    ~FakeService();

    // Binds and listens on /run/quilmemd.sock and starts serving; 0 or -errno.
    int start();
    // Stops serving, closes every held connection and removes the socket file. Idempotent.
    void stop();

    void push_answer(FakeAnswer answer);
    void set_default(FakeAnswer answer);
    // Answers every request of `code` (unless a queued answer comes first); an empty responder
    // removes it. Runs on the serving thread, without the fake's lock held.
    using Responder = std::function<FakeAnswer(const FakeRequest&)>;
    void set_responder(int32_t code, Responder responder);
    // The same answer for every request of `code`.
    void set_answer_for(int32_t code, FakeAnswer answer);

    // The requests read so far, in arrival order.
    std::vector<FakeRequest> requests() const;
    // How many requests of `code` were read so far.
    size_t count(int32_t code) const;
    // Waits until at least `count` requests of `code` were read.
    bool wait_for_code(int32_t code, size_t count, std::chrono::milliseconds timeout) const;
    // Forgets the requests read so far.
    void clear_requests();
    // Waits until at least `count` requests were read (true) or the time-out passed (false).
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until at least `count` connections are held open unanswered.
    bool wait_for_held(size_t count, std::chrono::milliseconds timeout) const;
    // Answers every held connection with its answer's status and payload, then closes it.
    void release_held();

private:
    struct Held {
        int fd;
        FakeAnswer answer;
    };
    void serve();
    void answer_connection(int fd);

    mutable std::mutex mutex_;
    std::deque<FakeAnswer> queue_;
    FakeAnswer default_;
    std::map<int32_t, Responder> responders_;
    std::vector<FakeRequest> requests_;
    std::vector<Held> held_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace quil::test
