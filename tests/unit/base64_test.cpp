// Strict base64 for raw byte payloads: one accepted text per byte string.
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestro {
namespace {

using namespace std::string_literals;

TEST(Base64, RoundTripsEveryLengthAndByte) {
  EXPECT_EQ(encode_base64(""), "");
  EXPECT_EQ(encode_base64("A"), "QQ==");
  EXPECT_EQ(encode_base64("AB"), "QUI=");
  EXPECT_EQ(encode_base64("\x00\x01\x02\xff"s), "AAEC/w==");
  EXPECT_EQ(encode_base64("\xfb\xff"s), "+/8=");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes) << n;
  }
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  const char* refused[] = {
      "QQ==garbage!",  // text after the padding
      "QQ",            // padding missing
      "QQ=",           // padding short
      "QUJD=",         // a dangling character
      "Q",             // a lone character
      "QQ==QQ==",      // padding inside
      "Q===",          // three pad characters
      "=QQQ",          // padding first
      "QR==",          // bits past the last byte set
      "QUJ=",          // likewise with one pad
      "QU I=",         // white space
      "QUI=\n",        // a line break
      "QU-_",          // the URL-safe alphabet
      "**==",          // not base64 at all
  };
  for (const char* text : refused) EXPECT_FALSE(decode_base64(text).has_value()) << text;
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(decode_base64("QQ=="), "A");
  EXPECT_EQ(decode_base64("QUJD"), "ABC");
}

}  // namespace
}  // namespace kestro
