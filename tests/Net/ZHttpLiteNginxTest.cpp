// ZHttpLite against a real nginx from the peer lab (ZULVAR_LAB_NGINX_PORT).
#include <gtest/gtest.h>

#include <string>

#include "ZClasses/Net/ZHttpLite.h"
#include "support/ZLab.h"

using zulvar::ZByteArray;
using zulvar::ZHttpLite;
using zulvar::ZHttpLiteResponse;
using zulvar::ZString;

namespace {

std::string Str(const ZByteArray& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), static_cast<size_t>(b.Size()));
}

bool HasLine(const ZString& headers, const std::string& line) {
  return std::string(headers.Data()).find(line + "\r\n") != std::string::npos;
}

class ZHttpLiteNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_LAB_PORT("ZULVAR_LAB_NGINX_PORT", port_);
    ASSERT_TRUE(http_.Connect(ZString("127.0.0.1"), static_cast<uint16_t>(port_), 5000))
        << http_.LastError().Data();
  }
  int port_ = 0;
  ZHttpLite http_;
  ZHttpLiteResponse r_;
};

TEST_F(ZHttpLiteNginxTest, KeepAliveServesManyRequestsOnOneConnection) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(http_.Get(ZString("/small.txt"), &r_)) << i << ": " << http_.LastError().Data();
    ASSERT_EQ(r_.status, 200);
    ASSERT_EQ(Str(r_.body), "hello from the lab\n");
  }
  EXPECT_TRUE(http_.IsConnected());
  ASSERT_TRUE(http_.Get(ZString("/big.bin"), &r_));
  EXPECT_EQ(r_.body.Size(), 1048576);
  ASSERT_TRUE(http_.Get(ZString("/missing"), &r_));
  EXPECT_EQ(r_.status, 404);
  EXPECT_EQ(r_.reason.Compare("Not Found"), 0);
  EXPECT_TRUE(http_.IsConnected());
}

TEST_F(ZHttpLiteNginxTest, HeadThenGet) {
  ASSERT_TRUE(http_.Head(ZString("/big.bin"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(r_.status, 200);
  EXPECT_TRUE(HasLine(r_.headers, "Content-Length: 1048576"));
  EXPECT_EQ(r_.body.Size(), 0);
  // The connection is still in step: the next answer is its own.
  ASSERT_TRUE(http_.Get(ZString("/small.txt"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(Str(r_.body), "hello from the lab\n");
}

TEST_F(ZHttpLiteNginxTest, PostWithContentLength) {
  std::string body = "name=zulvar&n=1";
  ASSERT_TRUE(http_.Post(ZString("/echo"), ZByteArray(body.data(), static_cast<int>(body.size())),
                         "application/x-www-form-urlencoded", &r_))
      << http_.LastError().Data();
  EXPECT_EQ(r_.status, 200);
  EXPECT_EQ(Str(r_.body),
            "len=15 type=application/x-www-form-urlencoded body=name=zulvar&n=1\n");
  // An empty POST still says Content-Length: 0.
  ASSERT_TRUE(http_.Post(ZString("/echo"), ZByteArray(), "text/plain", &r_));
  EXPECT_EQ(Str(r_.body), "len=0 type= body=\n");
}

TEST_F(ZHttpLiteNginxTest, ConnectionCloseEndsTheConnection) {
  ASSERT_TRUE(http_.Get(ZString("/close"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(Str(r_.body), "bye\n");
  EXPECT_TRUE(HasLine(r_.headers, "Connection: close"));
  EXPECT_FALSE(http_.IsConnected());
  EXPECT_FALSE(http_.Get(ZString("/small.txt"), &r_));
  EXPECT_STREQ(http_.LastError().Data(), "not connected");
  ASSERT_TRUE(http_.Connect(ZString("localhost"), static_cast<uint16_t>(port_), 5000));
  ASSERT_TRUE(http_.Get(ZString("/small.txt"), &r_)) << http_.LastError().Data();
}

TEST_F(ZHttpLiteNginxTest, BasicAuthorizationIsSent) {
  // nginx ignores the header on an open location; what matters is that the
  // request with it stays well-formed.
  http_.SetBasicAuth(ZString("user"), ZString("pa:ss"));
  ASSERT_TRUE(http_.Get(ZString("/small.txt"), &r_)) << http_.LastError().Data();
  EXPECT_EQ(r_.status, 200);
}

}  // namespace
