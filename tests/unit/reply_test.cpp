#include "http/reply.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quarn {

TEST(JsonNumber, EcmaScriptShortestForm) {
  struct Case {
    double V;
    const char* Want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.25e22, "1.25e+22"},
      {-2.5, "-2.5"},
      {100, "100"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(jsonNumber(c.V), c.Want);
  }
}

TEST(JsonString, EscapesTable) {
  struct Case {
    std::string In;
    std::string Want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"em \xe2\x80\x94 dash", "\"em \xe2\x80\x94 dash\""},
      {"\xf0\x9f\x8e\xac", "\"\xf0\x9f\x8e\xac\""},
      // Invalid UTF-8 (a cut multi-byte tail, a lone continuation byte, an overlong
      // form, a surrogate) becomes U+FFFD, one per bad byte.
      {"\xe2\x80", "\"\\ufffd\\ufffd\""},
      {"x\x80y", "\"x\\ufffdy\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(jsonString(c.In), c.Want);
  }
}

TEST(EncodeReply, CompactSortedWithNewline) {
  Reply r{{"version", std::string("0.3.0")}, {"ok", true}, {"transcode", true}, {"ffmpeg", false}};
  EXPECT_EQ(encodeReply(r), "{\"ffmpeg\":false,\"ok\":true,\"transcode\":true,\"version\":\"0.3.0\"}\n");
  Reply s{{"state", std::string("running")}, {"progress", 0.25}, {"ok", true}, {"error", std::string()}};
  EXPECT_EQ(encodeReply(s), "{\"error\":\"\",\"ok\":true,\"progress\":0.25,\"state\":\"running\"}\n");
  // Byte order, not alphabetical order ignoring case.
  Reply t{{"b", true}, {"B", true}, {"a", true}};
  EXPECT_EQ(encodeReply(t), "{\"B\":true,\"a\":true,\"b\":true}\n");
}

}  // namespace quarn
