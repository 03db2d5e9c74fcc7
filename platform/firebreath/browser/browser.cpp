/*
 * Plays the browser for a plug-in module reached through a table of entry points. Input lines and
 * the module's posted messages wait in one locked queue and are handled one at a time by the
 * thread that pops them. An input line either runs a command on the module or is sent to it after
 * page values are turned into numbered object references. The module reads those objects, invokes
 * methods and releases references, and output meant for the user is printed as one JSON line each.
 * Kept objects count their references and go once nothing refers to them.
 */
#include "browser.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace fbbrowser {

namespace {
// Default MIME type for instance 1 at start, and for the "instance" and "identity" commands when
// the input names none.
constexpr const char* kMime = "application/x-velkor-plugin";

// Calls `f` with the number of every page object a value refers to, as the module reads
// the value: a map with "$undefined" is undefined, one with "$object" a reference, one with
// "$api" a scriptable object of the module. Object 0 is the window, which is not kept here.
template <class F>
void eachReference(const Json::Value& v, F f) {
  if (v.isObject()) {
    // Maps with "$undefined" or "$api" are leaves, and their members are not searched.
    if (v.isMember("$undefined")) return;
    if (v.isMember("$object")) {
      // The number as the module takes it, a page's odd ones included.
      unsigned id = 0;
      try {
        // asUInt throws for a number it cannot take as unsigned, such as a negative one. The id
        // then stays 0, and nothing is reported, as for the window.
        id = v["$object"].asUInt();
      } catch (const Json::Exception&) {
      }
      if (id != 0) f(id);
      return;
    }
    if (v.isMember("$api")) return;
  }
  // Only unmarked maps and arrays are searched, at any depth, so a reference that appears twice is
  // reported twice.
  if (v.isObject() || v.isArray())
    for (const auto& e : v) eachReference(e, f);
}
}  // namespace

std::string writeLine(const Json::Value& v) {
  return fbjson::write(v);
}

Browser::Browser(EntryPoints entry, Options options, std::function<void(const std::string&)> print)
    : m_entry(entry), m_options(std::move(options)), m_print(std::move(print)) {
  // This is the first object made, so the console takes id 1 (m_nextObject starts at 1), and the
  // window's id 0 is never given out.
  m_console = addObject({Object::Kind::Console, Json::Value(Json::objectValue), ""});
  ++m_objects[m_console].refs;  // the window's, for good
}

// The module gets its config as a JSON line and gets this object as postThunk's context, so its
// messages come back into this queue.
bool Browser::start() {
  Json::Value cfg;
  cfg["binding"] = m_options.binding;
  if (m_entry.initialize(writeLine(cfg).c_str(), &Browser::postThunk, this) != 0) return false;
  return m_entry.instanceNew(1, kMime) == 0;
}

// Only queues the text. It is handled later by popOne like an input line, in arrival order.
void Browser::postThunk(void* ctx, const char* json) {
  static_cast<Browser*>(ctx)->push({Item::Module, json});
}

void Browser::push(Item item) {
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_queue.push_back(std::move(item));
  }
  m_cv.notify_one();
}

// The lock is held only while taking the item, not while handling it. Handling sends to the
// module, whose posts come back through push, which takes the same lock. A "wait" command also
// pumps the queue from inside the handling.
bool Browser::popOne(std::chrono::steady_clock::time_point until, bool block) {
  Item item;
  {
    std::unique_lock<std::mutex> l(m_mu);
    if (block) {
      if (!m_cv.wait_until(l, until, [&] { return !m_queue.empty(); })) return false;
    } else if (m_queue.empty()) {
      return false;
    }
    item = std::move(m_queue.front());
    m_queue.pop_front();
  }
  if (item.from == Item::Module)
    fromModule(item.text);
  else
    input(item.text);
  return true;
}

// With ms <= 0, handles items until the queue is empty, including items queued while it runs.
// Otherwise it blocks for items until the deadline and returns then, even if some are left.
void Browser::pump(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (ms <= 0) {
    while (popOne(until, false)) {
    }
    return;
  }
  while (std::chrono::steady_clock::now() < until) popOne(until, true);
}

// The reader thread only queues lines and then marks the end, and this thread handles everything.
// The loop ends only when the input has ended and the queue is empty. Draining again after
// shutdown handles what the module posted while shutting down.
void Browser::run(std::istream& in) {
  std::thread reader([&] {
    std::string line;
    while (std::getline(in, line)) push({Item::Input, std::move(line)});
    {
      std::lock_guard<std::mutex> g(m_mu);
      m_inputEnded = true;
    }
    m_cv.notify_one();
  });
  for (;;) {
    {
      std::unique_lock<std::mutex> l(m_mu);
      m_cv.wait(l, [&] { return !m_queue.empty() || m_inputEnded; });
      if (m_queue.empty()) break;
    }
    // No other thread pops, so the item seen under the lock is still there.
    popOne(std::chrono::steady_clock::now(), false);
  }
  // The reader captures `in` and this object by reference, so it must be joined before returning.
  reader.join();
  pump(0);
  m_entry.shutdown();
  pump(0);
}

