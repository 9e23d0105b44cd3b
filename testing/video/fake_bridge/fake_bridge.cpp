// tarvo-video-agent, the fake: a native bridge for the video app's tests and dev tools. It reads one
// "tarvo.video" envelope per line on standard input and answers on standard output as the script file
// named by TARVO_FAKE_BRIDGE_SCRIPT says (without one, every request gets its usual reply at once). It
// records its arguments and everything it received, one JSON object per line, in the file named by the
// script's "record" (or TARVO_FAKE_BRIDGE_RECORD).
//
// Script (JSON):
//   {"record": "/path/record.jsonl",
//    "ignore_sigterm": false,          // note SIGTERM and keep running
//    "stay_after_input_closed": false, // keep running when standard input closes (else exit 0)
//    "start": ["garbage", ...],        // raw lines written at start (see "before")
//    "rules": {"<request type>" | "*": [rule, ...]}}   // used in order; the last one repeats
//   rule:
//    {"answer": "auto" | "nothing" | "candidate_ready" | "committed" | "stream_configured" |
//               "input_accepted" | "input_duplicate" | "lease_refreshed" | "attempt_cancelled" | "error",
//     "delay_ms": 0,                 // the reply is written this long after the request
//     "request_id": "...",           // answer under another id
//     "body": {...},                 // the reply's body in place of the usual one
//     "before": ["garbage", "bad_utf8", "empty"],  // raw lines written just before the reply
//     "ending": "\n" | "\r\n" | "\r" | "split",    // "split": "\r", then "\n" in a second write 100 ms later
//     "hold": true,                  // keep the reply back until a later rule flushes
//     "flush": "fifo" | "reverse",   // write the held replies (after this rule's own reply)
//     "exit": 3}                     // exit with this status once this rule's writes are done

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t gSigterm = 0;
void onSigterm(int) { gSigterm = 1; }

struct Write {
  Clock::time_point at;
  std::string bytes;
  std::optional<int> exitAfter;
};

class Bridge {
 public:
  Bridge(json script, std::vector<std::string> args) : script_(std::move(script)), args_(std::move(args)) {
    std::string path = script_.value("record", "");
    if (path.empty()) {
      if (const char* env = std::getenv("TARVO_FAKE_BRIDGE_RECORD")) path = env;
    }
    if (!path.empty()) record_.open(path, std::ios::app);
    note(json{{"program", args_.empty() ? "" : args_.front()},
              {"args", std::vector<std::string>(args_.begin() + (args_.empty() ? 0 : 1), args_.end())},
              {"pid", static_cast<long>(::getpid())}});
    for (const auto& raw : script_.value("start", json::array())) queue(0, rawLine(raw.get<std::string>()));
  }

