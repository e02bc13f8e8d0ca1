// The server's configuration: addresses, the loopback rule, the JSON config
// file and the command line.
#include "server/app/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace hv::server {
namespace {

using base::Code;

// Tests the server's configuration helpers with tables of cases: splitting host:port, telling
// loopback hosts from others, reading the JSON config into a ServerConfig, and building a
// ServerConfig from a command line plus a config file. Each row pairs an input with either the
// expected result or a fragment that the InvalidArgument message must contain. SCOPED_TRACE labels
// every failure with its input. The ServerConfigTest fixture writes a minimal valid config to a
// fresh temporary file before each test and removes it afterwards, so the command-line cases only
// vary the listening flags.
TEST(ConfigTest, SplitAddress) {
  struct Case {
    const char* address;
    const char* host;  // null: refused
    int port;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"localhost:50051", "localhost", 50051},
      {"[::1]:65535", "::1", 65535},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"host:00080", "host", 80},
      {"::1:8080", "::1", 8080},  // the last colon splits
      {"127.0.0.1", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {":80", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:123456", nullptr, 0},
      {"127.0.0.1:8o", nullptr, 0},
      {"127.0.0.1: 80", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string host;
    // Port starts at a value that no accepted case expects, so a success that never wrote the port
    // still fails the port check.
    int port = -7;
    base::Status status = SplitAddress(c.address, host, port);
    if (c.host == nullptr) {
      // Refused addresses only need the InvalidArgument code; host and port are not inspected
      // after a failure.
      EXPECT_EQ(status.code(), Code::kInvalidArgument);
    } else {
      // ASSERT ends the whole test at the first wrongly refused address, since its host and port
      // would mean nothing.
      ASSERT_TRUE(status.ok()) << status.message();
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

// Loopback is decided on exact text: dotted quads in 127/8, the literal localhost, and ::1 in
// short or full form. Wildcards, mapped IPv4, other letter case, a trailing dot, the short form
// 127.1 and the bracketed form all count as not loopback.
TEST(ConfigTest, IsLoopback) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"localhost", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::ffff:127.0.0.1", false},  // a mapped address is not taken on trust
      {"LOCALHOST", false},
      {"localhost.", false},
      {"127.1", false},
      {"", false},
      {"[::1]", false},
      {"example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopback(c.host), c.loopback);
  }
}

// Model is accepted as an enum name or a number. An absent, UNKNOWN or out-of-range numeric model
// reports the missing model, while an unknown name fails with only the config: prefix. A seed of
// 2^64 (18446744073709551616) is refused as one past the uint64 range.
TEST(ConfigTest, ParseConfigJson) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
  } cases[] = {
      {R"({"memory": {"model": "MODEL_1M_10BIT"}})", nullptr},
      {R"({"memory": {"model": 2, "name": "m", "seed1": "5", "substrateOpt": {"gcIntervalSecs": 3}}})",
       nullptr},
      {R"({"memory": {"model": "MODEL_64K_8BIT"}, "logger": {"level": "DEBUG", "logFile": "/tmp/x.log"}})",
       nullptr},
      {R"({"memory": {"model": "MODEL_64K_8BIT", "substrate_opt": {}}})",
       nullptr},  // the proto name too
      {R"({})", "memory.model is required"},
      {R"({"memory": {}})", "memory.model is required"},
      {R"({"memory": {"model": "MODEL_UNKNOWN"}})", "memory.model is required"},
      {R"({"memory": {"model": 99}})", "memory.model is required"},
      {R"({"memory": {"model": "MODEL_2"}})", "config:"},
      {R"({"memory": {"model": "MODEL_1M_10BIT"}, "extra": 1})", "extra"},
      {R"({"memory": {"model": "MODEL_1M_10BIT", "modle": 1}})", "modle"},
      {R"({"memory": {"model": "MODEL_1M_10BIT", "substrateOpt": {"gcIntervalSecs": -1}}})",
       "negative"},
      {R"({"memory": {"model": "MODEL_1M_10BIT"}, "logger": {"level": "LOUD"}})", "config:"},
      {R"({"memory": {"model": "MODEL_1M_10BIT"}, "logger": {"level": 7}})", "logger level"},
      {R"({"memory": {"model": "MODEL_1M_10BIT", "seed1": -1}})", "config:"},
      {R"({"memory": {"model": "MODEL_1M_10BIT", "seed1": 18446744073709551616}})", "config:"},
      {R"([{"memory": {"model": "MODEL_1M_10BIT"}}])", "config:"},
      {R"("memory")", "config:"},
      {R"({"memory": {"model": "MODEL_1M_10BIT"})", "config:"},
      {"", "config:"},
      {"\xff\xfe", "config:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh ServerConfig for each case keeps values from an earlier case out of the result.
    ServerConfig config;
    base::Status status = ParseConfigJson(c.text, config);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.message();
    } else {
      EXPECT_EQ(status.code(), Code::kInvalidArgument);
      // Only a fragment of the message is pinned, so the wording around the field name may change.
      EXPECT_NE(status.message().find(c.error), std::string::npos) << status.message();
    }
  }
}

// A 64-bit seed is kept to its last bit whether written as a number or a
// string (a JSON number through a double would lose the low bits).
TEST(ConfigTest, SeedsKeepEveryBit) {
  // 9007199254740993 is 2^53+1, the first integer a double cannot hold, and 18446744073709551615
  // is the largest uint64. Both must come back exactly.
  for (const char* seed : {"18364758544493064721", "\"18364758544493064721\"", "9007199254740993",
                           "18446744073709551615"}) {
    SCOPED_TRACE(seed);
    ServerConfig config;
    std::string text =
        std::string(R"({"memory": {"model": "MODEL_1M_10BIT", "seed1": )") + seed + "}}";
    ASSERT_TRUE(ParseConfigJson(text, config).ok());
    // Drops the surrounding quotes of the string form so stoull sees digits only: a quoted seed of
    // 22 chars gives the 20 chars from offset 1.
    std::string digits = seed[0] == '"' ? std::string(seed + 1, std::strlen(seed) - 2) : seed;
    EXPECT_EQ(config.memory.seed1(), std::stoull(digits));
  }
  // Checks that parsed values reach the ServerConfig fields: enum names become enum values, and
  // the camelCase maxBackups lands in max_backups.
  ServerConfig config;
  ASSERT_TRUE(ParseConfigJson(R"({"memory": {"model": "MODEL_4G_16BIT", "name": "n"},
                                  "logger": {"level": "WARN", "maxBackups": 3}})",
                              config)
                  .ok());
  EXPECT_EQ(config.memory.model(), orvane::api::MODEL_4G_16BIT);
  EXPECT_EQ(config.memory.name(), "n");
  EXPECT_EQ(config.logger.level(), orvane::api::LoggerConfig::WARN);
  EXPECT_EQ(config.logger.max_backups(), 3u);
}

