/*
 * Drives the model download through its slot against a local HTTP server whose answers each test
 * bends: bodies cut off, wrong ranges, a file that changes between attempts, slow delivery. The
 * job runs on a real thread and reports by events; a test waits for the final event, joins the
 * thread and then inspects the folder. The part file and its validator file carry state from one
 * attempt to the next, which is why several tests run the same Harness twice and clear its events
 * in between.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <random>
#include <thread>

#include <openssl/evp.h>

#include "app/services/models.h"
#include "app/services/startup.h"
#include "raw_http_server.h"

using namespace app::models;
using testing_http::RawServer;
using testing_http::Reply;
using testing_http::Request;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

#include "test_files.h"

using test_files::read;
using test_files::TempDir;

namespace {
// Writes a file, creating its folder first.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  test_files::write(p, s);
}
// The seed is fixed, so equal sizes give equal bytes and a longer result begins with a shorter
// one. For different content of the same length, tests therefore ask for one byte more and drop
// the first, as in random_bytes(100001).substr(1).
std::string random_bytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The quotes belong to the header's value. Without a W/ prefix this is a strong ETag, the kind
// that If-Range may carry.
const std::string kEtag = "\"v1\"";

// A file server at /models/stemsplit_fp16weights.onnx that honours ranges
// (and If-Range against `etag`) unless told otherwise.
Reply serve_file(const Request& req, const std::string& data, bool honour_ranges, const std::string& etag = kEtag) {
  Reply r;
  if (req.target != "/models/stemsplit_fp16weights.onnx") {
    r.status = 404;
    r.reason = "Not Found";
    return r;
  }
  // An empty `etag` leaves the header out, which stands for a server that states no validator by
  // ETag.
  if (!etag.empty()) r.headers.push_back({"ETag", etag});
  std::string range = req.header("range");
  const std::string if_range = req.header("if-range");
  // An If-Range that names another version makes the server ignore the range and fall through to
  // the whole file, as HTTP lays down.
  if (honour_ranges && range.rfind("bytes=", 0) == 0 && (if_range.empty() || if_range == etag)) {
    // The conversion stops at the dash, so "bytes=70000-" gives 70000. An end of the range would
    // be ignored; the downloads tested here ask for open ranges.
    size_t from = std::stoull(range.substr(6));
    if (from >= data.size()) {
      r.status = 416;
      r.reason = "Range Not Satisfiable";
      r.headers.push_back({"Content-Range", "bytes */" + std::to_string(data.size())});
      return r;
    }
    r.status = 206;
    r.reason = "Partial Content";
    // The last position is inclusive: a resume at 70000 of 200000 bytes is stated as "bytes
    // 70000-199999/200000".
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(data.size() - 1) + "/" + std::to_string(data.size())});
    r.body = data.substr(from);
    return r;
  }
  r.body = data;
  return r;
}

// Collects what the download emits on its own thread. The mutex covers the list while a job runs;
// tests touch the list directly once the job's thread has been joined.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, lirra::ordered_json>> list;
  // The returned function holds a pointer to this object, so the Events must outlive any download
  // that was given it.
  EmitFn fn() {
    return [this](const std::string& n, const lirra::ordered_json& p) {
      std::lock_guard lock(m);
      list.emplace_back(n, p);
      cv.notify_all();
    };
  }
  // Waits until the newest event is a final one, for at most 20 seconds. On a timeout it returns
  // whatever came last, or an empty pair, so that the test's own check fails. A final event left
  // from an earlier run would satisfy the wait at once, so the list has to be cleared before a
  // second run.
  std::pair<std::string, lirra::ordered_json> wait_final() {
    std::unique_lock lock(m);
    cv.wait_for(lock, 20s, [&] {
      return !list.empty() && (list.back().first == "model:done" || list.back().first == "model:error");
    });
    return list.empty() ? std::pair<std::string, lirra::ordered_json>{} : list.back();
  }
  std::vector<lirra::ordered_json> progress() {
    std::lock_guard lock(m);
    std::vector<lirra::ordered_json> out;
    for (auto& [n, p] : list)
      if (n == "model:progress") out.push_back(p);
    return out;
  }
};
}  // namespace

