// vqbridge's command line and environment, run as a child process: the exact
// stderr text, the exit status, and nothing on stdout (the native-messaging channel)
// but the handshake of a full run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <tuple>

#include "Options.h"
#include "oracle.h"

namespace {

// The exact help text; it is turned into a regex with escaped() before matching.
const std::string kHelp =
    "Program options:\n"
    "  -h [ --help ]         Show help\n"
    "  -p [ --port ] port    Port to listen on\n"
    "  -v [ --version ]      Show product version\n"
    "\n";
// Bracketed timestamp with microseconds that begins each log record.
const std::string kStamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\])";
// Start-up records, then the end of the empty input before the extension's handshake.
const std::string kFullRun = kStamp + R"(\[info\]: version - 6\.2\.4\n)" + kStamp + R"(\[info\]: macOS \S+ .+\n)" +
                             R"((.*\n)*)" + kStamp + R"(\[error\]: Unexpected EOF during handshake\n)";
// Four bytes followed by the JSON: the only stdout allowed, and only in a full run.
const std::string kHandshake =
    std::string("\x92\0\0\0", 4) +
    R"({"apiVersion":{"major":2,"minor":0,"patch":0},"paths":{"errorPage":"","loginPage":""},)"
    R"("transportVersion":{"major":2,"minor":0,"patch":0},"type":0})";

// Backslash-escapes every regex metacharacter, with $& reinserting the matched character; for
// example "[ --help ]" becomes "\[ --help \]".
std::string escaped(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

struct Row {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int status;
  std::string stderrPattern;
};

TEST(VqbridgeCli, AnswersAndExitStatus) {
  const vqtest::TempDir tokens;
  // Help beats version, and "test" as the first positional exits 1, though not as a later one.
  // Environment variables need the exact upper-case prefix but take any case after it. Unknown
  // options and variables lead to a full run. A bad port exits 0 with a single error record,
  // naming '--port' on the command line and 'port' from the environment.
  const Row rows[] = {
      {{"-h"}, {}, 1, escaped(kHelp)},
      {{"--help", "--version"}, {}, 1, escaped(kHelp)},
      {{"-v"}, {}, 1, "6\\.2\\.4\n"},
      {{"--version", "--foo"}, {}, 1, "6\\.2\\.4\n"},
      {{"test"}, {}, 1, "The program doesn't contain tests\\.\n"},
      {{"test", "--version"}, {}, 1, "The program doesn't contain tests\\.\n"},
      {{"x", "test"}, {}, 0, kFullRun},
      // What Chromium's launcher passes: the extension's origin (on Windows also the window).
      {{"chrome-extension://ajfllojjfflkiilghaaggffnlipmpjod/"}, {}, 0, kFullRun},
      {{"chrome-extension://ajfllojjfflkiilghaaggffnlipmpjod/", "--parent-window=0"}, {}, 0, kFullRun},
      {{}, {{"VQBRIDGE_HELP", ""}}, 1, escaped(kHelp)},
      {{}, {{"VQBRIDGE_Version", "no"}}, 1, "6\\.2\\.4\n"},
      {{"-h"}, {{"VQBRIDGE_VERSION", "1"}}, 1, escaped(kHelp)},
      {{}, {{"VQBRIDGE_ARGS", "test"}}, 1, "The program doesn't contain tests\\.\n"},
      {{}, {{"VQBRIDGE_FOO", "1"}, {"vqbridge_help", "1"}}, 0, kFullRun},
      {{"--foo"}, {}, 0, kFullRun},
      {{"-p", "9090"}, {{"VQBRIDGE_PORT", "8080"}}, 0, kFullRun},
      {{"--port=0"}, {}, 0, kFullRun},
      {{"-p", "70000"},
       {},
       0,
       kStamp + R"(\[error\]: the argument \('70000'\) for option '--port' is invalid\n)"},
      {{},
       {{"VQBRIDGE_PORT", "70000"}},
       0,
       kStamp + R"(\[error\]: the argument \('70000'\) for option 'port' is invalid\n)"},
      {{"-p", "http"},
       {},
       0,
       kStamp + R"(\[error\]: the argument \('http'\) for option '--port' is invalid\n)"},
      {{"--port=-1"}, {}, 0, kStamp + R"(\[error\]: the argument \('-1'\) for option '--port' is invalid\n)"},
      {{"-p"}, {}, 0, kStamp + R"(\[error\]: the required argument for option '--port' is missing\n)"},
      {{"-p", "1", "--port", "2"},
       {},
       0,
       kStamp + R"(\[error\]: option '--port' cannot be specified more than once\n)"},
  };
  for (const Row& row : rows) {
    std::string name;
    for (const auto& a : row.args) name += a + " ";
    // The trace lists arguments and variables so a failing row can be identified.
    for (const auto& [k, v] : row.env) name += k + "=" + v + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> argv{VQBRIDGE_PATH};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto env = row.env;
    // Each child keeps its state in a fresh temporary directory.
    env["VQPKCS11_STATE_DIR"] = tokens.path();
    const auto result = vqtest::runProcess(argv, {}, env);
    EXPECT_EQ(row.status, result.status);
    // Stdout must be exactly the handshake for full runs and empty for every other row.
    EXPECT_EQ(row.stderrPattern == kFullRun ? kHandshake : "", std::string(result.out.begin(), result.out.end()));
    // regex_match needs the whole of stderr to match, so any extra record fails the row.
    EXPECT_TRUE(std::regex_match(result.err, std::regex(row.stderrPattern))) << result.err;
  }
}

// Runs vqbridge with the read end of its stderr pipe already closed; returns the
// wait status.
int runWithClosedStderr(const std::vector<std::string>& args, const std::string& tokens) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // what the browser's launcher gives; exec keeps an ignored signal
    setenv("VQPKCS11_STATE_DIR", tokens.c_str(), 1);
    // Stderr becomes the pipe's write end; the parent closes the read end right away, so any write
    // to stderr finds no reader.
    dup2(fds[1], 2);
    // /dev/null as stdin gives a full run immediate end of input.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(VQBRIDGE_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VQBRIDGE_PATH, argv.data());
    // Reached only if exec fails; _exit skips the test process's exit handlers.
    _exit(127);
  }
  close(fds[0]);
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// With SIGPIPE at its default, a write to the closed stderr would kill the child; each run must
// instead exit normally with its usual status.
TEST(VqbridgeCli, ClosedOutputEndsTheRunInsteadOfKillingIt) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-v"}, 1}, {{"-h"}, 1}, {{}, 0}};
  const vqtest::TempDir tokens;
  for (const auto& c : cases) {
    const int status = runWithClosedStderr(c.args, tokens.path());
    ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "?");
    EXPECT_EQ(c.status, WEXITSTATUS(status));
  }
}

