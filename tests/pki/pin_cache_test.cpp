// The PIN cache: its file and key, scrambling, the cross-process lock, and concurrent and
// interrupted writers and holders.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional/optional_io.hpp>

#include "Exception.h"
#include "PinCache.h"
#include "pki_env.h"

namespace {

using vqtest::TempDir;

// A missing or unreadable file yields an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask keeps the permission bits plus setuid, setgid and sticky, so a comparison with 0600
// also fails if any of those bits is set.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PinCacheTest : public ::testing::Test {
 protected:
  // Pointing XDG_CONFIG_HOME at a fresh folder gives each test its own key file, at the path
  // keyFile builds under that folder.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1); }
  std::string file() const { return folder.file("pcache"); }
  std::string keyFile() const { return config.path() + "/velkor-plugin/pcache.key"; }
  std::string lockFile() const { return folder.file("pcache.lock"); }
  // The names are sorted, so the listing compares equal to sorted lists such as kCacheAndLock
  // whatever the directory order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir folder;  // each test's own cache and lock
  TempDir config;
};

const std::vector<std::string> kCacheAndLock = {"pcache", "pcache.lock"};

TEST_F(PinCacheTest, SavesLoadsReplacesAndRemovesScrambled) {
  // Constructing the cache is enough to create the cache file, its lock and the key, each readable
  // only by the owner, and to create the key's folder with mode 0700.
  PinCache cache(folder.path());
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(lockFile()), 0600u);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(modeOf(config.path() + "/velkor-plugin"), 0700u);
  EXPECT_EQ(readFile(file()), "") << "a new key empties the cache";

  EXPECT_FALSE(cache.load("0000000001"));
  EXPECT_FALSE(cache.remove("0000000001"));
  EXPECT_EQ(readFile(file()), "") << "remove of an absent key writes nothing";

  const std::string longPin(100, '7');
  cache.save("0000000001", "12345678");
  cache.save("0000000002", longPin);
  cache.save("0000000001", "87654321");
  EXPECT_EQ(cache.load("0000000001"), std::string("87654321"));
  EXPECT_EQ(cache.load("0000000002"), longPin);
  const std::string text = readFile(file());
  // Neither PIN appears in plain text; "7777" would be found inside the 100-character PIN of
  // sevens if it were stored as is.
  EXPECT_EQ(text.find("87654321"), std::string::npos);
  EXPECT_EQ(text.find("7777"), std::string::npos);
  EXPECT_NE(text.find("<kVersion>1</kVersion>"), std::string::npos) << text;
  // Three saves over two serials leave a count of 2, because saving an existing serial replaces
  // its entry.
  EXPECT_NE(text.find("<count>2</count>"), std::string::npos) << text;
  EXPECT_EQ(modeOf(file()), 0600u) << "a rewrite keeps the file private";

  EXPECT_TRUE(cache.remove("0000000001"));
  EXPECT_TRUE(cache.remove("0000000002"));
  EXPECT_FALSE(cache.load("0000000002"));
  EXPECT_NE(readFile(file()).find("<count>0</count>"), std::string::npos);
  EXPECT_EQ(names(), kCacheAndLock) << "no temporary file stays";

  // The same key, read by a second cache, unscrambles what the first wrote.
  cache.save("0000000003", "1111");
  PinCache second(folder.path());
  EXPECT_EQ(second.load("0000000003"), std::string("1111"));
}

// Scrambled values are arbitrary bytes (NUL, "<", "&", control characters); the XML
// archive must carry every one of them back.
TEST_F(PinCacheTest, EveryScrambledByteSurvivesTheArchive) {
  // Serial i stores a PIN made of i copies of the digit i mod 10; serial 12, for example, gets
  // "222222222222". PINs of every length from 1 to 64 thus pass through the archive and are read
  // back by a fresh reader.
  PinCache cache(folder.path());
  for (int i = 1; i <= 64; ++i)
    cache.save("serial" + std::to_string(i), std::string(i, static_cast<char>('0' + i % 10)));
  PinCache reader(folder.path());
  for (int i = 1; i <= 64; ++i)
    EXPECT_EQ(reader.load("serial" + std::to_string(i)), std::string(i, static_cast<char>('0' + i % 10)))
        << i;
}

TEST_F(PinCacheTest, EmptySerialIsNeverStored) {
  PinCache cache(folder.path());
  // An empty serial is refused on save with error code 90. Load and remove treat it as absent and
  // write nothing.
  try {
    cache.save("", "1234");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), 90);
  }
  EXPECT_FALSE(cache.load(""));
  EXPECT_FALSE(cache.remove(""));
  EXPECT_EQ(readFile(file()), "");

  // EmptyPinCache stores nothing: save throws, and load and remove report no entry.
  EmptyPinCache empty;
  EXPECT_THROW(empty.save("0000000001", "1234"), CannotSavePinInCacheException);
  EXPECT_FALSE(empty.load("0000000001"));
  EXPECT_FALSE(empty.remove("0000000001"));
}