namespace {
// Runs one download through the slot, as the command does, and waits for its
// final event.
struct Harness {
  TempDir dir;
  Events events;
  DownloadSlot slot;
  std::vector<std::thread> threads;
  // Counts the calls of the callback passed to start; an accepted download makes one and a refused
  // one makes none.
  int tracked = 0;
  // No digest is set here, so a test that wants the checksum compared fills in expected_sha256
  // itself.
  DownloadSettings settings(const std::string& base, uint64_t expected_bytes) {
    DownloadSettings s;
    s.local_data_dir = dir.path();
    s.server_base = base;
    s.expected_bytes = expected_bytes;
    s.emit = events.fn();
    return s;
  }
  // The slot gets a launcher that puts the job on a new thread and keeps the thread for joining,
  // so this returns while the download is still going on.
  lirra::Result<void> start(const DownloadSettings& s) {
    return slot.start(s, [this] { ++tracked; }, [this](std::function<void()> job) { threads.emplace_back(std::move(job)); });
  }
  // Joining after the final event matters: the event is sent from within the job, and the state of
  // the slot is settled once the job has ended. The joined threads are cleared because joining
  // them a second time would throw.
  std::pair<std::string, lirra::ordered_json> run(const DownloadSettings& s) {
    EXPECT_TRUE(start(s).ok());
    auto fin = events.wait_final();
    for (auto& t : threads) t.join();
    threads.clear();
    return fin;
  }
  fs::path model() const { return dir.path() / "models" / "stemsplit_fp16weights.onnx"; }
  fs::path part() const { return dir.path() / "models" / "stemsplit_fp16weights.onnx.part"; }
  fs::path validator() const { return dir.path() / "models" / "stemsplit_fp16weights.onnx.part.validator"; }
  // An earlier, interrupted download of the version that `validator` names.
  void write_part(const std::string& bytes, const std::string& validator = "ETag: " + kEtag) {
    write(part(), bytes);
    // The file holds one line such as ETag: "v1". With an empty argument it is not written, which
    // leaves a part file that cannot be tied to any version.
    if (!validator.empty()) write(this->validator(), validator + "\n");
  }
  // Covers a test that leaves early. This body runs before the members are destroyed, so the job
  // ends while the slot, the events and the folder it uses still exist.
  ~Harness() { for (auto& t : threads) t.join(); }
};
// Gives the error's text, or the event's name when it was no error, so a check for an error that
// meets a success shows "model:done" in its failure.
std::string message(const std::pair<std::string, lirra::ordered_json>& e) {
  return e.first == "model:error" ? e.second["message"].get<std::string>() : e.first;
}
}  // namespace

TEST(ModelDownload, DownloadsByteIdenticalWithAFinalTotalProgress) {
  const std::string data = random_bytes(300000);
  RawServer server([&](const Request& r) { return serve_file(r, data, true); });
  Harness h;
  auto fin = h.run(h.settings(server.base(), data.size()));
  EXPECT_EQ(fin.first, "model:done");
  EXPECT_EQ(lirra::dump_compact(fin.second), "{}");
  EXPECT_EQ(read(h.model()), data);
  EXPECT_FALSE(fs::exists(h.part()));
  auto prog = h.events.progress();
  ASSERT_FALSE(prog.empty());
  EXPECT_EQ(lirra::dump_compact(prog.back()), R"({"received":300000,"total":300000})");
  EXPECT_EQ(h.tracked, 1);
  EXPECT_FALSE(h.slot.running());
  // The model here has 300000 bytes and sizeMb is still 158: the figure does not follow the file
  // or the expected size.
  EXPECT_EQ(lirra::dump_compact(stems_model_info(h.dir.path(), data.size())), R"({"installed":true,"sizeMb":158})");

  // Already complete: no request, no progress, done.
  size_t before = server.requests().size();
  Harness again;
  write(again.model(), data);
  EXPECT_EQ(again.run(again.settings(server.base(), data.size())).first, "model:done");
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(again.events.progress().empty());

  // A model file of another length (an unfinished or foreign file), or one
  // that failed to load, is replaced by the next download.
  for (bool short_file : {true, false}) {
    Harness broken;
    write(broken.model(), short_file ? "x" : std::string(data.size(), 'x'));
    // This file has the right length, so the mark is the one thing that shows it to be bad. The
    // download puts a different file in its place, and the mark must not carry over to that one.
    if (!short_file) app::mark_stems_model_unusable(broken.model());
    EXPECT_FALSE(stems_model_info(broken.dir.path(), data.size())["installed"].get<bool>());
    EXPECT_EQ(broken.run(broken.settings(server.base(), data.size())).first, "model:done");
    EXPECT_EQ(read(broken.model()), data);
    EXPECT_TRUE(stems_model_info(broken.dir.path(), data.size())["installed"].get<bool>());
  }
}