// ---- option parsing in-process

class ScopedEnv {
 public:
  // Keeps only the pointer to the name, so it must outlive the object; every use passes a literal.
  ScopedEnv(const char* name, const char* value) : m_name(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(m_name); }

 private:
  const char* m_name;
};

TEST(VqbridgeOptions, EnvironmentPortAndCommandLinePrecedence) {
  const char* bare[] = {"vqbridge"};
  EXPECT_EQ(0u, parseOptions(1, bare).count("port"));
  {
    ScopedEnv port("VQBRIDGE_PORT", "8080");
    // The port comes from the environment when the command line has none.
    EXPECT_EQ(8080, parseOptions(1, bare)["port"].as<std::uint16_t>());
    const char* withPort[] = {"vqbridge", "-p", "9090"};
    // The command line wins over the environment.
    EXPECT_EQ(9090, parseOptions(3, withPort)["port"].as<std::uint16_t>());
  }
  {
    ScopedEnv port("VQBRIDGE_Port", "0");
    EXPECT_EQ(0, parseOptions(1, bare)["port"].as<std::uint16_t>());
  }
  {
    // The variable's value becomes one positional argument without splitting on spaces;
    // positionals on the command line take precedence over it.
    ScopedEnv args("VQBRIDGE_ARGS", "a b");
    const char* positional[] = {"vqbridge", "x", "y"};
    EXPECT_EQ((std::vector<std::string>{"a b"}), parseOptions(1, bare)["args"].as<std::vector<std::string>>());
    EXPECT_EQ((std::vector<std::string>{"x", "y"}),
              parseOptions(3, positional)["args"].as<std::vector<std::string>>());
  }
}

// Only decimal digits up to 65535 make a port; anything else is the option error that
// a value above 65535 gives, on the command line and in the environment alike.
TEST(VqbridgeOptions, PortIsDecimalDigitsUpTo65535) {
  // Leading zeros are accepted, for example 080 gives 80. Signs, spaces, hex, exponents, decimals,
  // non-ASCII bytes and values past 65535, even ones beyond 64 bits, are refused.
  const struct {
    const char* value;
    int port;  // -1: refused
  } cases[] = {
      {"0", 0},      {"65535", 65535}, {"080", 80},      {"65536", -1},
      {"70000", -1}, {"-1", -1},       {"-65535", -1},   {"-0", -1},
      {"+80", -1},   {" 80", -1},      {"80 ", -1},      {"0x50", -1},
      {"8e1", -1},   {"80.0", -1},     {"\xd9\xa8", -1}, {"18446744073709551617", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("port '") + c.value + "'");
    const std::string arg = std::string("--port=") + c.value;
    const char* commandLine[] = {"vqbridge", arg.c_str()};
    const char* bare[] = {"vqbridge"};
    // The same value is tried on the command line and through the environment; only the option
    // name in the error differs.
    ScopedEnv env("VQBRIDGE_PORT", c.value);
    for (const auto& [argc, argv, name] :
         {std::tuple{2, commandLine, "--port"}, std::tuple{1, bare, "port"}}) {
      if (c.port >= 0) {
        EXPECT_EQ(c.port, parseOptions(argc, argv)["port"].as<std::uint16_t>());
        continue;
      }
      // A refused value must throw program_options' error with this exact text, not be accepted.
      try {
        parseOptions(argc, argv);
        ADD_FAILURE() << "accepted with " << name;
      } catch (const boost::program_options::error& e) {
        EXPECT_EQ(std::string("the argument ('") + c.value + "') for option '" + name + "' is invalid",
                  e.what());
      }
    }
  }
}

TEST(VqbridgeOptions, EnvironmentNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"VQBRIDGE_PORT", "port"}, {"VQBRIDGE_Port", "port"}, {"VQBRIDGE_HELP", "help"},
      {"VQBRIDGE_VERSION", "version"}, {"VQBRIDGE_ARGS", "args"}, {"VQBRIDGE_FOO", ""},
      {"VQBRIDGE_", ""}, {"VQBRIDGE_P", ""}, {"vqbridge_port", ""}, {"Vqbridge_PORT", ""},
      {"PORT", ""}, {"XVQBRIDGE_PORT", ""},
  };
  // The name maps only with the exact upper-case prefix and a full known option name after it, in
  // any case; anything else gives an empty string.
  for (const auto& [variable, option] : cases) EXPECT_EQ(option, environmentOptionName(variable)) << variable;
}

}  // namespace
