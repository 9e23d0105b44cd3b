#include "tarvo_video_next/auth/platform_sign_in.hpp"

#include <gtest/gtest.h>

#include "tarvo_video_next/foundation/errors.hpp"
#include "testing/video/account_harness.hpp"

namespace tarvo {
namespace {

using testing::ScriptedSignInSystem;

std::string code(Task<std::string> task) {
  task.start();
  EXPECT_TRUE(task.done());
  try {
    return "token:" + task.result();
  } catch (const PlatformAuthException& e) {
    EXPECT_EQ(std::string(e.what()), "PlatformAuthException(" + e.code() + ")");
    return e.code();
  }
}

TEST(PlatformSignIn, ThisMachineOffersNeitherMethod) {
  PlatformSignIn signIn(buildPlatformAuthConfig(), std::make_shared<UnsupportedSignInSystem>());
  EXPECT_FALSE(signIn.canUseApple());
  EXPECT_FALSE(signIn.canUseGoogle());
  EXPECT_EQ(code(signIn.signInWithApple("n")), "provider_not_available");
  EXPECT_EQ(code(signIn.signInWithGoogle("n")), "provider_not_available");
}

TEST(PlatformSignIn, AppleOnASupportedPlatform) {
  const struct {
    bool available;
    std::optional<std::string> token;
    const char* want;
  } cases[] = {
      {true, std::string("id-token"), "token:id-token"},
      {false, std::string("id-token"), "provider_not_available"},
      {true, std::string(""), "missing_identity_token"},
      {true, std::nullopt, "missing_identity_token"},
  };
  for (const auto& c : cases) {
    auto system = std::make_shared<ScriptedSignInSystem>();
    system->appleAvailable = c.available;
    system->appleToken = c.token;
    PlatformSignIn signIn(PlatformAuthConfig{}, system);
    EXPECT_TRUE(signIn.canUseApple());
    EXPECT_EQ(code(signIn.signInWithApple("nonce-1")), c.want);
    if (c.available) {
      EXPECT_EQ(system->nonces, std::vector<std::string>{"nonce-1"});  // passed unchanged
      EXPECT_EQ(system->scopes.at(0), (std::vector<std::string>{"email", "fullName"}));
    }
  }
}

TEST(PlatformSignIn, GoogleNeedsACompleteConfiguration) {
  auto system = std::make_shared<ScriptedSignInSystem>();
  PlatformSignIn empty(buildPlatformAuthConfig(), system);
  EXPECT_FALSE(empty.canUseGoogle());
  EXPECT_EQ(code(empty.signInWithGoogle("n")), "provider_not_configured");
  EXPECT_TRUE(system->nonces.empty());  // no system dialog

  PlatformSignIn halfway(PlatformAuthConfig{"client", " ", "com.example:/oauth", ""}, system);
  EXPECT_FALSE(halfway.canUseGoogle());
  PlatformSignIn badRedirect(PlatformAuthConfig{"client", "server", "no scheme", ""}, system);
  EXPECT_FALSE(badRedirect.canUseGoogle());
  PlatformSignIn configured(PlatformAuthConfig{"client", "server", "com.example:/oauth", ""}, system);
  EXPECT_TRUE(configured.canUseGoogle());
  EXPECT_EQ(code(configured.signInWithGoogle("n2")), "token:google-id-token");
}

}  // namespace
}  // namespace tarvo