TEST_F(PinCacheTest, ReadsEitherVersionNameAndRefusesOtherVersionsAndBrokenFiles) {
  PinCache cache(folder.path());
  // The lambda writes a Boost XML archive with an empty pins map, whose version element has the
  // given tag name and value.
  auto archive = [](const std::string& name, int version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<!DOCTYPE boost_serialization>\n"
           "<boost_serialization signature=\"serialization::archive\" version=\"19\">\n<" +
           name + ">" + std::to_string(version) + "</" + name +
           ">\n<pins class_id=\"0\" tracking_level=\"0\" version=\"0\">\n\t<count>0</count>\n"
           "\t<item_version>0</item_version>\n</pins>\n</boost_serialization>\n";
  };
  // Version 1 is read under either tag name and gives an empty cache rather than an error.
  for (const char* name : {"kVersion", "version"}) {
    std::ofstream(file(), std::ios::trunc) << archive(name, 1);
    EXPECT_FALSE(cache.load("0000000001")) << name;
  }
  // Version 2 is refused with error code 11 instead of being read.
  std::ofstream(file(), std::ios::trunc) << archive("kVersion", 2);
  try {
    cache.load("0000000001");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), 11);
  }
  // Values that read, then no closing tag or something else in its place.
  const std::string whole = archive("kVersion", 1);
  // values is the archive cut just before its closing root tag. The damaged variants end there,
  // end after an extra closing tag, or end with the closing tag missing its ">".
  const std::string values = whole.substr(0, whole.rfind("</boost_serialization>"));
  for (const std::string& damaged : {values, values + "</pins>\n", values + "</boost_serialization"}) {
    std::ofstream(file(), std::ios::trunc) << damaged;
    EXPECT_THROW(cache.load("0000000001"), Exception);
  }
  std::ofstream(file(), std::ios::trunc) << "not an archive";
  // A file that is not an archive makes both load and save throw, and the save leaves the file as
  // it was rather than replacing it.
  EXPECT_THROW(cache.load("0000000001"), std::exception);
  EXPECT_THROW(cache.save("0000000001", "1234"), std::exception);
  EXPECT_EQ(readFile(file()), "not an archive") << "a failed save leaves the file";

  // A missing cache file is an error for load and remove, unlike an empty one, which reads as
  // having no entries.
  std::filesystem::remove(file());
  EXPECT_THROW(cache.load("0000000001"), std::exception);
  EXPECT_THROW(cache.remove("0000000001"), std::exception);
}

TEST_F(PinCacheTest, KeyMustBePrivateAndItsCreatorEmptiesTheCache) {
  {
    PinCache cache(folder.path());
    cache.save("0000000001", "12345678");
  }
  // Another key: the entries scrambled under the old one are dropped.
  TempDir otherConfig;
  ::setenv("XDG_CONFIG_HOME", otherConfig.path().c_str(), 1);
  {
    // Under a new config folder a new key is made, and the cache opened with it no longer returns
    // the PIN saved under the old key.
    PinCache cache(folder.path());
    EXPECT_FALSE(cache.load("0000000001"));
    cache.save("0000000001", "12345678");
  }
  const std::string key = otherConfig.path() + "/velkor-plugin/pcache.key";
  ::chmod(key.c_str(), 0644);
  // A key file readable by group or others makes the constructor throw.
  EXPECT_THROW(PinCache(folder.path()), std::exception);
  ::chmod(key.c_str(), 0600);
  std::ofstream(key, std::ios::app) << "x";
  // A key file one byte longer than the key is also refused.
  EXPECT_THROW(PinCache(folder.path()), std::exception);
  // The test relies on the key being 32 bytes: cutting the file back to that size restores it, and
  // the PIN saved under it loads again.
  std::filesystem::resize_file(key, 32);
  EXPECT_EQ(PinCache(folder.path()).load("0000000001"), std::string("12345678"))
      << "a key that is in place is never replaced";
}

TEST_F(PinCacheTest, TwoProcessesSavingAtOnceBothLand) {
  PinCache cache(folder.path());
  // Two children each save 15 serials, "0-0" to "0-14" and "1-0" to "1-14". All 30 must be found
  // afterwards, so a locked save has to merge with what the other process wrote rather than
  // overwrite it.
  constexpr int kPerChild = 15;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // A child reports failure through its exit status and ends with _exit, so the forked copy
      // does not run the test framework's exit handlers.
      int status = 0;
      try {
        PinCache child(folder.path());
        for (int i = 0; i < kPerChild; ++i)
          child.save(std::to_string(c) + "-" + std::to_string(i), "pin" + std::to_string(i));
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kPerChild; ++i)
      EXPECT_EQ(cache.load(std::to_string(c) + "-" + std::to_string(i)), "pin" + std::to_string(i));
}

