/*
 * Serves the recorder's requests on two kinds of thread. On the loop's thread, answer() checks the
 * request and reads its body, route() finds the recording and packs the body into a piece of work,
 * and post() holds that until its number is due. The recording's own thread then runs it on the
 * encoder, and answer_on_loop() carries the result back to the loop. The mutex covers the jobs and
 * the closing flag; the map of recordings and the numbering belong to the loop, the failure text
 * to the recording's thread.
 */
#include "platform/linux/gtk/page_recorder_endpoint.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <spdlog/spdlog.h>
#include <vector>

#include "platform/linux/gtk/scheme_reply.h"
#include "platform/page_recorder.h"
#include "platform/thread.h"

namespace pelko::platform::gtk {
namespace {

// 64 MiB, which holds one RGBA picture of 4096 × 4096 pixels at 4 bytes each.
constexpr std::size_t kMaxBody = std::size_t{4096} * 4096 * 4;
constexpr std::size_t kMaxRecordings = 4;
constexpr std::uint64_t kMaxWaiting = 64;  // requests numbered this far ahead of the next are refused
// A recording that hears nothing for this long belongs to a page that went away.
constexpr auto kAbandoned = std::chrono::minutes(2);
constexpr const char* kText = "text/plain; charset=utf-8";

struct Answer {
  int status = 200;
  std::string body;
  const char* type = kText;
  // Released on the loop's thread once the request is answered: the work that made it, which
  // may hold a finished recording's last reference (its thread cannot join itself).
  std::shared_ptr<void> release_on_loop = nullptr;
};

// Finishes the request on the loop's thread; the request stays referenced until then.
void answer_on_loop(WebKitURISchemeRequest* request, Answer answer) {
  struct Pending {
    WebKitURISchemeRequest* request;
    Answer answer;
  };
  auto* pending = new Pending{request, std::move(answer)};
  GSource* source = g_idle_source_new();
  // Idle sources start with a lower priority than ordinary events; this raises it so a busy loop
  // does not hold answers back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        finish_with_bytes(p->request, p->answer.status, std::move(p->answer.body), p->answer.type);
        return G_SOURCE_REMOVE;
      },
      pending,
      [](gpointer data) {
        // Runs when the source is removed, after the callback above: drops the reference post()
        // took and, with the answer, whatever release_on_loop holds.
        auto* p = static_cast<Pending*>(data);
        g_object_unref(p->request);
        delete p;
      });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Cuts at each slash into views of path, whose text must outlive them. "a/b" gives two parts,
// "a//b" three with an empty middle, and "a/" one, as nothing is added for an empty end.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Takes the whole text as a decimal number or nothing: "12" passes, while an empty text, "12a",
// "-1" and "4294967296" (past 32 bits) do not.
std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string random_id() {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", g_random_int(), g_random_int(), g_random_int(), g_random_int());
  return buf;
}

}  // namespace

// One recording: its encoder and the thread that feeds it, one job at a time in arrival order.
struct PageRecorderEndpoint::Recording {
  std::filesystem::path path;
  std::unique_ptr<PageRecorder> recorder;  // used on the thread only, once started
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool closing = false;
  // On the loop's thread: requests that came before their turn, and the next number to run.
  std::map<std::uint64_t, std::function<void()>> waiting;
  std::uint64_t next_seq = 0;
  std::string failure;  // the thread's first error; every later request answers with it
  NamedThread thread;