TEST(ModelDownload, ResumesWithARangeOrRestartsWhenTheServerIgnoresIt) {
  const std::string data = random_bytes(200000);
  for (bool honour : {true, false}) {
    RawServer server([&](const Request& r) { return serve_file(r, data, honour); });
    Harness h;
    h.write_part(data.substr(0, 70000));
    auto s = h.settings(server.base(), data.size());
    // With no minimum interval the first piece is reported at once, so the first event shows where
    // the counting began.
    s.progress_interval = 0ms;
    auto fin = h.run(s);
    EXPECT_EQ(fin.first, "model:done") << message(fin);
    EXPECT_EQ(read(h.model()), data) << honour;
    // One request is enough in both cases: when the server ignores the range, its answer already
    // carries the whole file and is used from the first byte.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("range"), "bytes=70000-");
    EXPECT_EQ(server.requests()[0].header("if-range"), kEtag);
    auto prog = h.events.progress();
    ASSERT_GE(prog.size(), 2u);
    // A resume counts the 70000 bytes on disk, so its first figure lies above them. A restart
    // counts from zero, and its first piece is at most 65536 bytes.
    if (honour) EXPECT_GT(prog.front()["received"].get<uint64_t>(), 70000u);
    else EXPECT_LE(prog.front()["received"].get<uint64_t>(), 65536u);
  }
}

TEST(ModelDownload, ShortBodiesAndRangeEndsAreJudgedByTheStatedLength) {
  const std::string data = random_bytes(150000);
  {
    // The connection closes cleanly after half the stated length.
    RawServer server([&](const Request& r) {
      Reply rep = serve_file(r, data, true);
      // The head still states 150000 bytes. The 60000 that arrive are too few to install but are
      // kept for the next attempt.
      rep.drop_after = 60000;
      return rep;
    });
    Harness h;
    auto fin = h.run(h.settings(server.base(), data.size()));
    EXPECT_EQ(message(fin).rfind("download interrupted: ", 0), 0u) << message(fin);
    EXPECT_FALSE(fs::exists(h.model()));
    EXPECT_EQ(read(h.part()), data.substr(0, 60000));
    EXPECT_FALSE(h.slot.running());
  }
  // The connection drops right after the head: the part file stays as it
  // was, also when the answer was a 200 that would have started it over.
  for (bool honour : {true, false}) {
    RawServer server([&](const Request& r) {
      Reply rep = serve_file(r, data, honour);
      rep.drop_after = 0;
      return rep;
    });
    Harness h;
    h.write_part(data.substr(0, 5));
    auto fin = h.run(h.settings(server.base(), data.size()));
    EXPECT_EQ(message(fin).rfind("download interrupted: ", 0), 0u) << message(fin);
    // The five old bytes survive even a 200 answer, so the part file may not be emptied on the
    // head alone, before any of the new body has arrived.
    EXPECT_EQ(read(h.part()), data.substr(0, 5));
  }
  {
    // The part file already holds everything: installed without a request.
    RawServer server([&](const Request& r) { return serve_file(r, data, true); });
    Harness h;
    // write_part adds a matching validator, and that is what lets the complete file be installed
    // without asking the server.
    h.write_part(data);
    EXPECT_EQ(h.run(h.settings(server.base(), data.size())).first, "model:done");
    EXPECT_EQ(read(h.model()), data);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(h.validator()));
  }
  {
    // A part file longer than the model is no piece of it: it goes, and the
    // download starts over.
    RawServer server([&](const Request& r) { return serve_file(r, data, true); });
    Harness h;
    // Written without a validator and five bytes too long. The request that follows must carry no
    // Range header, which the fixture shows as an empty string.
    write(h.part(), data + "extra");
    EXPECT_EQ(h.run(h.settings(server.base(), data.size())).first, "model:done");
    EXPECT_EQ(read(h.model()), data);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("range"), "");
  }
}