// The fixture gives each test a real config file, so ParseServerConfig can read --config without
// any path that is shared between tests.
class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hv_config_test_XXXXXX";
    // mkstemp rewrites the XXXXXX in pattern in place and creates the file. The descriptor is
    // closed because the content is written through a stream afterwards.
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    config_file_ = pattern;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before any test reads it.
    std::ofstream(config_file_) << R"({"memory": {"model": "MODEL_1M_10BIT"}})";
  }
  void TearDown() override { std::remove(config_file_.c_str()); }

  // The three required flags always come first and the case's flags are appended, so each case
  // only states what it tests.
  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--data", "/tmp/d",   "--tokens",
                                     "/tmp/t", "--config", config_file_};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::string config_file_;
};

// Rules covered: at least one of --grpc or --http is needed. A non-loopback address needs
// --insecure-listen or both TLS files. --tls-cert and --tls-key must come together. Ports must be
// 0 to 65535. A flag that takes a value must have one.
TEST_F(ServerConfigTest, CommandLines) {
  struct Case {
    std::vector<std::string> more;
    const char* error;  // null: accepted
  } cases[] = {
      {{"--grpc", "127.0.0.1:0"}, nullptr},
      {{"--http", "[::1]:0"}, nullptr},
      {{"--grpc", "localhost:1", "--http", "127.0.0.2:2"}, nullptr},
      {{"--grpc", "0.0.0.0:0", "--insecure-listen"}, nullptr},
      {{"--grpc", "0.0.0.0:0", "--tls-cert", "c", "--tls-key", "k"}, nullptr},
      {{}, "nothing to listen on"},
      {{"--grpc", "0.0.0.0:0"}, "not a loopback address"},
      {{"--grpc", "127.0.0.1:0", "--http", "[::]:0"}, "not a loopback address"},
      {{"--http", "192.0.2.1:80"}, "not a loopback address"},
      {{"--grpc", "0.0.0.0:0", "--tls-cert", "c"}, "go together"},
      {{"--grpc", "127.0.0.1:0", "--tls-key", "k"}, "go together"},
      {{"--grpc", "127.0.0.1:99999"}, "0 to 65535"},
      {{"--grpc"}, "needs a value"},
      {{"--grpc", "127.0.0.1:0", "--verbose"}, "unknown argument --verbose"},
  };
  for (const Case& c : cases) {
    std::string line;
    // Joins the case's flags with trailing spaces only to label failures.
    for (const std::string& arg : c.more) line += arg + " ";
    SCOPED_TRACE(line);
    auto config = ParseServerConfig(Args(c.more));
    if (c.error == nullptr) {
      EXPECT_TRUE(config.ok()) << config.status().message();
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.status().code(), Code::kInvalidArgument);
      EXPECT_NE(config.status().message().find(c.error), std::string::npos)
          << config.status().message();
    }
  }
  // An accepted line must land in the fields: the unset --http stays empty, and the model comes
  // from the fixture's config file.
  auto config = ParseServerConfig(Args({"--grpc", "127.0.0.1:5", "--insecure-listen"}));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->data_dir, "/tmp/d");
  EXPECT_EQ(config->grpc_address, "127.0.0.1:5");
  EXPECT_TRUE(config->http_address.empty());
  EXPECT_TRUE(config->insecure_listen);
  EXPECT_EQ(config->memory.model(), orvane::api::MODEL_1M_10BIT);
}

TEST_F(ServerConfigTest, RequiredArguments) {
  // Each required flag is removed with its value in turn. The message must name that flag followed
  // by a space.
  for (const char* missing : {"--data", "--tokens", "--config"}) {
    SCOPED_TRACE(missing);
    std::vector<std::string> args = Args({"--grpc", "127.0.0.1:0"});
    for (size_t i = 0; i < args.size(); ++i) {
      // Erases the flag and the value after it; each flag appears once in Args, so a single erase
      // suffices.
      if (args[i] == missing)
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    }
    auto config = ParseServerConfig(args);
    ASSERT_FALSE(config.ok());
    EXPECT_NE(config.status().message().find(std::string(missing) + " "), std::string::npos)
        << config.status().message();
  }
  // All flags present, but the config path cannot be read, which must fail with its own message.
  auto config = ParseServerConfig(
      {"--data", "d", "--tokens", "t", "--config", "/nonexistent/c.json", "--grpc", "127.0.0.1:0"});
  ASSERT_FALSE(config.ok());
  EXPECT_NE(config.status().message().find("cannot read the config file"), std::string::npos);
}

}  // namespace
}  // namespace hv::server