  Recording(std::filesystem::path file, std::unique_ptr<PageRecorder> r) : path(std::move(file)), recorder(std::move(r)) {
    thread = NamedThread("page-recorder", [this] { run(); });
  }
  // Jobs already queued still run, because run() leaves only when the queue is empty. The join
  // comes before the removal, so no job is working on the file when it goes.
  ~Recording() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    wake.notify_one();
    thread.join();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }

  // Queues work for the request numbered seq; requests run on the thread in number order, each
  // answered with its work's result. False when the number was used or is too far ahead.
  bool post(std::uint64_t seq, WebKitURISchemeRequest* request, std::function<Answer(PageRecorder&)> work) {
    // With next_seq 10, the numbers 10 to 73 are taken; 9 was already released, 74 is 64 ahead,
    // and a number still waiting counts as used.
    if (seq < next_seq || waiting.contains(seq) || seq - next_seq >= kMaxWaiting) return false;
    g_object_ref(request);
    waiting.emplace(seq, [this, request, work = std::move(work)]() mutable {
      Answer answer;
      // After a failure the encoder is left alone, and later jobs still answer their requests with
      // the first error.
      if (!failure.empty()) {
        answer = {500, failure};
      } else {
        try {
          answer = work(*recorder);
        } catch (const std::exception& e) {
          failure = e.what();
          spdlog::warn("{}", failure);
          answer = {500, failure};
        }
      }
      // Moving the work out leaves the job without the finish request's reference to its own
      // recording, so destroying the job on this thread cannot start ~Recording here.
      answer.release_on_loop = std::make_shared<std::function<Answer(PageRecorder&)>>(std::move(work));
      answer_on_loop(request, std::move(answer));
    });
    {
      std::lock_guard lock(mutex);
      // Releases the unbroken run that starts at next_seq: if 2 and 3 wait and 1 arrives, all
      // three are queued in order and next_seq becomes 4. While 1 is absent, nothing moves.
      for (auto it = waiting.find(next_seq); it != waiting.end(); it = waiting.find(++next_seq)) {
        jobs.push_back(std::move(it->second));
        waiting.erase(it);
      }
    }
    wake.notify_one();
    return true;
  }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return closing || !jobs.empty(); });
        if (jobs.empty()) return;  // closing with nothing left
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Run without the lock, so post() can queue more while the encoder works.
      job();
    }
  }
};

PageRecorderEndpoint::PageRecorderEndpoint(std::string token, std::function<bool(WebKitWebView*)> own_page)
    : token_(std::move(token)), own_page_(std::move(own_page)) {}

PageRecorderEndpoint::~PageRecorderEndpoint() = default;

void PageRecorderEndpoint::answer(WebKitURISchemeRequest* request, std::string_view path) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* token = headers ? soup_message_headers_get_one(headers, "X-Pelko-Token") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // Checked before the body is read, so a refused request costs no large read. The token
  // comparison is by text, since token_ is a std::string.
  if (!token || token != token_ || !view || !own_page_(view)) {
    return finish_with_bytes(request, 403, "the recorder is only for the application's pages", kText);
  }
  if (!method || std::string_view(method) != "POST") {
    return finish_with_bytes(request, 405, "the recorder takes POST requests", kText);
  }
  g_object_ref(request);
  read_request_body(request, kMaxBody, [this, request, path = std::string(path)](std::optional<std::string> body) {
    if (!body) {
      finish_with_bytes(request, 413, "the request body could not be read or is too large", kText);
    } else {
      route(request, path, std::move(*body));
    }
    g_object_unref(request);
  });
}