TEST(ModelDownload, ErrorStatusesRefusedPortsRedirectsAndStalls) {
  const std::string data = random_bytes(50000);
  RawServer server([&](const Request& r) {
    Reply rep;
    // The test picks the behaviour by the base address: a base ending in /s500 makes the download
    // ask for /s500/models/..., and the prefix is matched here.
    if (r.target.rfind("/s500", 0) == 0) { rep.status = 500; rep.reason = "Internal Server Error"; return rep; }
    if (r.target.rfind("/moved", 0) == 0) {
      rep.status = 302;
      rep.reason = "Found";
      rep.headers.push_back({"Location", "/models/stemsplit_fp16weights.onnx"});
      return rep;
    }
    if (r.target.rfind("/stall", 0) == 0) {
      // The request is built anew without headers, so the stalling answer is always the whole
      // file.
      rep = serve_file(Request{r.method, "/models/stemsplit_fp16weights.onnx", {}, {}}, data, false);
      rep.chunk = 1000;
      // 1000 bytes each 150 ms is under 7000 bytes per second, and the whole body would take about
      // 7.5 s. That is far below the limit set further down, so the download gives up first.
      rep.delay = 150ms;
      return rep;
    }
    return serve_file(r, data, true);
  });
  struct Case { std::string base; std::string prefix; };
  // The prefixes separate two kinds of failure: "download failed" when no usable answer came, and
  // "download interrupted" when a body had begun and stopped. The first case also fixes the
  // complete address in the text.
  const Case cases[] = {
      {server.base() + "/nothing-here", "download failed: HTTP status 404 Not Found for url (" + server.base() + "/nothing-here/models/stemsplit_fp16weights.onnx)"},
      {server.base() + "/s500", "download failed: HTTP status 500 Internal Server Error"},
      {"http://127.0.0.1:1", "download failed: "},
      {server.base() + "/stall", "download interrupted: "},
  };
  for (const auto& c : cases) {
    Harness h;
    auto s = h.settings(c.base, data.size());
    // A rate under 100000 bytes per second for one second counts as a stall, which keeps the
    // /stall case short.
    s.low_speed_bytes = 100000;
    s.low_speed_seconds = 1;
    auto fin = h.run(s);
    EXPECT_EQ(message(fin).rfind(c.prefix, 0), 0u) << message(fin);
    EXPECT_FALSE(fs::exists(h.model()));
  }
  Harness h;
  auto redirected = h.run(h.settings(server.base() + "/moved", data.size()));
  EXPECT_EQ(redirected.first, "model:done") << message(redirected);
  EXPECT_EQ(read(h.model()), data);
}

TEST(ModelDownload, CancelMidBodyThenResumeToACorrectFile) {
  const std::string data = random_bytes(120000);
  RawServer server([&](const Request& r) {
    Reply rep = serve_file(r, data, true);
    // 30 pieces at 20 ms make about 600 ms, enough for the cancel to arrive while the body is
    // still on its way.
    rep.chunk = 4000;
    rep.delay = 20ms;
    return rep;
  });
  Harness h;
  auto s = h.settings(server.base(), data.size());
  s.progress_interval = 0ms;
  // Cancel as soon as the first piece has been written.
  auto inner = s.emit;
  // The cancel is called from within the download's own event, on the download's thread, so it
  // must not wait for the job to end. `inner` holds the first function; calling s.emit here would
  // call this one again.
  s.emit = [&](const std::string& n, const lirra::ordered_json& p) {
    if (n == "model:progress") h.slot.cancel();
    inner(n, p);
  };
  ASSERT_TRUE(h.start(s).ok());
  // The slot takes one download at a time. The refused start must not touch the running one, and
  // the tracking count stays at 1.
  auto second = h.start(s);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "a download is already in progress");
  EXPECT_EQ(h.tracked, 1);
  auto fin = h.events.wait_final();
  for (auto& t : h.threads) t.join();
  h.threads.clear();
  EXPECT_EQ(message(fin), "download cancelled");
  // The cancelled part file must hold something, but not everything, or the resume below would
  // prove nothing.
  uint64_t kept = fs::file_size(h.part());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, data.size());
  EXPECT_FALSE(h.slot.running());
  h.slot.cancel();  // nothing running: no effect

  // The old "download cancelled" event would otherwise end the next wait before the download had
  // done anything.
  h.events.list.clear();
  auto again = h.settings(server.base(), data.size());
  auto fin2 = h.run(again);
  EXPECT_EQ(fin2.first, "model:done");
  EXPECT_EQ(read(h.model()), data);
  // The second attempt asks for exactly the bytes that are missing, starting at the size of the
  // part file.
  EXPECT_EQ(server.requests().back().header("range"), "bytes=" + std::to_string(kept) + "-");
}

TEST(ModelDownload, ProgressIsThrottled) {
  const std::string data = random_bytes(40000);
  RawServer server([&](const Request& r) {
    Reply rep = serve_file(r, data, true);
    rep.chunk = 2000;
    rep.delay = 40ms;  // about 800 ms in all
    return rep;
  });
  Harness h;
  std::vector<std::chrono::steady_clock::time_point> at;
  auto s = h.settings(server.base(), data.size());
  auto inner = s.emit;
  s.emit = [&](const std::string& n, const lirra::ordered_json& p) {
    // Recorded on the download's thread without a lock, and read after run() has joined that
    // thread.
    if (n == "model:progress") at.push_back(std::chrono::steady_clock::now());
    inner(n, p);
  };
  EXPECT_EQ(h.run(s).first, "model:done");
  ASSERT_GE(at.size(), 2u);
  EXPECT_LE(at.size(), 6u);  // ~800 ms / 200 ms, plus the final one
  // The last gap is left out because the final total is sent without waiting for the interval. 195
  // ms instead of 200 leaves room for timer jitter.
  for (size_t i = 1; i + 1 < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 195ms);
}

