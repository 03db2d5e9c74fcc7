#pragma once
// The browser's side of a plug-in module for the targets that fuzz script calls: each
// line of an input is one JSON text for the module's message entry point. A line that
// follows a read the module asked of the browser (a page object's values) is the
// browser's answer to it: the members of {"reply": n, ...}. An input that starts with
// "npapi\n" runs under the NPAPI binding. VQ_FUZZ_ECHO=1 prints what the module posts.
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FB/entry.h"

namespace page {

struct Entry {
  decltype(&fbk_initialize) initialize;
  decltype(&fbk_instance_new) instanceNew;
  decltype(&fbk_message) message;
};

inline std::mutex gMu;
inline std::deque<unsigned> gRequests;  // reads of the module awaiting the browser's answer
inline std::vector<unsigned> gIssued;   // every read of this input
inline std::vector<Json::Value> gAnswers;  // answers to the page's calls, while kept

inline Json::Value parse(const std::string& text, bool& ok) {
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  ok = Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors);
  return value;
}

// Every message of the module is JSON; its reads are remembered for the next lines.
// VQ_FUZZ_ECHO=1 prints them, to see how far the seeds get.
inline void onPost(void*, const char* text) {
  static const bool echo = std::getenv("VQ_FUZZ_ECHO") != nullptr;
  if (echo) std::fprintf(stderr, "%s\n", text);
  bool ok = false;
  Json::Value message = parse(text, ok);
  if (!ok || !message.isObject()) {
    std::fprintf(stderr, "the module posted no JSON object: %s\n", text);
    std::abort();
  }
  std::lock_guard<std::mutex> lock(gMu);
  if (message.isMember("request")) {
    gRequests.push_back(message["request"].asUInt());
    gIssued.push_back(message["request"].asUInt());
  } else if (message.isMember("id")) {
    gAnswers.push_back(std::move(message));
  }
}

inline bool nextRequest(unsigned& id) {
  std::lock_guard<std::mutex> lock(gMu);
  if (gRequests.empty()) return false;
  id = gRequests.front();
  gRequests.pop_front();
  return true;
}

inline const char* binding(bool npapi) {
  return npapi ? R"({"binding": "npapi"})" : R"({"binding": "firewyrm"})";
}

// Starts the module with one page instance; false when it refuses.
inline bool start(const Entry& entry) {
  return entry.initialize(binding(false), onPost, nullptr) == 0 &&
         entry.instanceNew(1, "application/x-velkor-plugin") == 0;
}

// Sends one input; `admit` sees every message before the module does and may hold it back.
inline void run(const Entry& entry, std::string input,
                const std::function<bool(const std::string&)>& admit = nullptr) {
  const bool npapi = input.compare(0, 6, "npapi\n") == 0;
  if (npapi) {
    input.erase(0, 6);
    entry.initialize(binding(true), onPost, nullptr);
  }
  std::istringstream lines(input);
  for (std::string line; std::getline(lines, line);) {
    unsigned id;
    if (nextRequest(id)) line = "{\"reply\": " + std::to_string(id) + ", " + line + "}";
    if (!admit || admit(line)) entry.message(line.c_str());
  }
  // Reads left unanswered (an answer the module could not read included) fail, so that
  // nothing of this input stays pending; the module ignores answers to settled reads.
  for (;;) {
    std::vector<unsigned> issued;
    {
      std::lock_guard<std::mutex> lock(gMu);
      issued.swap(gIssued);
      gRequests.clear();
    }
    if (issued.empty()) break;
    for (unsigned id : issued)
      entry.message(("{\"reply\": " + std::to_string(id) + R"(, "error": {}})").c_str());
  }
  if (npapi) entry.initialize(binding(false), onPost, nullptr);
  std::lock_guard<std::mutex> lock(gMu);
  gAnswers.clear();
}

}  // namespace page
