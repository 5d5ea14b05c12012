// The tests' one HTTP server: a tiny HTTP/1.1 server on 127.0.0.1 with full
// control over what goes on the wire (partial bodies, lying lengths, dropped
// connections, slow senders, endless bodies). Each connection is served on a
// thread of its own, so a handler may block (until the server's end).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_http {

struct Request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;  // as long as its Content-Length says
  // The target without its query.
  std::string path() const { return target.substr(0, target.find('?')); }
  // Ask with a lower-case name, as names are stored that way. The first match wins, and a missing
  // header looks the same as an empty one.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Stays the full length even if drop_after cuts the body: 100 bytes with drop_after 40 announce
  // 100 and send 40.
  bool content_length = true;  // send Content-Length for the whole body
  size_t drop_after = std::string::npos;  // close the connection after this many body bytes
  // Must not be 0, or the sending loop would never advance.
  size_t chunk = 65536;
  bool endless = false;  // send the body again and again until the client stops
  std::chrono::milliseconds delay{0};  // pause before each chunk
};

// One thread accepts connections and each connection gets its own. The handler therefore may run
// on several threads at once, outside m_, and has to guard any state it shares.
class RawServer {
 public:
  explicit RawServer(std::function<Reply(const Request&)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname() then reads back for base().
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Started last, in the body, because loop() uses members declared after thread_. The socket
    // already listens, so a client can connect as soon as the constructor returns.
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    // The flag ends replies still being sent, and shutting the socket down wakes the blocked
    // accept(). The accepting thread is joined first so that workers_ can no longer grow while it
    // is walked. The joins wait for every handler to return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, since connection threads may append at any moment.
  std::vector<Request> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) { ::close(c); return; }
      head.append(buf, static_cast<size_t>(n));
    }
    Request req;
    const size_t head_end = head.find("\r\n\r\n") + 4;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and last space: in "POST /a?b=1 HTTP/1.1" these are at 4
    // and 11, which gives the 6 characters "/a?b=1".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    while (true) {
      size_t e = head.find("\r\n", pos);
      if (e == pos || e == std::string::npos) break;
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(name, value);
      pos = e + 2;
    }
    const std::string length = req.header("content-length");
    const size_t body_size = length.empty() ? 0 : std::stoul(length);
    // The reads for the head may already have taken in the start of the body, so only the rest is
    // received below.
    req.body = head.substr(head_end);
    while (req.body.size() < body_size) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs, so a request whose handler blocks can already be seen.
      // The lock is released first, or that handler would also block requests().
      std::lock_guard lock(m_);
      requests_.push_back(req);
    }
    Reply r = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (r.content_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    send_all(c, out.data(), out.size());
    size_t limit = std::min(r.drop_after, r.body.size());
    bool open = true;
    // Sends the body in chunks, 100000 bytes as 65536 and 34464, and repeats it if endless. The
    // test for limit > 0 keeps an empty endless body from spinning; a client that leaves clears
    // open.
    do {
      for (size_t off = 0; off < limit && !stop_ && open; off += r.chunk) {
        if (r.delay.count()) std::this_thread::sleep_for(r.delay);
        open = send_all(c, r.body.data() + off, std::min(r.chunk, limit - off));
      }
    } while (r.endless && open && !stop_ && limit > 0);
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }
  static bool send_all(int c, const char* p, size_t n) {
    while (n) {
      // send() may take only part of the data, so the rest is tried again. Without MSG_NOSIGNAL a
      // client that has closed the connection would raise SIGPIPE and end the test process.
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  std::function<Reply(const Request&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex m_;
  std::vector<Request> requests_;
};

}  // namespace testing_http