TEST(ModelDownload, ARenameFailureKeepsTheWholePartFile) {
  const std::string data = random_bytes(30000);
  Harness h;
  // While the body is on its way, something else takes the model's name.
  RawServer server([&](const Request& r) {
    // A folder with something in it cannot be replaced by renaming a file onto it. It is made
    // inside the server's handler because the download has by then looked for an installed model
    // and sent its request.
    fs::create_directories(h.model() / "in-the-way");
    return serve_file(r, data, true);
  });
  auto fin = h.run(h.settings(server.base(), data.size()));
  EXPECT_EQ(fin.first, "model:error");
  EXPECT_FALSE(message(fin).empty());
  // All the bytes have arrived, so the failed last step must not throw them away.
  EXPECT_EQ(read(h.part()), data);
  EXPECT_FALSE(h.slot.running());
}

TEST(ModelDownload, InfoWithoutTheModel) {
  TempDir d;
  EXPECT_EQ(lirra::dump_compact(stems_model_info(d.path(), 5)), R"({"installed":false,"sizeMb":158})");
  EXPECT_EQ(lirra::dump_compact(stems_model_info(std::nullopt, 5)), R"({"installed":false,"sizeMb":158})");
}

namespace {
// Gives the digest in lower-case hex, high half of each byte first: 0x3f becomes "3f".
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += "0123456789abcdef"[md[i] >> 4];
    hex += "0123456789abcdef"[md[i] & 15];
  }
  return hex;
}
}  // namespace