TEST_F(PinCacheTest, WriterKilledMidWayNeverLeavesAnUnreadableFile) {
  PinCache cache(folder.path());
  cache.save("kept", "12345678");
  // Each round lets the child save in an endless loop and kills it after 2 ms plus 1.5 ms per
  // round, from 2 ms up to 30.5 ms at round 19, so the kill lands at different points of a write.
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PinCache child(folder.path());
      for (int i = 0;; ++i) child.save("serial" + std::to_string(i % 40), std::string(1 + i % 60, 'p'));
    }
    ::usleep(2000 + 1500 * round);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child may have died holding the lock.
    const auto start = std::chrono::steady_clock::now();
    // The load must succeed and finish within 2 seconds even when the killed child held the lock
    // or left a temporary file behind.
    ASSERT_NO_THROW(EXPECT_EQ(cache.load("kept"), std::string("12345678"))) << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "round " << round;
  }
  // This save clears the temporaries left by the killed children, after which only the cache and
  // lock files remain.
  cache.save("kept", "12345678");
  EXPECT_EQ(names(), kCacheAndLock) << "the next writer removes what killed ones left";
}

// Only what looks like a writer's temporary of this cache goes, and only at a write.
TEST_F(PinCacheTest, WritersRemoveLeftoverTemporariesOfTheirFolder) {
  PinCache cache(folder.path());
  // A leftover is "pcache." followed by exactly six letters or digits. Names with five or seven
  // characters, other characters, another prefix or an extra suffix stay, and so do a directory
  // and a symbolic link even when their names match.
  const std::vector<std::string> leftovers = {"pcache.a1B2c3", "pcache.XXXXXX", "pcache.000000"};
  std::vector<std::string> kept = {"pcache.lock",   "pcache.12345",      "pcache.1234567", "pcache.ab-cd_",
                                   "xcache.a1B2c3", "pcache.a1B2c3.old", "pcache.dirABC",  "pcache.linkAB"};
  for (const std::string& name : leftovers) std::ofstream(folder.file(name)) << "partial";
  for (const std::string& name : kept)
    if (name != "pcache.lock" && name != "pcache.dirABC" && name != "pcache.linkAB")
      std::ofstream(folder.file(name)) << "other";
  std::filesystem::create_directory(folder.file("pcache.dirABC"));
  TempDir elsewhere;
  std::ofstream(elsewhere.file("target")) << "not ours to remove";
  std::filesystem::create_symlink(elsewhere.file("target"), folder.file("pcache.linkAB"));
  kept.push_back("pcache");

  // Load, and remove of an absent entry, count as reads here and leave every file in place.
  EXPECT_FALSE(cache.load("0000000001"));
  EXPECT_FALSE(cache.remove("0000000001"));
  EXPECT_EQ(names().size(), kept.size() + leftovers.size()) << "readers leave them";
  // The save removes the three leftovers, and the target of the symlink, in another folder, must
  // survive.
  cache.save("0000000001", "1234");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names(), kept);
  EXPECT_TRUE(std::filesystem::exists(elsewhere.file("target")));

  // remove of a present entry rewrites the file, so it also clears a new leftover.
  std::ofstream(folder.file("pcache.q9Z8y7")) << "partial";
  EXPECT_TRUE(cache.remove("0000000001"));
  EXPECT_EQ(names(), kept);
}

// The lock is one the kernel releases: a holder killed with it held delays nobody.
TEST_F(PinCacheTest, LockOfAHolderKilledWhileHoldingItIsFreeAtOnce) {
  {
    PinCache cache(folder.path());
    cache.save("0000000001", "12345678");
  }
  // The pipe tells the parent that the child holds the lock, so the kill always lands while the
  // lock is held.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    NamedMutex held(lockFile());
    held.lock();
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    // The child never unlocks or exits by itself; only SIGKILL ends it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const auto start = std::chrono::steady_clock::now();
  PinCache cache(folder.path());
  EXPECT_EQ(cache.load("0000000001"), std::string("12345678"));
  cache.save("0000000002", "87654321");
  // Opening, loading and saving must all finish within a second, so the lock left by the killed
  // holder is not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The deadline is kept on a steady clock; the local zone must not shift it. Threads that
// share one lock object wait for each other like processes do.
TEST_F(PinCacheTest, HeldLockTimesOutAfterTenSecondsInAnyTimeZone) {
  // TZ is saved, set to a zone away from UTC and restored at the end.
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "America/Los_Angeles", 1);
  ::tzset();
  NamedMutex holder(lockFile());
  holder.lock();
  NamedMutex waiter(lockFile());
  const auto start = std::chrono::steady_clock::now();
  // A second NamedMutex on the same file cannot take the lock while the first holds it, and gives
  // up with InternalErrorException after about ten seconds; the bounds allow 9.5 to 12 seconds.
  EXPECT_THROW(waiter.lock(), InternalErrorException);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 9.5);
  EXPECT_LE(seconds, 12.0);

  std::atomic<bool> released{false};
  // The thread locks the same holder object already held by the main thread, so it waits for the
  // unlock after 200 ms and must then see released set.
  std::thread thread([&] {
    holder.lock();
    EXPECT_TRUE(released);
    holder.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  released = true;
  holder.unlock();
  thread.join();
  // Once the thread has unlocked, the waiter gets the lock at once.
  EXPECT_NO_THROW(waiter.lock());
  waiter.unlock();
  ::setenv("TZ", saved.c_str(), 1);
  ::tzset();
}

}  // namespace
