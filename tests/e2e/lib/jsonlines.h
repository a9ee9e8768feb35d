// The JSON-lines side of our C++ test drivers: commands on stdin ({"id":1,"cmd":"offer",...}),
// answers on stdout ({"id":1,"ok":true,"result":{...}}) and events ({"event":"ready",...}).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/error.h"

namespace streamhop::e2e {

using Json = base::json::Json;

// One line a write: answers and events of several threads never interleave.
inline void Emit(const Json& j) {
  static std::mutex mu;
  std::string line = base::json::Dump(j) + "\n";
  std::lock_guard g(mu);
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

inline void Event(const std::string& name, Json fields = Json::object()) {
  Json j = Json::object();
  j["event"] = name;
  for (auto& [k, v] : fields.items()) j[k] = v;
  Emit(j);
}

// A command that cannot be done: its answer is {"ok":false,"error":message}.
struct CommandError {
  std::string message;
};

[[noreturn]] inline void Throw(const std::string& m) { throw CommandError{m}; }

inline void Check(const base::Status& st, const std::string& what) {
  if (!st) Throw(what + ": " + st.error().Message());
}

// The argument key of a command, def where it is missing or null.
template <class T>
T Get(const Json& j, const char* key, T def) {
  const Json* v = base::json::Find(j, key);
  if (!v || v->is_null()) return def;
  try {
    return v->get<T>();
  } catch (const std::exception& e) {
    Throw(std::string("bad ") + key + ": " + e.what());
  }
}

struct ServeOptions {
  bool announceExit = false;  // an "exit" event once stdin has ended
};

// Announces "ready" and answers each command line with handle(cmd, args) until stdin ends.
// Commands run in arrival order; only waitState runs beside them, so a wait does not hold up
// the commands that make it come true. Leaves the process without waiting on other threads.
[[noreturn]] inline void Serve(const std::function<Json(const std::string&, const Json&)>& handle,
                               ServeOptions o = {}) {
  std::mutex order;
  std::vector<std::thread> waits;
  Event("ready", {{"pid", static_cast<int>(getpid())}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto msg = base::json::Parse(line);
    if (!msg || !msg->is_object()) {
      Emit({{"ok", false}, {"error", "bad command line"}});
      continue;
    }
    Json id = msg->contains("id") ? (*msg)["id"] : Json();
    const Json* c = base::json::Find(*msg, "cmd");
    std::string cmd = c && c->is_string() ? c->get<std::string>() : "";
    auto run = [&handle, id, cmd, args = *msg] {
      Json reply = {{"id", id}};
      try {
        reply["result"] = handle(cmd, args);
        reply["ok"] = true;
      } catch (const CommandError& e) {
        reply["ok"] = false;
        reply["error"] = e.message;
      } catch (const std::exception& e) {
        reply["ok"] = false;
        reply["error"] = std::string("exception: ") + e.what();
      }
      Emit(reply);
    };
    if (cmd == "waitState") {
      waits.emplace_back(run);
    } else {
      std::lock_guard g(order);
      run();
    }
  }
  if (o.announceExit) Emit({{"event", "exit"}});
  fflush(stdout);
  for (auto& w : waits) w.detach();
  _exit(0);
}

}  // namespace streamhop::e2e
