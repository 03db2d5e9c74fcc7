// Script calls as the browser hands them to the plug-in module: each line of the input is
// one JSON text for the module's message entry point, so that every argument goes
// through FB::variant and the conversions of the script interface. A line that follows
// a read the module asked of the browser (a page object's values) is the browser's
// answer to it: the members of {"reply": n, ...}. An input that starts with "npapi\n"
// runs under the NPAPI binding.
#include <json/json.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "FB/entry.h"

namespace {

std::mutex gMu;
std::deque<unsigned> gRequests;  // reads of the module awaiting the browser's answer
std::vector<unsigned> gIssued;   // every read of this input
std::string gConfig;

// Every message of the module is JSON; its reads are remembered for the next lines.
void onPost(void*, const char* text) {
  Json::Value message;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &message, &errors) || !message.isObject()) {
    std::fprintf(stderr, "the module posted no JSON object: %s\n", text);
    std::abort();
  }
  if (message.isMember("request")) {
    std::lock_guard<std::mutex> lock(gMu);
    gRequests.push_back(message["request"].asUInt());
    gIssued.push_back(message["request"].asUInt());
  }
}

bool nextRequest(unsigned& id) {
  std::lock_guard<std::mutex> lock(gMu);
  if (gRequests.empty()) return false;
  id = gRequests.front();
  gRequests.pop_front();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The plug-in keeps its PIN cache key under the user's configuration folder.
  char dir[] = "/dev/shm/fuzz_script_args.XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  gConfig = dir;
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  // The module stays up until the process ends, as a browser that never unloads it: its
  // shutdown would run after the statics it uses are gone.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(gConfig, ignored);
  });
  if (fbk_initialize(R"({"binding": "firewyrm"})", onPost, nullptr) != 0 ||
      fbk_instance_new(1, "application/x-velkor-plugin") != 0)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const bool npapi = input.compare(0, 6, "npapi\n") == 0;
  if (npapi) {
    input.erase(0, 6);
    fbk_initialize(R"({"binding": "npapi"})", onPost, nullptr);
  }
  std::istringstream lines(input);
  for (std::string line; std::getline(lines, line);) {
    unsigned id;
    if (nextRequest(id))
      fbk_message(("{\"reply\": " + std::to_string(id) + ", " + line + "}").c_str());
    else
      fbk_message(line.c_str());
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
    for (unsigned id : issued) fbk_message(("{\"reply\": " + std::to_string(id) + R"(, "error": {}})").c_str());
  }
  if (npapi) fbk_initialize(R"({"binding": "firewyrm"})", onPost, nullptr);
  return 0;
}
