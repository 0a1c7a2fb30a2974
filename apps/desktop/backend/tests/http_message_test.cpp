/*
 * Tests two parts of HTTP parsing that need no socket: choosing the byte range to answer, and
 * splitting a request head into method, target and headers.
 */
#include "http_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace lumetra::backend::http {
namespace {

// Three outcomes are told apart: a usable range, a well-formed one that selects no byte, and a
// header that is ignored in favour of the whole file.
TEST(HttpMessage, ChoosesOneRangeOrTheWholeFile) {
  struct Case {
    std::optional<const char*> header;
    std::uint64_t size;
    RangeAnswer answer;
    std::uint64_t first;
    std::uint64_t last;
  };
  // Both ends are inclusive, so 100 bytes end at 99. "bytes=90-1000" is cut to 90-99, and
  // "bytes=-30" means the last 30 bytes, 70-99. A start too large for 64 bits counts as past the
  // end, not as malformed.
  const Case cases[] = {
      {std::nullopt, 100, RangeAnswer::Whole, 0, 0},
      {"bytes=0-9", 100, RangeAnswer::Partial, 0, 9},
      {"BYTES = 10 - ", 100, RangeAnswer::Partial, 10, 99},
      {"bytes=90-1000", 100, RangeAnswer::Partial, 90, 99},
      {"bytes=-30", 100, RangeAnswer::Partial, 70, 99},
      {"bytes=-1000", 100, RangeAnswer::Partial, 0, 99},
      {"bytes=-0", 100, RangeAnswer::Unsatisfiable, 0, 0},
      {"bytes=100-", 100, RangeAnswer::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeAnswer::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 100, RangeAnswer::Unsatisfiable, 0, 0},
      // Ignored: the whole file is answered.
      {"bytes=0-1,5-6", 100, RangeAnswer::Whole, 0, 0},
      {"items=0-1", 100, RangeAnswer::Whole, 0, 0},
      {"bytes=9-3", 100, RangeAnswer::Whole, 0, 0},
      {"bytes=a-3", 100, RangeAnswer::Whole, 0, 0},
      {"bytes", 100, RangeAnswer::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    const RangeChoice choice = choose_range(c.header, c.size);
    EXPECT_EQ(choice.answer, c.answer);
    // The zeros in the other rows are fillers and are not compared.
    if (c.answer == RangeAnswer::Partial) {
      EXPECT_EQ(choice.range.first, c.first);
      EXPECT_EQ(choice.range.last, c.last);
    }
  }
}

TEST(HttpMessage, ReadsAHeadAndRefusesMalformedOnes) {
  const auto request = parse_head(
      "GET /t/media?path=%2Fa HTTP/1.1\r\nHost: 127.0.0.1:9\r\nRANGE:  bytes=0-1 \r\n"
      "range: bytes=2-3");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->target, "/t/media?path=%2Fa");
  // Names match in any case. An absent header is a success holding nothing, whereas a repeated one
  // is an error.
  EXPECT_EQ(single_header(*request, "host").value(),
            std::optional<std::string_view>("127.0.0.1:9"));
  EXPECT_EQ(single_header(*request, "origin").value(), std::nullopt);
  EXPECT_FALSE(single_header(*request, "range").has_value());  // given twice

  // Each head has one defect: no version, an unsupported version, a doubled space, an empty
  // method, a header without a colon, a folded line, and a space in a header name.
  for (const char* head :
       {"GET /a", "GET /a HTTP/2", "GET  /a HTTP/1.1", " /a HTTP/1.1", "GET /a HTTP/1.1\r\nNoColon",
        "GET /a HTTP/1.1\r\n folded: x", "GET /a HTTP/1.1\r\nBad Name: x"}) {
    EXPECT_FALSE(parse_head(head).has_value()) << head;
  }
}

}  // namespace
}  // namespace lumetra::backend::http
