/*
 * Checks that Error values chain: errorf formats a message, and any Error passed as an argument
 * becomes the cause. findKind, errorIs and findErrorCode each walk that cause chain. The last test
 * checks that Result holds either a value or an Error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ovry {
namespace {

class NotFound : public ErrorDetail {
 public:
  std::string text() const override { return "no such host"; }
};

TEST(Error, WrappingKeepsTheWholeRoadAndTheKind) {
  Error root = Error::make<NotFound>();
  // The Error argument is written into the message through its own text and also kept as the
  // cause, which is what lets findKind and errorIs reach root from top.
  Error mid = errorf("resolve {}: {}", "example.org", root);
  Error top = errorf("hysteria handshake: cancelled ({})", mid);
  EXPECT_EQ(top.message(), "hysteria handshake: cancelled (resolve example.org: no such host)");
  ASSERT_NE(findKind<NotFound>(top), nullptr);
  EXPECT_TRUE(errorIs(top, root));
  // errorIs only searches downward: root has no cause, so top is not found below it.
  EXPECT_FALSE(errorIs(root, top));
  // root was made directly rather than by errorf, so there is no wrapper anywhere on its chain.
  EXPECT_EQ(findKind<WrappedError>(root), nullptr);
}

TEST(Error, FormatWithoutErrorArgumentHasNoCause) {
  Error e = errorf("listen {} failed", "127.0.0.1:1080");
  EXPECT_EQ(e.message(), "listen 127.0.0.1:1080 failed");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().message(), "");
}

TEST(Error, CodesAreFoundAlongTheChain) {
  // fromErrorCode wraps the std code. findErrorCode then finds it under the errorf layer and
  // returns it as the boost::system equivalent. An empty std::error_code gives a false Error.
  Error e = errorf("read: {}", fromErrorCode(std::make_error_code(std::errc::connection_reset)));
  EXPECT_EQ(findErrorCode(e), boost::system::error_code(std::make_error_code(std::errc::connection_reset)));
  EXPECT_FALSE(fromErrorCode(std::error_code()));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = makeError("boom");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(good.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  EXPECT_EQ(bad.valueOr(7), 7);
  Result<void> v;
  EXPECT_TRUE(v.ok());
  Result<void> ve = makeError("x");
  EXPECT_FALSE(ve.ok());
}

}  // namespace
}  // namespace ovry
