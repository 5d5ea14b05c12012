// The asset server itself, on a thread and main context of its own, with
// plain sockets as clients: connections that end or wait too long, files that
// change while they are served.
#include "asset_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace app::gtk {
namespace {

// The server running on a thread with its own main context, as the program
// runs it on its main thread.
class ServerThread {
 public:
  ServerThread(fs::path root, AssetServerLimits limits) {
    std::promise<void> ready;
    thread_ = std::thread([&, root, limits] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      {
        AssetServer server([root] { return std::optional<fs::path>(root); }, limits);
        auto started = server.start();
        if (started.ok()) {
          std::string uri = server.proxy_uri();
          port_ = static_cast<uint16_t>(std::stoi(uri.substr(uri.rfind(':') + 1)));
          secret_ = server.secret();
          server_ = &server;
        }
        ready.set_value();
        if (started.ok()) g_main_loop_run(loop_);
        server_ = nullptr;
      }
      g_main_context_pop_thread_default(context_);
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  ~ServerThread() {
    g_main_context_invoke(context_, [](gpointer loop) {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

  uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }

  // The server's connections once they are done (within a few seconds).
  size_t settled_connections() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (open_connections() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return open_connections();
  }

  // The server's connections, counted on its own thread.
  size_t open_connections() {
    std::promise<size_t> count;
    auto ask = [](gpointer data) {
      auto* self = static_cast<std::pair<ServerThread*, std::promise<size_t>*>*>(data);
      self->second->set_value(self->first->server_->open_connections());
      return G_SOURCE_REMOVE;
    };
    std::pair<ServerThread*, std::promise<size_t>*> data{this, &count};
    g_main_context_invoke(context_, ask, &data);
    return count.get_future().get();
  }

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  AssetServer* server_ = nullptr;
  uint16_t port_ = 0;
  std::string secret_;
};

// One client connection; reads give up after `timeout`.
class Client {
 public:
  explicit Client(uint16_t port, std::chrono::milliseconds timeout = 5000ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Sends what the server takes of `bytes`; it may close the connection first.
  void send_until_closed(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

  // Up to `limit` more bytes, until the server closes the connection;
  // nullopt when it stays open past the time-out.
  std::optional<std::string> read_to_end(size_t limit = SIZE_MAX) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, limit - out.size()), 0);
      if (n == 0) return out;
      if (n < 0) return errno == ECONNRESET ? std::optional(out) : std::nullopt;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Answer {
  int status = 0;
  std::string headers;  // lower-cased
  std::string body;
};

Answer parse_answer(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.headers = raw.substr(0, end);
  for (char& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  a.body = raw.substr(end + 4);
  return a;
}

// The request line and headers of a GET as the web view sends it: the
// file's path encoded as one component, and the secret.
std::string get_request(const fs::path& file, const std::string& secret, const std::string& extra = "") {
  std::string target = "/";
  for (unsigned char c : file.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      target += static_cast<char>(c);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      target += esc;
    }
  }
  return "GET " + target + "?token=" + secret + " HTTP/1.1\r\nHost: asset.localhost\r\n" + extra + "\r\n";
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return s;
}

TEST(AssetServer, ConnectionsEndAfterTheirAnswerAndWaitingOnesMakeRoomOrTimeOut) {
  lirra_test::TempDir tmp("asset-server");
  fs::path root = tmp.path() / "output";
  fs::path song = root / "job-1" / "song.wav";
  write_file(song, "RIFF-and-the-rest");
  ServerThread server(root, {.max_connections = 4, .request_timeout = 400ms});

  // A refusal and an answer both close their connection, whoever asked.
  const std::pair<std::string, int> asked[] = {
      {"GET /x HTTP/1.1\r\nHost: asset.localhost\r\n\r\n", 403},
      {get_request(song, "0"), 403},
      {get_request(song, server.secret()), 200},
      {"POST /x HTTP/1.1\r\nHost: asset.localhost\r\nContent-Length: 0\r\n\r\n", 403},
  };
  for (const auto& [request, status] : asked) {
    Client c(server.port());
    c.send(request);
    auto raw = c.read_to_end();
    ASSERT_TRUE(raw) << "still open after its answer: " << request;
    Answer a = parse_answer(*raw);
    EXPECT_EQ(a.status, status) << request;
    EXPECT_NE(a.headers.find("\r\nconnection: close"), std::string::npos) << a.headers;
  }

  // Ten connections that send nothing or half a request, past the limit of
  // four: a real request still gets its answer, and each of the ten is closed
  // by the server, the oldest to make room, the rest when they waited too long.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 10; ++i) {
    waiting.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(waiting.back()->connected());
    if (i % 2) waiting.back()->send("GET /x HTTP/1.1\r\nHo");
  }
  {
    Client c(server.port());
    c.send(get_request(song, server.secret()));
    auto raw = c.read_to_end();
    ASSERT_TRUE(raw);
    EXPECT_EQ(parse_answer(*raw).body, "RIFF-and-the-rest");
  }
  for (auto& c : waiting) {
    auto rest = c->read_to_end();
    ASSERT_TRUE(rest) << "a waiting connection was kept";
    EXPECT_EQ(*rest, "");
  }
  waiting.clear();
  EXPECT_EQ(server.settled_connections(), 0u);
}

TEST(AssetServer, ARequestBodyIsReadOnlyWhenSmall) {
  lirra_test::TempDir tmp("asset-server");
  // Long enough that only the body's size can end these connections.
  ServerThread server(tmp.path() / "output", {.request_timeout = 60s});
  // A request body is never needed: a small one is read and the request
  // answered, a large or unmeasured one ends the connection unanswered as
  // soon as the headers announce it, however much of it follows. A length
  // that is not a number gets libsoup's own refusal, its body unread.
  const std::string mib(1 << 20, 'x');
  const std::pair<std::string, int> bodies[] = {
      {"Content-Length: 10\r\n\r\n0123456789", 403},
      {"Content-Length: 65536\r\n\r\n" + std::string(65536, 'x'), 403},
      {"Content-Length: 65537\r\n\r\n" + mib, 0},
      {"Content-Length: 1073741824\r\n\r\n" + mib, 0},
      {"Transfer-Encoding: chunked\r\n\r\n100000\r\n" + mib, 0},
      // Lengths that libsoup reads as negative, or wraps around to 1.
      {"Content-Length: -1\r\n\r\n" + mib, 0},
      {"Content-Length: 18446744073709551615\r\n\r\n" + mib, 0},
      {"Content-Length: 9223372036854775808\r\n\r\n" + mib, 0},
      {"Content-Length: -18446744073709551615\r\n\r\n" + mib, 0},
      {"Content-Length: 12abc\r\n\r\n" + mib, 400},
  };
  for (const auto& [rest, status] : bodies) {
    Client c(server.port());
    c.send("POST /x HTTP/1.1\r\nHost: asset.localhost\r\n" + rest.substr(0, rest.find("\r\n\r\n") + 4));
    c.send_until_closed(rest.substr(rest.find("\r\n\r\n") + 4));
    auto raw = c.read_to_end();
    ASSERT_TRUE(raw) << "still open: " << rest.substr(0, 40);
    EXPECT_EQ(parse_answer(*raw).status, status) << rest.substr(0, 40);
  }

}

TEST(AssetServer, AFileTruncatedWhileItIsServedCutsTheAnswerShort) {
  lirra_test::TempDir tmp("asset-server");
  fs::path root = tmp.path() / "output";
  fs::path small = root / "job-1" / "small.wav";
  write_file(small, "small");
  ServerThread server(root, {});
  const std::string original = pattern_bytes(32 << 20);

  // A whole file, and a request with several ranges (answered with the whole
  // file: the one that memory-mapped files once turned into a crash).
  for (std::string range : {"", "Range: bytes=0-,0-,100-200\r\n"}) {
    fs::path big = root / "job-1" / "big.wav";
    write_file(big, original);
    Client c(server.port());
    c.send(get_request(big, server.secret(), range + "Connection: close\r\n"));
    auto head = c.read_to_end(256 * 1024);
    ASSERT_TRUE(head) << range;
    fs::resize_file(big, 0);
    auto rest = c.read_to_end();
    ASSERT_TRUE(rest) << "the connection stayed open: " << range;
    Answer a = parse_answer(*head + *rest);
    EXPECT_EQ(a.status, 200) << range;
    EXPECT_NE(a.headers.find("content-length: " + std::to_string(original.size())), std::string::npos);
    EXPECT_LT(a.body.size(), original.size()) << range;
    EXPECT_TRUE(original.compare(0, a.body.size(), a.body) == 0) << "not the file's first bytes: " << range;
  }

  Client after(server.port());
  after.send(get_request(small, server.secret()));
  auto raw = after.read_to_end();
  ASSERT_TRUE(raw);
  EXPECT_EQ(parse_answer(*raw).body, "small");
  // The connections cut short are gone with their files.
  EXPECT_EQ(server.settled_connections(), 0u);
}

TEST(AssetServer, ANameSwappedForALinkOrAFifoWhileRequestsRunIsNeverServedNorWaitedOn) {
  lirra_test::TempDir tmp("asset-server");
  fs::path root = tmp.path() / "output";
  fs::path job = root / "job-1";
  fs::path secret_file = tmp.path() / "secret.txt";
  write_file(job / "master.wav", "inside");
  write_file(secret_file, "OUTSIDE");
  ServerThread server(root, {});

  const size_t descriptors = open_descriptors();
  enum class Swap { Link, Fifo };
  for (Swap kind : {Swap::Link, Swap::Fifo}) {
    const char* name = kind == Swap::Link ? "link" : "fifo";
    fs::path swapped = job / "swapped.wav";
    std::atomic<bool> stop{false};
    // The name is a regular file inside, then the other kind, and again,
    // each replacement a single rename.
    std::thread swapper([&] {
      fs::path next = job / "next";
      while (!stop) {
        ::unlink(next.c_str());
        ::link((job / "master.wav").c_str(), next.c_str());
        ::rename(next.c_str(), swapped.c_str());
        if (kind == Swap::Link) {
          ::symlink(secret_file.c_str(), next.c_str());
        } else {
          ::mkfifo(next.c_str(), 0600);
        }
        ::rename(next.c_str(), swapped.c_str());
      }
    });
    int served = 0, refused = 0;
    auto until = std::chrono::steady_clock::now() + 2s;
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < until; ++i) {
      Client c(server.port());
      c.send(get_request(swapped, server.secret(), "Connection: close\r\n"));
      auto raw = c.read_to_end();
      if (!raw) {
        ADD_FAILURE() << name << ": the server did not answer";
        break;
      }
      Answer a = parse_answer(*raw);
      if (a.status == 200) {
        ++served;
        EXPECT_EQ(a.body, "inside") << name;
      } else {
        ++refused;
        EXPECT_TRUE(a.status == 403 || a.status == 404) << name << ": " << a.status;
      }
    }
    stop = true;
    swapper.join();
    // Both sides of the swap were met.
    EXPECT_GT(served, 0) << name;
    EXPECT_GT(refused, 0) << name;
  }
  // Every file opened, served or refused, was closed again.
  EXPECT_EQ(server.settled_connections(), 0u);
  EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
}  // namespace app::gtk