void Browser::print(const Json::Value& v) {
  m_text.clear();
  fbjson::write(v, m_text);
  m_print(m_text);
}

void Browser::send(const Json::Value& msg) {
  m_text.clear();
  fbjson::write(msg, m_text);
  m_entry.message(m_text.c_str());
}

// Ids only grow and are never reused. References in the value to existing objects are counted
// first. The new object starts with no references until a value naming it is held.
unsigned Browser::addObject(Object o) {
  unsigned id = m_nextObject++;
  hold(o.value);
  m_objects[id] = std::move(o);
  return id;
}

void Browser::hold(const Json::Value& v) {
  eachReference(v, [this](unsigned id) {
    auto it = m_objects.find(id);
    if (it != m_objects.end()) ++it->second.refs;
  });
}

// Uses an explicit work stack instead of recursion, so deeply nested contents do not deepen the
// call stack. Counts never drop below zero, and unknown ids (the window, or objects already gone)
// are skipped. Example: array 3 holds the only reference to map 2, and 3 was handed once.
// release(3, 1) erases 3 and queues (2, 1), which erases 2.
void Browser::release(unsigned id, unsigned count) {
  std::vector<std::pair<unsigned, unsigned>> work{{id, count}};
  while (!work.empty()) {
    auto [at, n] = work.back();
    work.pop_back();
    auto it = m_objects.find(at);
    if (it == m_objects.end()) continue;
    Object& o = it->second;
    o.refs -= std::min(n, o.refs);
    if (o.refs > 0) continue;
    eachReference(o.value, [&work](unsigned child) { work.emplace_back(child, 1); });
    m_objects.erase(it);
  }
}

// Converts depth first, so members become objects before their container, with lower ids, and
// addObject can count the container's references to them. Existing references and scalars stay
// unchanged. A "$function" map keeps only its name, with empty contents. The converted value is
// not counted here; callers hold it.
void Browser::toModule(Json::Value& v) {
  if (v.isObject()) {
    if (v.isMember("$undefined") || v.isMember("$api") || v.isMember("$object")) return;
    unsigned id;
    if (v.isMember("$function")) {
      id = addObject({Object::Kind::Function, Json::Value(Json::objectValue), v["$function"].asString()});
    } else {
      for (auto& e : v) toModule(e);
      id = addObject({Object::Kind::Plain, std::move(v), ""});
    }
    v = Json::Value(Json::objectValue);
    v["$object"] = id;
    return;
  }
  if (v.isArray()) {
    for (auto& e : v) toModule(e);
    const unsigned id = addObject({Object::Kind::Plain, std::move(v), ""});
    v = Json::Value(Json::objectValue);
    v["$object"] = id;
  }
}

// Every reference in the reply counts as a new handing to the module, so each read of an object's
// contents raises its children's counts again.
void Browser::reply(const Json::Value& req, const char* key, const Json::Value& value) {
  hold(value);
  Json::Value msg;
  msg["reply"] = req["request"];
  msg["instance"] = req["instance"];
  msg[key] = value;
  send(msg);
}

