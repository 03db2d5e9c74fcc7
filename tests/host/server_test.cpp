// The local server and the fiber completion token on real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <chrono>
#include <thread>
#include <vector>
#include <stdexcept>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/fiber/operations.hpp>

#include "ConnectionHandler.h"
#include "Server.h"
#include "Yield.h"
#include "host_env.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A blocking client on its own io_context.
std::string roundTrip(unsigned short port, const std::string& text) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(socket, asio::buffer(text));
  std::string reply(text.size(), '\0');
  boost::system::error_code code;
  asio::read(socket, asio::buffer(reply), code);
  return code ? "failed: " + code.message() : reply;
}

}  // namespace

TEST(Server, EchoesOnFibersAndSurvivesAThrowingHandler) {
  vqtest::LogCapture log;
  Server server([](tcp::socket socket) {
    char data[5];
    asio::async_read(socket, asio::buffer(data), yield);
    if (data[0] == 't') throw std::runtime_error("handler failed");
    // The slot form keeps the failure; the global form throws it.
    boost::system::error_code code;
    asio::async_write(socket, asio::buffer(data), yield[code]);
    EXPECT_FALSE(code);
  });
  server.start();
  const unsigned short port = server.port();
  EXPECT_NE(0, port);
  EXPECT_EQ("failed: End of file", roundTrip(port, "throw"));
  EXPECT_EQ("hello", roundTrip(port, "hello"));
  server.stop();
  EXPECT_EQ(std::vector<std::string>{"handler failed"}, log.errors());
}

TEST(Server, StopEndsIdleConnectionsThroughItsHook) {
  std::vector<tcp::socket*> open;
  Server server(
      [&open](tcp::socket socket) {
        open.push_back(&socket);
        char byte;
        boost::system::error_code code;
        asio::async_read(socket, asio::buffer(&byte, 1), yield[code]);
        EXPECT_EQ(asio::error::eof, code);
        open.erase(std::find(open.begin(), open.end(), &socket));
      },
      [&open] {
        for (tcp::socket* socket : open) socket->shutdown(tcp::socket::shutdown_both);
      });
  server.start();
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// Fibers alive at the same time never share a stack, also when the stacks are those of
// ended fibers handed on: each finds what it wrote deep on its stack after all have
// written theirs.
TEST(Server, ConnectionsAliveAtOnceNeverShareAStack) {
  constexpr int kAtOnce = 24;  // more than the stacks a server keeps
  std::mutex mutex;
  std::set<const void*> frames;
  Server server([&](tcp::socket socket) {
    char mark;
    asio::async_read(socket, asio::buffer(&mark, 1), yield);
    std::array<char, 48 * 1024> deep;
    deep.fill(mark);
    {
      std::lock_guard<std::mutex> lock(mutex);
      frames.insert(deep.data());
    }
    asio::async_write(socket, asio::buffer(&mark, 1), yield);
    char go;
    asio::async_read(socket, asio::buffer(&go, 1), yield);
    const char verdict = std::all_of(deep.begin(), deep.end(), [mark](char c) { return c == mark; }) ? 'y' : 'n';
    asio::async_write(socket, asio::buffer(&verdict, 1), yield);
  });
  server.start();
  asio::io_context io;
  for (int round = 0; round < 2; ++round) {
    frames.clear();
    std::vector<tcp::socket> clients;
    for (int i = 0; i < kAtOnce; ++i) {
      clients.emplace_back(io).connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
      const char mark = static_cast<char>('A' + i);
      asio::write(clients.back(), asio::buffer(&mark, 1));
    }
    // Every handler has filled its stack before any checks it.
    for (tcp::socket& client : clients) {
      char echo;
      asio::read(client, asio::buffer(&echo, 1));
    }
    std::string verdicts;
    for (tcp::socket& client : clients) asio::write(client, asio::buffer("g", 1));
    for (tcp::socket& client : clients) {
      char verdict;
      asio::read(client, asio::buffer(&verdict, 1));
      verdicts += verdict;
    }
    EXPECT_EQ(std::string(kAtOnce, 'y'), verdicts) << "round " << round;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(static_cast<std::size_t>(kAtOnce), frames.size()) << "round " << round;
  }
  server.stop();
}

TEST(Server, PortBeforeStartAndAPortInUse) {
  Server first([](tcp::socket) {});
  EXPECT_THROW(first.port(), boost::system::system_error);
  first.start();
  Server second([](tcp::socket) {});
  second.setPort(first.port());
  EXPECT_THROW(second.start(), boost::system::system_error);
  first.stop();
}

// A write through the target's socket, which completes what the socket takes at once
// on the spot, delivers every byte in order when the socket takes it only in parts, and
// reports the failure when the peer has gone.
TEST(TargetSocket, WritesWholeOrReportsTheFailure) {
  struct Case {
    const char* name;
    std::size_t size;
    bool peerGone;
  };
  const Case cases[] = {
      {"taken at once", 100, false},
      {"taken in parts", std::size_t(1) << 20, false},
      {"peer gone", std::size_t(1) << 20, true},
  };
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    boost::system::error_code code;
    std::size_t written = 0;
    std::atomic<bool> peerClosed{false}, handled{false};
    Server server([&](tcp::socket socket) {
      socket.set_option(tcp::socket::send_buffer_size(4096));
      proxy::TargetSocket target(std::move(socket));
      // The write starts only once the peer has reset the connection, however late the
      // client thread gets to it on a busy machine.
      while (c.peerGone && !peerClosed) boost::this_fiber::sleep_for(std::chrono::milliseconds(1));
      written = asio::async_write(target, asio::buffer(data), yield[code]);
      boost::system::error_code ignored;
      target.shutdown(tcp::socket::shutdown_send, ignored);
      handled = true;
    });
    server.start();
    asio::io_context io;
    tcp::socket client(io);
    client.open(tcp::v4());
    client.set_option(tcp::socket::receive_buffer_size(4096));
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()));
    std::string received;
    if (c.peerGone) {
      client.set_option(tcp::socket::linger(true, 0));
      client.close();
      peerClosed = true;
    } else {
      // The writer meets a full socket before anything is read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      boost::system::error_code end;
      asio::read(client, asio::dynamic_buffer(received), end);
      EXPECT_EQ(asio::error::eof, end) << c.name;
    }
    // Stopping the server would end a handler still in its write.
    for (int i = 0; i < 5000 && !handled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
    if (c.peerGone) {
      EXPECT_TRUE(code) << c.name;
    } else {
      EXPECT_FALSE(code) << c.name << ": " << code.message();
      EXPECT_EQ(c.size, written) << c.name;
      EXPECT_TRUE(received == data) << c.name << ": " << received.size() << " bytes received";
    }
  }
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  initLog(LogLevel::info);
  return RUN_ALL_TESTS();
}