TEST(ModelDownload, ServersThatLieNeverGetAWrongFileInstalled) {
  const std::string data = random_bytes(100000);
  const std::string other = random_bytes(100001).substr(1);  // same length, other bytes
  // Each lying server meets a download that already holds these five bytes, so an honest resume
  // would be "bytes 5-99999/100000".
  const std::string head = data.substr(0, 5);
  // What must have become of the part file after the failure: still there with a true beginning of
  // the model, or gone because its content cannot be relied on.
  enum class Part { Kept, Deleted };
  struct Case {
    const char* lie;
    std::function<Reply(const Request&)> serve;
    std::string message;  // the whole text, or its start when it ends in "…"
    Part part;
    bool with_sha256 = false;
  };
  auto whole = [&](std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
  };
  // The cases check in turn the amount received, the stated size, the status, the content type,
  // the range and the digest. Where the lie shows in the head, the part file is kept; the 416 is
  // the exception, since it answers the resume itself.
  const Case cases[] = {
      {"a body cut short without a length",
       [&](const Request&) { Reply r = whole(data); r.content_length = false; r.drop_after = 40000; return r; },
       "download interrupted: the connection closed after 40000 of 100000 bytes", Part::Kept},
      {"a body cut short of its Content-Length",
       [&](const Request& q) { Reply r = serve_file(q, data, true); r.drop_after = 30000; return r; },
       "download interrupted: …", Part::Kept},
      {"a Content-Length shorter than the model",
       [&](const Request&) { Reply r = whole(data.substr(0, 60000)); return r; },
       "download failed: the server's file has 60000 bytes, expected 100000", Part::Kept},
      {"an empty 200 with a length", [&](const Request&) { return whole(""); },
       "download failed: the server's file has 0 bytes, expected 100000", Part::Kept},
      {"an empty 200 without a length",
       [&](const Request&) { Reply r = whole(""); r.content_length = false; return r; },
       "download interrupted: the connection closed after 0 of 100000 bytes", Part::Kept},
      {"an empty 204",
       [&](const Request&) { Reply r; r.status = 204; r.reason = "No Content"; r.content_length = false; return r; },
       "download failed: unexpected answer 204 No Content for url (…", Part::Kept},
      {"an HTML page",
       [&](const Request&) {
         Reply r = whole("<html><body>Please log in</body></html>");
         r.content_length = false;
         // The status is 200 and no length is stated, so the content type is what gives the page
         // away.
         r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
         return r;
       },
       "download failed: the server sent a web page instead of the model", Part::Kept},
      {"a 206 from the first byte instead of the resume offset",
       [&](const Request&) {
         Reply r = whole(data);
         r.status = 206;
         r.reason = "Partial Content";
         // The range starts at 0 although 5 was asked for; appending this body would put the
         // model's first byte at offset 5.
         r.headers.push_back({"Content-Range", "bytes 0-99999/100000"});
         return r;
       },
       "download failed: the server sent the bytes from 0, asked for those from 5", Part::Kept},
      {"a 206 without Content-Range",
       [&](const Request&) { Reply r = whole(data.substr(5)); r.status = 206; r.reason = "Partial Content"; return r; },
       "download failed: the server answered 206 Partial Content without a valid Content-Range", Part::Kept},
      {"a 206 for a file of another size",
       [&](const Request&) {
         Reply r = whole(data.substr(5));
         r.status = 206;
         r.reason = "Partial Content";
         // The offset is the right one, but the total after the slash belongs to a file of 200000
         // bytes.
         r.headers.push_back({"Content-Range", "bytes 5-99999/200000"});
         return r;
       },
       "download failed: the server's file has 200000 bytes, expected 100000", Part::Kept},
      {"a 416 claiming the part file is complete",
       [&](const Request&) {
         Reply r;
         r.status = 416;
         r.reason = "Range Not Satisfiable";
         // The stated size equals that of the part file, which could pass for a finished download.
         // Measured against the expected 100000 bytes it is not.
         r.headers.push_back({"Content-Range", "bytes */5"});
         return r;
       },
       "download failed: HTTP status 416 Range Not Satisfiable for url (…", Part::Deleted},
      {"a body longer than the model",
       [&](const Request&) { Reply r = whole(data + "more"); r.content_length = false; return r; },
       "download failed: the server sent more than 100000 bytes", Part::Deleted},
      {"a file of the right length with the wrong digest",
       [&](const Request&) { return whole(other); },
       "download failed: the downloaded file does not match the model's SHA-256 checksum", Part::Deleted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lie);
    Harness h;
    h.write_part(head);
    auto s = h.settings("", data.size());
    // Needed for the last case alone: its body has the right length, so without a digest nothing
    // would tell it from the model.
    if (c.with_sha256) s.expected_sha256 = sha256_hex(data);
    {
      // The block ends the lying server before the honest one starts; both attempts share the same
      // Harness and so the same part file.
      RawServer liar(c.serve);
      s.server_base = liar.base();
      auto fin = h.run(s);
      const std::string text = message(fin);
      if (c.message.ends_with("…")) {
        // The ellipsis takes more than one byte in UTF-8, so its length is measured and not
        // assumed to be 1.
        const std::string start = c.message.substr(0, c.message.size() - std::string("…").size());
        EXPECT_EQ(text.rfind(start, 0), 0u) << text;
      } else {
        EXPECT_EQ(text, c.message);
      }
      EXPECT_FALSE(fs::exists(h.model()));
      EXPECT_FALSE(stems_model_info(h.dir.path(), data.size())["installed"].get<bool>());
      EXPECT_FALSE(h.slot.running());
      if (c.part == Part::Deleted) {
        EXPECT_FALSE(fs::exists(h.part()));
      } else {
        // Whatever the part file holds is the model's beginning.
        ASSERT_TRUE(fs::exists(h.part()));
        const std::string kept = read(h.part());
        // The part file may have grown, but it must not have lost the five bytes it started with.
        EXPECT_GE(kept.size(), head.size());
        EXPECT_EQ(kept, data.substr(0, kept.size()));
      }
    }
    // An honest server then completes the download to the right file.
    h.events.list.clear();
    RawServer honest([&](const Request& r) { return serve_file(r, data, true); });
    // The settings are used again with just the address changed, so the digest case has its
    // checksum verified on the honest file too.
    s.server_base = honest.base();
    auto fin = h.run(s);
    EXPECT_EQ(fin.first, "model:done") << message(fin);
    EXPECT_EQ(read(h.model()), data);
  }
}