  int run() {
    std::string buffer;
    bool inputOpen = true;
    for (;;) {
      if (gSigterm) {
        gSigterm = 0;
        note(json{{"event", "sigterm_ignored"}});
      }
      const auto now = Clock::now();
      while (!writes_.empty() && writes_.front().at <= now) {
        Write w = std::move(writes_.front());
        writes_.pop_front();
        writeAll(w.bytes);
        if (w.exitAfter) {
          note(json{{"event", "exit"}, {"status", *w.exitAfter}});
          return *w.exitAfter;
        }
      }
      if (!inputOpen && writes_.empty() && !script_.value("stay_after_input_closed", false)) return 0;
      int timeout = -1;
      if (!writes_.empty()) {
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(writes_.front().at - Clock::now()).count());
        if (timeout < 0) timeout = 0;
      }
      if (!inputOpen) {
        ::poll(nullptr, 0, timeout < 0 ? 100 : std::min(timeout, 100));
        continue;
      }
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&fd, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        inputOpen = false;
        note(json{{"event", "input_closed"}});
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        handle(line);
      }
    }
  }

 private:
  void note(const json& entry) {
    if (!record_) return;
    record_ << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    record_.flush();
  }

  static void writeAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  static std::string rawLine(const std::string& kind) {
    if (kind == "garbage") return "this is not an envelope\n";
    if (kind == "bad_utf8") return std::string("{\"protocol\":\"tarvo.video\xff\xfe\"}\n");
    if (kind == "empty") return "\n";
    return kind + "\n";
  }

  void queue(int delayMs, std::string bytes, std::optional<int> exitAfter = std::nullopt) {
    Write w{Clock::now() + std::chrono::milliseconds(delayMs), std::move(bytes), exitAfter};
    // Kept in time order; equal times keep their order of queueing.
    auto it = writes_.end();
    while (it != writes_.begin() && std::prev(it)->at > w.at) --it;
    writes_.insert(it, std::move(w));
  }

  json rule(const std::string& type) {
    const json rules = script_.value("rules", json::object());
    const std::string key = rules.contains(type) ? type : (rules.contains("*") ? "*" : "");
    if (key.empty()) return json::object();
    const json& list = rules[key];
    if (!list.is_array() || list.empty()) return list.is_object() ? list : json::object();
    const std::size_t n = used_[key]++;
    return list[std::min(n, list.size() - 1)];
  }

  json sessionFields(const json& body) const {
    json out = json::object();
    out["session_id"] = body.contains("session_id") ? body["session_id"] : json(args_.size() > 6 ? args_[6] : "s");
    out["generation"] = body.contains("generation") ? body["generation"] : json(std::atoll(arg(7).c_str()));
    out["route_epoch"] = body.contains("route_epoch") ? body["route_epoch"] : json(std::atoll(arg(8).c_str()));
    return out;
  }
  std::string arg(std::size_t i) const { return i < args_.size() ? args_[i] : "1"; }

  static std::string usualAnswer(const std::string& type) {
    if (type == "prepare") return "candidate_ready";
    if (type == "commit") return "committed";
    if (type == "select_target" || type == "retarget") return "stream_configured";
    if (type == "input") return "input_accepted";
    if (type == "lease_refresh") return "lease_refreshed";
    if (type == "cancel_attempt") return "attempt_cancelled";
    return "error";
  }

  json usualBody(const std::string& answer, const json& req) const {
    json b = sessionFields(req);
    const auto value = [&req](const char* key, json fallback) { return req.contains(key) ? req[key] : fallback; };
    if (answer == "candidate_ready") {
      b["attempt_id"] = value("attempt_id", "a1");
      b["path_id"] = value("path_id", "p1");
      b["current_owner_epoch"] = 1;
    } else if (answer == "committed") {
      json c = json::object();
      c["generation"] = b["generation"];
      c["route_epoch"] = b["route_epoch"];
      c["agent_boot_id"] = "fake-boot";
      c["session_id"] = b["session_id"];
      c["owner_epoch"] = 1;
      c["path_id"] = value("path_id", "p1");
      return c;
    } else if (answer == "stream_configured") {
      b["owner_epoch"] = value("owner_epoch", 1);
      b["stream"] = json{{"target_id", value("target_id", arg(3))},
                         {"stream_epoch", 1},
                         {"geometry_version", 1},
                         {"width", std::atoll(arg(4).c_str())},
                         {"height", std::atoll(arg(5).c_str())},
                         {"codec", "h264"}};
    } else if (answer == "input_accepted" || answer == "input_duplicate") {
      b["seq"] = value("seq", 0);
    } else if (answer == "lease_refreshed") {
      b["lease_ttl_s"] = 5;
    } else if (answer == "attempt_cancelled") {
      return json{{"attempt_id", value("attempt_id", "a1")}};
    } else {
      return json{{"code", "invalid_message"}, {"message", "fake bridge"}};
    }
    return b;
  }

  void handle(const std::string& line) {
    note(json{{"line", line}});
    json request;
    try {
      request = json::parse(line);
    } catch (const json::exception&) {
      return;
    }
    if (!request.is_object() || !request.contains("message") || !request["message"].is_object()) return;
    const std::string id = request.value("request_id", "");
    const std::string type = request["message"].value("type", "");
    const json body = request["message"].value("body", json::object());
    const json r = rule(type);

    std::string answer = r.value("answer", "auto");
    if (answer == "auto") answer = usualAnswer(type);
    const int delay = r.value("delay_ms", 0);
    std::string out;
    for (const auto& raw : r.value("before", json::array())) out += rawLine(raw.get<std::string>());
    std::vector<std::string> tail;  // written after the reply's line in a second write
    if (answer != "nothing") {
      json reply = json::object();
      reply["protocol"] = "tarvo.video";
      reply["version"] = 2;
      reply["request_id"] = r.value("request_id", id);
      reply["message"] = json{{"type", answer}, {"body", r.contains("body") ? r["body"] : usualBody(answer, body)}};
      const std::string ending = r.value("ending", "\n");
      std::string text = reply.dump();
      if (ending == "split") {
        text += "\r";
        tail.push_back("\n");
      } else {
        text += ending;
      }
      if (r.value("hold", false)) {
        held_.push_back(text + (tail.empty() ? "" : tail.front()));
        tail.clear();
      } else {
        out += text;
      }
    }
    if (r.contains("flush")) {
      auto held = std::exchange(held_, {});
      if (r["flush"] == "reverse") std::reverse(held.begin(), held.end());
      for (auto& h : held) out += h;
    }
    std::optional<int> exitAfter;
    if (r.contains("exit")) exitAfter = r["exit"].get<int>();
    if (tail.empty()) {
      queue(delay, out, exitAfter);
    } else {
      queue(delay, out);
      queue(delay + 100, tail.front(), exitAfter);
    }
  }

  json script_;
  std::vector<std::string> args_;
  std::ofstream record_;
  std::deque<Write> writes_;
  std::vector<std::string> held_;
  std::map<std::string, std::size_t> used_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  json script = json::object();
  if (const char* path = std::getenv("TARVO_FAKE_BRIDGE_SCRIPT"); path != nullptr && *path != '\0') {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    try {
      script = json::parse(text.str());
    } catch (const json::exception& e) {
      std::fprintf(stderr, "fake bridge: bad script %s: %s\n", path, e.what());
      return 64;
    }
  }
  if (script.value("ignore_sigterm", false)) {
    struct sigaction sa {};
    sa.sa_handler = onSigterm;
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "fake bridge started with %d arguments\n", argc - 1);
  Bridge bridge(std::move(script), std::move(args));
  return bridge.run();
}
