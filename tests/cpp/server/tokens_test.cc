// Tokens: what a tokens file may hold, what a caller's header gets, and
// that a digest is compared with every entry.
#include "server/access/tokens.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace hv::server {
namespace {

using base::Code;

// Writes each byte as two lowercase hex digits, high half first. For example, 0xa5 gives
// kDigits[10] then kDigits[5], "a5", so an n-byte digest becomes 2n characters.
std::string Hex(const Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

// Builds one well-formed tokens-file entry: "sha256:", the token's hex digest, a single space, the
// privilege text and a newline. The file holds only the digest, never the token.
std::string Line(const std::string& token, const std::string& privilege) {
  return "sha256:" + Hex(Sha256(token)) + " " + privilege + "\n";
}

// Pins Sha256 to fixed expected digests, including that of empty input, since Line and every test
// below rely on it.
TEST(TokensTest, Sha256OfKnownText) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TokensTest, ParsesEveryFormOfLine) {
  std::string upper = Hex(Sha256("upper"));
  // An uppercased digest shows that Parse accepts hex digits in either case.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Mixes a comment line, an empty line, a whitespace-only line, named and numeric privileges,
  // leading blanks, a tab separator with a CRLF ending, and a final line with no newline. Only six
  // lines are entries, hence size 6.
  std::string text = "# a comment\n\n   \t\n" + Line("reader", "READER_CLASS") +
                     Line("number", "16384") + "  \tsha256:" + Hex(Sha256("indented")) +
                     "\tROOT_CLASS\r\n" + "sha256:" + upper + " 0\n" + Line("max", "MAX") +
                     "sha256:" + Hex(Sha256("last")) + " 256";  // no newline
  auto tokens = Tokens::Parse(text);
  ASSERT_TRUE(tokens.ok()) << tokens.status().message();
  EXPECT_EQ(tokens->size(), 6u);
  struct Case {
    const char* token;
    int32_t privilege;
  } cases[] = {{"reader", 256}, {"number", 16384}, {"indented", 49152}, {"upper", 0},
               {"max", 65536},  {"last", 256},     {"unknown", -1},     {"", -1}};
  // "indented" was listed as ROOT_CLASS, which ParsePrivilege maps to 49152. A token with no
  // entry, including the empty one, gets -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(tokens->PrivilegeOf(c.token), c.privilege);
  }
}

TEST(TokensTest, MalformedLineNamesItsNumberNeverItsContent) {
  const std::string secret = "s3cret-token-text";
  const std::string good = Line("good", "READER_CLASS");
  const std::string hex = Hex(Sha256("x"));
  struct Case {
    std::string line;
  } cases[] = {
      {"sha256:" + hex},                                      // no privilege
      {"sha256:" + hex + " " + secret},                       // unknown privilege
      {"sha256:" + hex + " 65537"},                           // beyond MAX
      {"sha256:" + hex + " -1"},                              // negative
      {"sha256:" + hex + " 1e3"},                             // not a number
      {"sha256:" + hex + " READER_CLASS " + secret},          // a field too many
      {secret + " READER_CLASS"},                             // the token, not its digest
      {"sha256:" + hex.substr(2) + " READER_CLASS"},          // short digest
      {"sha256:" + hex + "00 READER_CLASS"},                  // long digest
      {"sha256:" + std::string(63, 'a') + "g READER_CLASS"},  // not hexadecimal
      {"md5:" + hex + " READER_CLASS"},                       // another digest
      {"sha256:" + hex + secret + " READER_CLASS"},           // the token glued on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto tokens = Tokens::Parse("# tokens\n" + good + c.line + "\n" + good);
    ASSERT_FALSE(tokens.ok());
    EXPECT_EQ(tokens.status().code(), Code::kInvalidArgument);
    const std::string& message = tokens.status().message();
    EXPECT_NE(message.find("line 3"), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(message.find(hex.substr(0, 16)), std::string::npos) << message;
  }
}

// A missing file reports kNotFound, keeping it apart from the kInvalidArgument of a file with bad
// content.
TEST(TokensTest, LoadOfAMissingFile) {
  auto tokens = Tokens::Load("/nonexistent/tokens.txt");
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.status().code(), Code::kNotFound);
}