void Browser::fromModule(const std::string& text) {
  Json::Value msg;
  if (!fbjson::parse(text, msg)) return;
  // Each branch below answers with a reply that carries either a value or an error map.
  if (msg.isMember("request")) {
    unsigned id = msg["object"].asUInt();
    std::string read = msg["read"].asString();
    Json::Value failure;
    failure["error"] = "Command threw an exception";
    if (id == 0) {  // the instance's window
      // The console property follows the console option: null, undefined, or a reference to the
      // console object.
      if (read == "property" && msg["name"].asString() == "console") {
        Json::Value v;
        if (m_options.console == "null")
          v = Json::Value(Json::nullValue);
        else if (m_options.console == "missing")
          v["$undefined"] = true;
        else
          v["$object"] = m_console;
        reply(msg, "value", v);
      } else if (read == "property") {
        Json::Value v;
        v["$undefined"] = true;
        reply(msg, "value", v);
      } else {
        failure["message"] = "The window cannot be read";
        reply(msg, "error", failure);
      }
      return;
    }
    auto it = m_objects.find(id);
    if (it == m_objects.end()) {
      failure["message"] = "No such object";
      reply(msg, "error", failure);
      return;
    }
    const Json::Value& contents = it->second.value;
    // "array" returns an array's contents. "object" returns a map, with an array's elements keyed
    // by index (["a","b"] gives {"0":"a","1":"b"}). Any other read returns the member "name",
    // which is undefined for arrays and for absent members.
    if (read == "array") {
      if (contents.isArray()) {
        reply(msg, "value", contents);
      } else {
        failure["message"] = "Not an array";
        reply(msg, "error", failure);
      }
    } else if (read == "object") {
      Json::Value map(Json::objectValue);
      if (contents.isArray())
        for (Json::ArrayIndex i = 0; i < contents.size(); ++i) map[std::to_string(i)] = contents[i];
      else
        map = contents;
      reply(msg, "value", map);
    } else {
      std::string name = msg["name"].asString();
      Json::Value v;
      if (contents.isObject() && contents.isMember(name))
        v = contents[name];
      else
        v["$undefined"] = true;
      reply(msg, "value", v);
    }
    return;
  }
  if (msg.isMember("invoke")) {
    // Invocations are printed, not answered. The console's calls print as "console", a call of a
    // page function itself (empty method) prints as "callback" with its name, and anything else
    // prints as given. The arguments print unchanged.
    auto it = m_objects.find(msg["invoke"].asUInt());
    Json::Value out;
    if (it != m_objects.end() && it->second.kind == Object::Kind::Console) {
      out["console"] = msg["method"];
    } else if (it != m_objects.end() && it->second.kind == Object::Kind::Function &&
               msg["method"].asString().empty()) {
      out["callback"] = it->second.name;
    } else {
      out["invoke"] = msg["invoke"];
      out["method"] = msg["method"];
    }
    out["args"] = msg["args"];
    print(out);
    return;
  }
  if (msg.isMember("releaseObject")) {
    // Gives back `count` handings of one object through release.
    release(msg["releaseObject"].asUInt(), msg["count"].asUInt());
    return;
  }
  // The instance's page objects became inert in the module; each is released on its own
  // as the module drops it.
  if (msg.isMember("release")) return;
  print(msg);
}

// The instance defaults to 1. Only commands with an "id" print an {"id","done"} line, and an
// unknown command reports done as false. "identity" instead sends its id and MIME to the module
// and prints nothing.
void Browser::command(const Json::Value& cmd) {
  std::string name = cmd["cmd"].asString();
  unsigned instance = cmd.get("instance", 1).asUInt();
  bool ok = true;
  if (name == "instance") {
    ok = m_entry.instanceNew(instance, cmd.get("mime", kMime).asCString()) == 0;
  } else if (name == "destroy") {
    m_entry.instanceDestroy(instance);
  } else if (name == "shutdown") {
    m_entry.shutdown();
  } else if (name == "init") {
    Json::Value cfg;
    cfg["binding"] = m_options.binding;
    ok = m_entry.initialize(writeLine(cfg).c_str(), &Browser::postThunk, this) == 0;
  } else if (name == "wait") {
    // Handles queued work for ms milliseconds (default 100) from inside the current item's
    // handling.
    pump(cmd.get("ms", 100).asInt());
  } else if (name == "identity") {
    Json::Value msg;
    msg["id"] = cmd.get("id", Json::Value());
    msg["identity"] = cmd.get("mime", kMime);
    send(msg);
    return;
  } else {
    ok = false;
  }
  if (cmd.isMember("id")) {
    Json::Value out;
    out["id"] = cmd["id"];
    out["done"] = ok;
    print(out);
  }
}

void Browser::input(const std::string& line) {
  Json::Value in;
  // Lines of only spaces, tabs and carriage returns are ignored without output.
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  const char* error = "Input is not a JSON object";
  // A parse failure or a non-object line reports the first message. Once the line is an object, a
  // Json::Exception thrown while handling it reports the second.
  try {
    if (fbjson::parse(line, in) && in.isObject()) {
      // A member of a type its reading does not take throws from here on.
      error = "Input has a member of the wrong type";
      request(in);
      return;
    }
  } catch (const Json::Exception&) {
  }
  Json::Value out;
  out["error"] = error;
  print(out);
}

void Browser::request(Json::Value& in) {
  if (in.isMember("cmd")) {
    command(in);
    return;
  }
  // Lines without "cmd" are messages for the module.
  if (!in.isMember("instance")) in["instance"] = 1;
  if (in.isMember("args")) {
    // Whatever "args" held, the module gets an array of its values.
    Json::Value& args = in["args"];
    Json::Value list(Json::arrayValue);
    // Each argument is converted in place after being moved into the list. The whole list is then
    // held once, counting one handing for each top-level reference.
    for (auto& a : args) toModule(list.append(std::move(a)));
    args = std::move(list);
    hold(args);
  }
  if (in.isMember("value")) {
    toModule(in["value"]);
    hold(in["value"]);
  }
  send(in);
}

}  // namespace fbbrowser
