// SPDX-License-Identifier: MIT
// The library's cost per byte and per query on a real pseudo-terminal, through each of its APIs
// (classic, handle, C++), against the bare system calls on the same kind of port and against
// Boost.Asio's serial_port, and the simulator's decoder against the line's own rate. Every
// library contender holds the port's lock, as it does in use.
//
// A byte's send is timed in the sending thread's CPU time: that is the whole of its cost, and
// it leaves out the moments the pty's buffer is full and the writer waits for the drain. A
// query is timed in real time, because its cost is the round trip.

#include "board_pty.h"
#include "controller.h"
#include "kq7.h"
#include "kq7.hpp"
#include "streams.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#ifdef KQ7_HAVE_ASIO
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#endif

namespace {

// Plays the board on the master side: drains what the host sends and, when answering, replies
// to each byte with the word 03 FF, as an A/D conversion would.
class Board {
  public:
    explicit Board(bool answer) : thread_([this, answer] { serve(answer); }) {}
    ~Board() {
        stop_ = true;
        thread_.join();
    }
    const std::string &port() const { return pty_.slave_path(); }

  private:
    void serve(bool answer) {
        std::uint8_t buf[4096];
        const std::uint8_t reply[2] = {0x03, 0xFF};
        while (!stop_) {
            struct pollfd p = {pty_.master(), POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            ssize_t n = read(pty_.master(), buf, sizeof buf);
            for (ssize_t i = 0; answer && i < n; ++i)
                if (write(pty_.master(), reply, 2) != 2)
                    return;
        }
    }
    Pty pty_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Opens the port through the library, so that every contender works on a line set up alike.
struct Line {
    explicit Line(const Board &board) { kq7openport(board.port().c_str()); }
    ~Line() { kq7closeport(); }
};

void BM_Kq7Write(benchmark::State &state) {
    Board board(false);
    Line line(board);
    for (auto _ : state)
        kq7write(0x5A);
}

void BM_BareWrite(benchmark::State &state) {
    Board board(false);
    Line line(board);
    int fd = open(board.port().c_str(), O_RDWR | O_NOCTTY);
    const std::uint8_t b = 0x5A;
    for (auto _ : state)
        benchmark::DoNotOptimize(write(fd, &b, 1));
    close(fd);
}

void BM_Kq7Query(benchmark::State &state) {
    Board board(true);
    Line line(board);
    for (auto _ : state)
        if (kq7a2d(0) != 1023) {
            state.SkipWithError("wrong reply");
            break;
        }
}

// The same exchange with the system calls the library makes: one write, two one-byte reads.
void BM_BareQuery(benchmark::State &state) {
    Board board(true);
    Line line(board);
    int fd = open(board.port().c_str(), O_RDWR | O_NOCTTY);
    const std::uint8_t request = 0x30;
    std::uint8_t high = 0, low = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fd, &request, 1));
        benchmark::DoNotOptimize(read(fd, &high, 1));
        benchmark::DoNotOptimize(read(fd, &low, 1));
        if (high * 256 + low != 1023) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
    close(fd);
}

// A handle on the board's port, opened (and locked) with the defaults.
struct Handle {
    explicit Handle(const Board &board) : board(kq7_open(board.port().c_str(), nullptr)) {}
    ~Handle() { kq7_close(board); }
    kq7_board *board;
};

void BM_HandleWrite(benchmark::State &state) {
    Board board(false);
    Handle h(board);
    for (auto _ : state)
        kq7_write(h.board, 0x5A);
}

void BM_CppWrite(benchmark::State &state) {
    Board board(false);
    kq7::board b(board.port());
    for (auto _ : state)
        b.write(0x5A);
}

void BM_HandleQuery(benchmark::State &state) {
    Board board(true);
    Handle h(board);
    for (auto _ : state)
        if (kq7_a2d(h.board, 0) != 1023) {
            state.SkipWithError("wrong reply");
            break;
        }
}

void BM_CppQuery(benchmark::State &state) {
    Board board(true);
    kq7::board b(board.port());
    for (auto _ : state)
        if (b.a2d(0) != 1023) {
            state.SkipWithError("wrong reply");
            break;
        }
}

BENCHMARK(BM_HandleWrite);
BENCHMARK(BM_CppWrite);
BENCHMARK(BM_HandleQuery)->UseRealTime();
BENCHMARK(BM_CppQuery)->UseRealTime();

#ifdef KQ7_HAVE_ASIO
boost::asio::serial_port asio_port(boost::asio::io_context &io, const Board &board) {
    using boost::asio::serial_port_base;
    boost::asio::serial_port port(io, board.port());
    port.set_option(serial_port_base::baud_rate(57600));
    port.set_option(serial_port_base::character_size(8));
    port.set_option(serial_port_base::parity(serial_port_base::parity::none));
    port.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one));
    port.set_option(serial_port_base::flow_control(serial_port_base::flow_control::hardware));
    return port;
}

void BM_AsioWrite(benchmark::State &state) {
    Board board(false);
    boost::asio::io_context io;
    auto port = asio_port(io, board);
    const std::uint8_t b = 0x5A;
    for (auto _ : state)
        boost::asio::write(port, boost::asio::buffer(&b, 1));
}

void BM_AsioQuery(benchmark::State &state) {
    Board board(true);
    boost::asio::io_context io;
    auto port = asio_port(io, board);
    const std::uint8_t request = 0x30;
    std::uint8_t reply[2];
    for (auto _ : state) {
        boost::asio::write(port, boost::asio::buffer(&request, 1));
        boost::asio::read(port, boost::asio::buffer(reply, 2));
        if (reply[0] * 256 + reply[1] != 1023) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
}
BENCHMARK(BM_AsioWrite);
BENCHMARK(BM_AsioQuery)->UseRealTime();
#endif

void BM_DecodeDemoStream(benchmark::State &state) {
    kq7bench::Stream cycle = kq7bench::demo_stream();
    kq7bench::Stream stream;
    while (stream.size() < (1u << 20))
        stream.insert(stream.end(), cycle.begin() + 1, cycle.end()); // the fade, without its reset
    kq7sim::Decoder decoder;
    kq7sim::Board board;
    for (auto _ : state) {
        for (std::uint8_t byte : stream) {
            kq7sim::Decoded d = decoder.feed(byte);
            if (d.has_command)
                benchmark::DoNotOptimize(board.apply(d.command));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_Kq7Write);
BENCHMARK(BM_BareWrite);
BENCHMARK(BM_Kq7Query)->UseRealTime();
BENCHMARK(BM_BareQuery)->UseRealTime();
BENCHMARK(BM_DecodeDemoStream);

} // namespace

BENCHMARK_MAIN();
