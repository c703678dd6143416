// Event loop wake-up latency: another thread writes one byte to the last
// of 1, 16 or 64 registered descriptors, the loop (blocked in poll) wakes,
// reads it and answers on a reply socket. One iteration is that round
// trip; the baseline is the same round trip through a bare poll() on one
// descriptor. Interleaved; the ratios (ours / baseline speed) are reported.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "foundation/dsio.h"

#include "bench_run.h"

namespace {

struct Pair {
    int fd[2];
    Pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) abort();
    }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

// Reads a byte from its descriptor and answers on the reply socket; a zero
// byte ends the loop by withdrawing every handle.
class Echo : public DsIoHandler {
public:
    Echo(std::vector<DsIoHandle*>* all, int reply) : m_all(all), m_reply(reply) {}
    bool handleIo(DsIoHandle* h) override {
        char byte;
        if (read(h->getFd(), &byte, 1) != 1 || byte == 0) {
            for (DsIoHandle* other : *m_all) other->unregister();
            return false;
        }
        return write(m_reply, &byte, 1) == 1;
    }

private:
    std::vector<DsIoHandle*>* m_all;
    int m_reply;
};

void roundTrips(benchmark::State& state, int sendFd, int replyFd) {
    char byte = 1, answer;
    for (auto _ : state) {
        if (write(sendFd, &byte, 1) != 1 || read(replyFd, &answer, 1) != 1) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    byte = 0;
    if (write(sendFd, &byte, 1) != 1) state.SkipWithError("stop failed");
}

void BM_LoopWakeUp(benchmark::State& state) {
    const int descriptors = static_cast<int>(state.range(0));
    std::vector<Pair> pairs(descriptors);
    Pair reply;
    std::vector<DsIoHandle*> handles;
    Echo echo(&handles, reply.fd[0]);
    bool ready = false;
    std::thread loopThread([&] {
        DsIoDispatcher loop;
        std::vector<DsIoHandle> owned(descriptors);
        for (int i = 0; i < descriptors; ++i) {
            owned[i].setHandler(&echo);
            owned[i].registerFd(pairs[i].fd[0]);
            handles.push_back(&owned[i]);
        }
        char go = 1;
        ready = write(reply.fd[0], &go, 1) == 1;
        loop.dispatchEvents();
    });
    char go;
    if (read(reply.fd[1], &go, 1) != 1) abort();
    roundTrips(state, pairs[descriptors - 1].fd[1], reply.fd[1]);
    loopThread.join();
    if (!ready) state.SkipWithError("loop did not start");
}
BENCHMARK(BM_LoopWakeUp)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

void BM_BarePollWakeUp(benchmark::State& state) {
    Pair data, reply;
    std::thread loopThread([&] {
        for (;;) {
            struct pollfd p = {data.fd[0], POLLIN, 0};
            if (poll(&p, 1, -1) != 1) return;
            char byte;
            if (read(data.fd[0], &byte, 1) != 1 || byte == 0) return;
            if (write(reply.fd[0], &byte, 1) != 1) return;
        }
    });
    roundTrips(state, data.fd[1], reply.fd[1]);
    loopThread.join();
}
BENCHMARK(BM_BarePollWakeUp)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qxbench::BenchRun run("dsio_bench", argc, argv, {0.2, 3, true});
    if (!run.execute()) return 1;
    for (const char* n : {"1", "16", "64"})
        run.speedRatio(std::string("wakeup_") + n + "_descriptors_vs_poll",
                       std::string("BM_LoopWakeUp/") + n, "BM_BarePollWakeUp");
    return run.finish();
}