void PageRecorderEndpoint::route(WebKitURISchemeRequest* request, std::string_view path, std::string body) {

  // For "ab/3/picture/640/480/2" the parts are the id, the number 3, the verb, width, height and
  // slots. The path must begin with kPath, or the cut falls in the wrong place.
  const auto parts = split(path.substr(kPath.size()));
  if (parts.size() == 1 && parts[0] == "start") return start(request, std::move(body));
  auto it = parts.size() >= 2 ? recordings_.find(parts[0]) : recordings_.end();
  if (it == recordings_.end()) return finish_with_bytes(request, 404, "no such recording", kText);
  // This reference outlives the erasing below, so the recording is not destroyed until route()
  // returns or later.
  std::shared_ptr<Recording> recording = it->second;
  recording->last_used = std::chrono::steady_clock::now();
  if (parts.size() == 2 && parts[1] == "abort") {
    recordings_.erase(it);  // the thread finishes what it has, then the file goes
    return finish_with_bytes(request, 200, "", kText);
  }
  const auto seq = number(parts[1]);
  const std::string_view verb = parts.size() >= 3 ? parts[2] : std::string_view();
  std::function<Answer(PageRecorder&)> work;
  if ((verb == "picture" || verb == "nv12") && parts.size() == 6) {
    auto w = number(parts[3]), h = number(parts[4]), slots = number(parts[5]);
    if (!w || !h || !slots) return finish_with_bytes(request, 400, "malformed picture request", kText);
    work = [nv12 = verb == "nv12", w = *w, h = *h, slots = *slots, pixels = std::move(body)](PageRecorder& r) {
      const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size()};
      if (nv12) {
        r.add_nv12_picture(bytes, w, h, slots);
      } else {
        r.add_picture(bytes, w, h, slots);
      }
      return Answer{200, ""};
    };
  } else if (verb == "sound" && parts.size() == 4) {
    auto frames = number(parts[3]);
    if (!frames) return finish_with_bytes(request, 400, "malformed sound request", kText);
    work = [frames = *frames, bytes = std::move(body)](PageRecorder& r) {
      if (bytes.size() % sizeof(float) != 0) throw std::runtime_error("page recording: sound is not 32-bit floats");
      std::vector<float> samples(bytes.size() / sizeof(float));
      std::memcpy(samples.data(), bytes.data(), bytes.size());
      r.add_sound(samples, frames);
      return Answer{200, ""};
    };
  } else if (verb == "finish" && parts.size() == 3) {
    // The page sends it once every earlier request was answered; the job keeps the recording.
    recordings_.erase(it);
    work = [keep = recording](PageRecorder& r) {
      r.finish();
      std::ifstream in(keep->path, std::ios::binary);
      std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that could not be opened leaves the stream failed but not at its end; the exception
      // then reaches post(), which answers 500.
      if (!in.good() && !in.eof()) throw std::runtime_error("page recording: the finished file could not be read");
      return Answer{200, std::move(file), "video/mp4"};
    };
  } else {
    return finish_with_bytes(request, 400, "unknown recorder request", kText);
  }
  // When post() refuses, it has taken no reference and queued nothing, so the request is answered
  // here; otherwise the answer comes from the job.
  if (!seq || !recording->post(*seq, request, std::move(work))) {
    finish_with_bytes(request, 400, "recorder request out of order", kText);
  }
}

void PageRecorderEndpoint::start(WebKitURISchemeRequest* request, std::string body) {
  const auto now = std::chrono::steady_clock::now();
  // Done before the count, so abandoned recordings do not fill the places. This sweep runs at a
  // start, so one can outlast two minutes until the next.
  std::erase_if(recordings_, [now](const auto& entry) { return now - entry.second->last_used > kAbandoned; });
  if (recordings_.size() >= kMaxRecordings) {
    return finish_with_bytes(request, 429, "too many recordings at once", kText);
  }
  PageRecordingFormat format;
  try {
    // A missing width or height throws and ends in 400; the other fields keep their default when
    // absent, such as 30 for fps, but a value of the wrong type throws too.
    auto asked = nlohmann::json::parse(body);
    format.width = asked.at("width").get<std::uint32_t>();
    format.height = asked.at("height").get<std::uint32_t>();
    format.fps = asked.value("fps", 30u);
    format.video_bitrate = asked.value("videoBitsPerSecond", format.video_bitrate);
    format.sample_rate = asked.value("sampleRate", format.sample_rate);
    format.channels = asked.value("channels", format.channels);
  } catch (const std::exception& e) {
    return finish_with_bytes(request, 400, std::string("malformed recording format: ") + e.what(), kText);
  }
  const std::string id = random_id();
  const auto path = std::filesystem::path(g_get_tmp_dir()) / ("pelko-page-recording-" + id + ".mp4");
  try {
    auto recorder = std::make_unique<PageRecorder>(path, format);
    recordings_.emplace(id, std::make_shared<Recording>(path, std::move(recorder)));
  } catch (const std::exception& e) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return finish_with_bytes(request, 400, e.what(), kText);
  }
  finish_with_bytes(request, 200, nlohmann::json{{"id", id}}.dump(), "application/json");
}

}  // namespace pelko::platform::gtk
