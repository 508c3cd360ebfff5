// A small blocking HTTP/1.x client over loopback for server tests: one connection, any
// number of requests on it, responses parsed by Beast.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <utility>
#include <vector>

namespace skelvar::http::testing {

struct ClientResponse {
  int status = 0;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = false;
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return {};
  }
  bool Has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return true;
    }
    return false;
  }
};

class Client {
 public:
  explicit Client(int port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  }

  // Sends raw request bytes.
  void Send(const std::string& raw) { boost::asio::write(socket_, boost::asio::buffer(raw)); }

  // Reads one response; status 0 when the connection ended first.
  ClientResponse Read(bool head = false) {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    ClientResponse out;
    if (ec) return out;
    auto& msg = parser.get();
    out.status = msg.result_int();
    out.version = msg.version();
    for (const auto& f : msg)
      out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = msg.body();
    out.keep_alive = msg.keep_alive();
    return out;
  }

  ClientResponse Get(const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    raw += "\r\n";
    Send(raw);
    return Read();
  }

  // Hangs up: with a FIN, or with a reset (SO_LINGER 0) when `reset`.
  void HangUp(bool reset = false) {
    boost::system::error_code ec;
    if (reset) socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }

  // Ends the sending side only (a FIN), as a one-shot client does; answers still come.
  void HalfClose() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  // True when the server has closed the connection (reads EOF).
  bool ClosedByPeer() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace skelvar::http::testing
