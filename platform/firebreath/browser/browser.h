// The browser side of the entry points: one browser thread with its queue, the page's
// script objects, and one flushed JSON line per settlement, callback, console call
// and event. Used by fbdriver and by in-process tests.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "FB/entry.h"
#include "fbjson.h"

namespace fbbrowser {

struct EntryPoints {
  decltype(&fbk_initialize) initialize = nullptr;
  decltype(&fbk_shutdown) shutdown = nullptr;
  decltype(&fbk_instance_new) instanceNew = nullptr;
  decltype(&fbk_instance_destroy) instanceDestroy = nullptr;
  decltype(&fbk_message) message = nullptr;
};

struct Options {
  std::string binding = "firewyrm";  // or "npapi"
  std::string console = "present";   // "missing" or "null" shape the window
};

class Browser {
 public:
  Browser(EntryPoints entry, Options options, std::function<void(const std::string&)> print);
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Initialises the module and creates instance 1. False when the module refuses.
  bool start();
  // One input line (see README); runs on the browser thread.
  void input(const std::string& line);
  // Runs queued work until `ms` milliseconds have passed (0: until the queue is empty).
  void pump(int ms);
  // Reads lines from `in` until its end, then drains the queue and shuts down.
  void run(std::istream& in);
  // The page objects the browser keeps (the window's console among them).
  size_t objectCount() const { return m_objects.size(); }

 private:
  struct Object {
    enum class Kind { Plain, Function, Window, Console } kind;
    Json::Value value;  // contents with nested objects as references
    std::string name;   // of a function
    // References from other objects' contents and handings to the module not yet released.
    unsigned refs = 0;
  };
  // A line of input or a message of the module, waiting for the browser thread.
  struct Item {
    enum From { Input, Module } from = Input;
    std::string text;
  };
  static void postThunk(void* ctx, const char* json);
  void push(Item item);
  bool popOne(std::chrono::steady_clock::time_point until, bool block);
  void fromModule(const std::string& text);
  // A parsed input line; throws Json::Exception for a member of the wrong type.
  void request(Json::Value& in);
  void command(const Json::Value& cmd);
  // Makes a page value what the module receives: objects, arrays and functions as references.
  void toModule(Json::Value& v);
  unsigned addObject(Object o);
  // Counts the references in a value that goes to the module or into an object's contents.
  void hold(const Json::Value& v);
  // The module gives back `count` handings; an object nothing refers to any more goes, and
  // with it its references to others.
  void release(unsigned id, unsigned count);
  void reply(const Json::Value& req, const char* key, const Json::Value& value);
  void print(const Json::Value& v);
  void send(const Json::Value& msg);

  EntryPoints m_entry;
  Options m_options;
  std::function<void(const std::string&)> m_print;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<Item> m_queue;
  // Set once the input has ended; kept out of the queue so that a "wait" pumping the queue
  // cannot consume it.
  bool m_inputEnded = false;
  std::map<unsigned, Object> m_objects;
  unsigned m_nextObject = 1;
  unsigned m_console = 0;
  // The text of the last line sent or printed; its buffer outlives the call, which spares a
  // fresh megabyte for each.
  std::string m_text;
};

// A compact JSON line, invalid UTF-8 escaped.
std::string writeLine(const Json::Value& v);

}  // namespace fbbrowser