TEST(ModelDownload, AConfiguredDigestIsCheckedAndMatchingFilesInstall) {
  const std::string data = random_bytes(50000);
  RawServer server([&](const Request& r) { return serve_file(r, data, true); });
  Harness h;
  auto s = h.settings(server.base(), data.size());
  s.expected_sha256 = sha256_hex(data);
  // The expected digest is put in upper case while computed ones may be in lower case; the
  // comparison has to ignore the difference.
  for (char& c : s.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This part file has no validator next to it, so its 20000 bytes cannot be matched to the
  // server's version.
  write(h.part(), data.substr(0, 20000));
  EXPECT_EQ(h.run(s).first, "model:done");
  EXPECT_EQ(read(h.model()), data);
  // A complete part file with the wrong digest is not installed as it is.
  Harness wrong;
  write(wrong.part(), std::string(data.size(), 'w'));
  auto ws = wrong.settings(server.base(), data.size());
  ws.expected_sha256 = sha256_hex(data);
  EXPECT_EQ(wrong.run(ws).first, "model:done");
  EXPECT_EQ(read(wrong.model()), data);
}

TEST(ModelDownload, ATaskThatCannotStartFreesTheSlot) {
  DownloadSlot slot;
  DownloadSettings s;
  // The launcher throws in place of starting a thread. The slot has to turn that into an error
  // result and give up its claim, or it would stay busy for good.
  auto r = slot.start(s, nullptr, [](std::function<void()>) { throw std::runtime_error("no threads left"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "could not start the download: no threads left");
  EXPECT_FALSE(slot.running());
  // A task dropped without ever running frees it too.
  ASSERT_TRUE(slot.start(s, nullptr, [](std::function<void()> task) { task = nullptr; }).ok());
  // Here the launcher returns normally but destroys the job, so the claim on the slot has to end
  // with the job object and not with its last statement.
  EXPECT_FALSE(slot.running());
}

namespace {
using Header = std::pair<std::string, std::string>;

// The file's version `data` as a server states it by the headers `stated`,
// with or without honouring If-Range (against the first of them; a server
// with no validator sends the whole file to any If-Range).
Reply serve_version(const Request& q, const std::string& data, const std::vector<Header>& stated,
                    bool honours_if_range) {
  Request asked = q;
  const std::string if_range = q.header("if-range");
  // Stands for the server's own If-Range decision: the whole file goes out unless the validator
  // sent matches the first one stated.
  const bool whole = honours_if_range && !if_range.empty() && (stated.empty() || if_range != stated[0].second);
  // If-Range is taken out in any case, because serve_file with an empty ETag would treat any value
  // as a mismatch. Range goes too when the whole file is due; otherwise it stays and leads to a
  // 206, even for a version that has changed.
  std::erase_if(asked.headers, [&](const auto& h) { return h.first == "if-range" || (whole && h.first == "range"); });
  Reply r = serve_file(asked, data, true, "");
  // Headers are appended one by one, so a header listed twice really is sent twice.
  for (const auto& h : stated) r.headers.push_back(h);
  return r;
}

// What an installed file is made of, in words that a failure can show.
std::string made_of(const std::string& got, const std::string& old_version, const std::string& new_version) {
  if (got == new_version) return "the new version";
  if (got == old_version) return "the old version";
  size_t n = 0;
  while (n < got.size() && n < old_version.size() && got[n] == old_version[n]) ++n;
  // `n` counts the bytes shared with the old version; if the rest equals the new one, the file was
  // spliced. 40000 old bytes followed by 80000 new ones are reported as such. A byte that happens
  // to agree in both versions can move `n` past the seam, but the rest still matches.
  if (n > 0 && got.size() == new_version.size() && got.compare(n, std::string::npos, new_version, n) == 0) {
    return std::to_string(n) + " bytes of the old version, then the new one";
  }
  return "other bytes";
}
}  // namespace

TEST(ModelDownload, AResumeNeverSplicesTwoVersionsOfTheServersFile) {
  const std::string first = random_bytes(120000);
  const std::string second = random_bytes(120001).substr(1);  // same length, other bytes
  const Header etag_a{"ETag", "\"a\""}, etag_b{"ETag", "\"b\""}, weak_a{"ETag", "W/\"a\""};
  const Header monday{"Last-Modified", "Mon, 14 Dec 2026 10:00:00 GMT"};
  const Header tuesday{"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"};
  struct Case {
    const char* server;
    Header stored;                // what the interrupted download's answer stated
    std::vector<Header> resumed;  // what the answers after the resume state
    bool changed;                 // the file changed on the server in between
    // False stands for a server that answers 206 whatever If-Range says, so the download has to
    // notice the change from the headers of the answer.
    bool honours_if_range;
    bool kept;                    // the resume goes on from the part file
  };
  const Case cases[] = {
      {"another strong ETag, If-Range honoured", etag_a, {etag_b}, true, true, false},
      {"206 with another strong ETag", etag_a, {etag_b}, true, false, false},
      {"another Last-Modified, If-Range honoured", monday, {tuesday}, true, true, false},
      {"206 with another Last-Modified", monday, {tuesday}, true, false, false},
      {"206 with no validator, an ETag stored", etag_a, {}, true, false, false},
      {"206 with no validator, a Last-Modified stored", monday, {}, true, false, false},
      {"206 with a Last-Modified only, an ETag stored", etag_a, {monday}, true, false, false},
      {"206 with the weak form of the stored ETag", etag_a, {weak_a}, true, false, false},
      // A header given twice names no single version, even when one of its
      // values is the stored one.
      {"206 with another strong ETag, then the stored one", etag_a, {etag_b, etag_a}, true, false, false},
      {"206 with the stored ETag twice", etag_a, {etag_a, etag_a}, false, false, false},
      {"206 with another Last-Modified, then the stored one", monday, {tuesday, monday}, true, false, false},
      {"206 repeating the stored ETag", etag_a, {etag_a, tuesday}, false, false, true},
      {"206 repeating the stored Last-Modified", monday, {monday}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    // Atomic because the server's handler reads it while the test's thread sets it between the two
    // attempts.
    std::atomic<bool> resumed{false};
    RawServer server([&](const Request& q) {
      if (resumed) return serve_version(q, c.changed ? second : first, c.resumed, c.honours_if_range);
      Reply r = serve_version(q, first, {c.stored}, c.honours_if_range);
      r.drop_after = 40000;  // the first attempt is cut off
      return r;
    });
    Harness h;
    auto s = h.settings(server.base(), first.size());
    s.progress_interval = 0ms;
    EXPECT_EQ(message(h.run(s)).rfind("download interrupted: ", 0), 0u);
    EXPECT_EQ(read(h.part()), first.substr(0, 40000));

    resumed = true;
    h.events.list.clear();
    auto fin = h.run(s);
    EXPECT_EQ(fin.first, "model:done") << message(fin);
    // A file that did not change must come out as the old version, also in the case where the
    // resume is refused and everything is fetched again.
    EXPECT_EQ(made_of(read(h.model()), first, second), c.changed ? "the new version" : "the old version");
    EXPECT_FALSE(fs::exists(h.validator()));
    auto reqs = server.requests();
    // The cut-off attempt and the resume make two requests. A third follows when a 206 cannot be
    // matched to the stored validator: that answer is dropped and the file is asked for whole. A
    // server that honours If-Range sends the whole file in its second answer already.
    EXPECT_EQ(reqs.size(), c.kept || c.honours_if_range ? 2u : 3u);
    if (reqs.size() >= 2) {
      EXPECT_EQ(reqs[1].header("range"), "bytes=40000-");
      // If-Range carries the stored validator's value alone, without the header name that is kept
      // with it.
      EXPECT_EQ(reqs[1].header("if-range"), c.stored.second);
    }
    if (reqs.size() == 3) {
      // Without a Range header the third answer cannot be another piece, so the download cannot go
      // round in circles.
      EXPECT_EQ(reqs[2].header("range"), "");
    }
    // Progress goes on from the part file, or starts over with the new version.
    auto prog = h.events.progress();
    EXPECT_FALSE(prog.empty());
    const uint64_t first_received = prog.empty() ? 0 : prog.front()["received"].get<uint64_t>();
    if (c.kept) {
      EXPECT_GT(first_received, 40000u);
    } else {
      EXPECT_LT(first_received, 40000u + 65536u);
    }
  }
}

TEST(ModelDownload, APartFileWithoutAStrongValidatorIsNotResumed) {
  const std::string data = random_bytes(90000);
  // A server that states no validator, or only a weak one (which If-Range
  // may not carry): its part files cannot be matched to a version.
  for (const char* etag : {"", "W/\"a\""}) {
    SCOPED_TRACE(etag);
    std::atomic<bool> cut{true};
    RawServer server([&](const Request& q) {
      Reply r = serve_file(q, data, true, etag);
      if (cut) r.drop_after = 30000;
      return r;
    });
    Harness h;
    auto s = h.settings(server.base(), data.size());
    EXPECT_EQ(message(h.run(s)).rfind("download interrupted: ", 0), 0u);
    // The bytes are still written to disk; what is missing is the validator file, and without it
    // the next attempt may not build on them.
    EXPECT_EQ(read(h.part()), data.substr(0, 30000));
    EXPECT_FALSE(fs::exists(h.validator()));
    cut = false;
    h.events.list.clear();
    auto fin = h.run(s);
    EXPECT_EQ(fin.first, "model:done") << message(fin);
    EXPECT_EQ(read(h.model()), data);
    // The 30000 bytes on disk are not offered for a resume; the request is for the whole file.
    EXPECT_EQ(server.requests().back().header("range"), "");
  }
  // A complete part file from before validators were kept is fetched again,
  // not installed as it is.
  RawServer server([&](const Request& q) { return serve_file(q, data, true); });
  Harness h;
  // The length is right and every byte is wrong. With no digest set, the missing validator is the
  // one reason not to install it.
  h.write_part(std::string(data.size(), 'x'), "");
  EXPECT_EQ(h.run(h.settings(server.base(), data.size())).first, "model:done");
  EXPECT_EQ(read(h.model()), data);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("range"), "");
}