// The scheme "Bearer" matches in any case and must be followed by exactly one space. After that,
// the rest of the header must equal a token byte for byte, so an extra space, trailing space,
// embedded NUL, changed case, suffix or 1 MiB token is kUnauthenticated. A known token below the
// required privilege is kPermissionDenied, and "zero" (UNKNOWN, 0) passes only when 0 is required.
TEST(TokensTest, CheckOfEveryHeader) {
  auto tokens = Tokens::Parse(Line("reader", "READER_CLASS") + Line("trainer", "TRAINER_CLASS") +
                              Line("zero", "UNKNOWN"));
  ASSERT_TRUE(tokens.ok());
  struct Case {
    std::string header;
    int32_t required;
    Code code;
  } cases[] = {
      {"", 256, Code::kUnauthenticated},
      {"Bearer", 256, Code::kUnauthenticated},
      {"Bearer ", 256, Code::kUnauthenticated},
      {"bearer reader", 256, Code::kOk},  // the scheme's name in any case
      {"BEARER reader", 256, Code::kOk},
      {"Bearer READER", 256, Code::kUnauthenticated},  // the token in its own
      {"Basic reader", 256, Code::kUnauthenticated},
      {"reader", 256, Code::kUnauthenticated},
      {"Bearer  reader", 256, Code::kUnauthenticated},  // the space is part of the token
      {"Bearer reader ", 256, Code::kUnauthenticated},
      {"Bearer readers", 256, Code::kUnauthenticated},
      {std::string("Bearer reader\0", 14), 256, Code::kUnauthenticated},
      {"Bearer reader", 256, Code::kOk},
      {"Bearer reader", 16384, Code::kPermissionDenied},
      {"Bearer trainer", 16384, Code::kOk},
      {"Bearer trainer", 256, Code::kOk},
      {"Bearer zero", 256, Code::kPermissionDenied},
      {"Bearer zero", 0, Code::kOk},
      {"Bearer " + std::string(1 << 20, 'x'), 256, Code::kUnauthenticated},
  };
  for (const Case& c : cases) {
    // The header is cut to 40 characters so the 1 MiB case does not flood the trace.
    SCOPED_TRACE(c.header.substr(0, 40) + " / " + std::to_string(c.required));
    base::Status status = tokens->Check(c.header, c.required);
    EXPECT_EQ(status.code(), c.code) << status.message();
    // Whatever the outcome, no message may contain the token text "reader".
    EXPECT_EQ(status.message().find("reader"), std::string::npos) << status.message();
  }
  // A denial names the required privilege, 16384, as TRAINER_CLASS.
  EXPECT_NE(tokens->Check("Bearer reader", 16384).message().find("TRAINER_CLASS"),
            std::string::npos);
  // A default-constructed Tokens has no entries, so even a requirement of 0 gets kUnauthenticated.
  EXPECT_EQ(Tokens().Check("Bearer reader", 0).code(), Code::kUnauthenticated);
}

// The comparison visits every entry whatever matched (no early exit: the
// time does not tell where a digest is). Visible from outside as: a token
// listed twice gets its higher privilege, wherever the entries are.
TEST(TokensTest, EveryEntryIsCompared) {
  // Fifty filler entries put the two "t" lines at the very start and end of the text.
  std::vector<std::string> filler;
  for (int i = 0; i < 50; ++i) filler.push_back(Line("other" + std::to_string(i), "ROOT_CLASS"));
  auto text = [&](const std::string& first, const std::string& second) {
    std::string out = first;
    for (const std::string& line : filler) out += line;
    return out + second;
  };
  // Both orders must give 16384, the higher of the two, which shows a later entry neither replaces
  // nor is skipped for an earlier one.
  for (const auto& [first, second] :
       {std::pair{Line("t", "READER_CLASS"), Line("t", "TRAINER_CLASS")},
        std::pair{Line("t", "TRAINER_CLASS"), Line("t", "READER_CLASS")}}) {
    auto tokens = Tokens::Parse(text(first, second));
    ASSERT_TRUE(tokens.ok());
    EXPECT_EQ(tokens->PrivilegeOf("t"), 16384);
  }
}

// Accepts the upper-case class names and plain decimal digits from 0 to 65536, leading zeros
// allowed. Refuses anything above 65536, negatives, empty text, lowercase names, trailing blanks
// and hex.
TEST(TokensTest, ParsePrivilege) {
  struct Case {
    const char* text;
    int32_t value;  // -1: refused
  } cases[] = {{"READER_CLASS", 256},
               {"TRAINER_CLASS", 16384},
               {"POWERUSER_CLASS", 32768},
               {"ROOT_CLASS", 49152},
               {"MAX", 65536},
               {"UNKNOWN", 0},
               {"0", 0},
               {"65536", 65536},
               {"000256", 256},
               {"65537", -1},
               {"999999", -1},
               {"1000000", -1},
               {"-1", -1},
               {"", -1},
               {"reader_class", -1},
               {"256 ", -1},
               {"0x100", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = ParsePrivilege(c.text);
    if (c.value < 0) {
      EXPECT_FALSE(value.ok());
    } else {
      ASSERT_TRUE(value.ok()) << value.status().message();
      EXPECT_EQ(*value, c.value);
    }
  }
}

}  // namespace
}  // namespace hv::server
