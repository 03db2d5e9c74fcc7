// The PIN cache: its file and key, scrambling, the cross-process lock, and concurrent and
// interrupted writers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/optional/optional_io.hpp>

#include "Exception.h"
#include "PinCache.h"
#include "pki_env.h"

namespace {

using vqtest::SemaphoreName;
using vqtest::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PinCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1); }
  std::string file() const { return folder.file("pcache"); }
  std::string keyFile() const { return config.path() + "/velkor-plugin/pcache.key"; }

  TempDir folder;
  TempDir config;
  SemaphoreName semaphore;
};

TEST_F(PinCacheTest, SavesLoadsReplacesAndRemovesScrambled) {
  PinCache cache(folder.path(), semaphore.name());
  EXPECT_EQ(modeOf(file()), 0600u);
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
  EXPECT_EQ(text.find("87654321"), std::string::npos);
  EXPECT_EQ(text.find("7777"), std::string::npos);
  EXPECT_NE(text.find("<kVersion>1</kVersion>"), std::string::npos) << text;
  EXPECT_NE(text.find("<count>2</count>"), std::string::npos) << text;
  EXPECT_EQ(modeOf(file()), 0600u) << "a rewrite keeps the file private";

  EXPECT_TRUE(cache.remove("0000000001"));
  EXPECT_TRUE(cache.remove("0000000002"));
  EXPECT_FALSE(cache.load("0000000002"));
  EXPECT_NE(readFile(file()).find("<count>0</count>"), std::string::npos);
  EXPECT_EQ(std::filesystem::directory_iterator(folder.path()) != std::filesystem::directory_iterator(),
            true);
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    EXPECT_EQ(entry.path().filename(), "pcache") << "no temporary file stays";

  // The same key, read by a second cache, unscrambles what the first wrote.
  cache.save("0000000003", "1111");
  PinCache second(folder.path(), semaphore.name());
  EXPECT_EQ(second.load("0000000003"), std::string("1111"));
}

// Scrambled values are arbitrary bytes (NUL, "<", "&", control characters); the XML
// archive must carry every one of them back.
TEST_F(PinCacheTest, EveryScrambledByteSurvivesTheArchive) {
  PinCache cache(folder.path(), semaphore.name());
  for (int i = 1; i <= 64; ++i)
    cache.save("serial" + std::to_string(i), std::string(i, static_cast<char>('0' + i % 10)));
  PinCache reader(folder.path(), semaphore.name());
  for (int i = 1; i <= 64; ++i)
    EXPECT_EQ(reader.load("serial" + std::to_string(i)), std::string(i, static_cast<char>('0' + i % 10)))
        << i;
}

TEST_F(PinCacheTest, EmptySerialIsNeverStored) {
  PinCache cache(folder.path(), semaphore.name());
  try {
    cache.save("", "1234");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), 90);
  }
  EXPECT_FALSE(cache.load(""));
  EXPECT_FALSE(cache.remove(""));
  EXPECT_EQ(readFile(file()), "");

  EmptyPinCache empty;
  EXPECT_THROW(empty.save("0000000001", "1234"), CannotSavePinInCacheException);
  EXPECT_FALSE(empty.load("0000000001"));
  EXPECT_FALSE(empty.remove("0000000001"));
}

TEST_F(PinCacheTest, ReadsEitherVersionNameAndRefusesOtherVersionsAndBrokenFiles) {
  PinCache cache(folder.path(), semaphore.name());
  auto archive = [](const std::string& name, int version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<!DOCTYPE boost_serialization>\n"
           "<boost_serialization signature=\"serialization::archive\" version=\"19\">\n<" +
           name + ">" + std::to_string(version) + "</" + name +
           ">\n<pins class_id=\"0\" tracking_level=\"0\" version=\"0\">\n\t<count>0</count>\n"
           "\t<item_version>0</item_version>\n</pins>\n</boost_serialization>\n";
  };
  for (const char* name : {"kVersion", "version"}) {
    std::ofstream(file(), std::ios::trunc) << archive(name, 1);
    EXPECT_FALSE(cache.load("0000000001")) << name;
  }
  std::ofstream(file(), std::ios::trunc) << archive("kVersion", 2);
  try {
    cache.load("0000000001");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.errorCode(), 11);
  }
  std::ofstream(file(), std::ios::trunc) << "not an archive";
  EXPECT_THROW(cache.load("0000000001"), std::exception);
  EXPECT_THROW(cache.save("0000000001", "1234"), std::exception);
  EXPECT_EQ(readFile(file()), "not an archive") << "a failed save leaves the file";

  std::filesystem::remove(file());
  EXPECT_THROW(cache.load("0000000001"), std::exception);
  EXPECT_THROW(cache.remove("0000000001"), std::exception);
}

TEST_F(PinCacheTest, KeyMustBePrivateAndItsCreatorEmptiesTheCache) {
  {
    PinCache cache(folder.path(), semaphore.name());
    cache.save("0000000001", "12345678");
  }
  // Another key: the entries scrambled under the old one are dropped.
  TempDir otherConfig;
  ::setenv("XDG_CONFIG_HOME", otherConfig.path().c_str(), 1);
  {
    PinCache cache(folder.path(), semaphore.name());
    EXPECT_FALSE(cache.load("0000000001"));
    cache.save("0000000001", "12345678");
  }
  const std::string key = otherConfig.path() + "/velkor-plugin/pcache.key";
  ::chmod(key.c_str(), 0644);
  EXPECT_THROW(PinCache(folder.path(), semaphore.name()), std::exception);
  ::chmod(key.c_str(), 0600);
  std::ofstream(key, std::ios::app) << "x";
  EXPECT_THROW(PinCache(folder.path(), semaphore.name()), std::exception);
  std::filesystem::resize_file(key, 32);
  EXPECT_EQ(PinCache(folder.path(), semaphore.name()).load("0000000001"), std::string("12345678"))
      << "a key that is in place is never replaced";
}

TEST_F(PinCacheTest, TwoProcessesSavingAtOnceBothLand) {
  PinCache cache(folder.path(), semaphore.name());
  constexpr int kPerChild = 15;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      int status = 0;
      try {
        PinCache child(folder.path(), semaphore.name());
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
  PinCache cache(folder.path(), semaphore.name());
  cache.save("kept", "12345678");
  for (int round = 0; round < 20; ++round) {
    // The killed child may die holding its semaphore: it gets one of its own.
    SemaphoreName childSemaphore;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PinCache child(folder.path(), childSemaphore.name());
      for (int i = 0;; ++i) child.save("serial" + std::to_string(i % 40), std::string(1 + i % 60, 'p'));
    }
    ::usleep(2000 + 1500 * round);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_NO_THROW(EXPECT_EQ(cache.load("kept"), std::string("12345678"))) << "round " << round;
  }
}

// The lock's deadline is an absolute UTC time; the local zone must not shift it.
TEST_F(PinCacheTest, LockWaitEndsAfterTenSecondsInAnyTimeZone) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "America/Los_Angeles", 1);
  ::tzset();
  NamedMutex holder(semaphore.name());
  holder.lock();
  NamedMutex waiter(semaphore.name());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(waiter.lock(), InternalErrorException);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 9.5);
  EXPECT_LE(seconds, 12.0);
  holder.unlock();
  EXPECT_NO_THROW(waiter.lock());
  waiter.unlock();
  ::setenv("TZ", saved.c_str(), 1);
  ::tzset();
}

}  // namespace
