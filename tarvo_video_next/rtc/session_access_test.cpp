#include "tarvo_video_next/rtc/session_access.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using Opt = std::optional<std::string>;

TEST(SessionAccess, ModeFromWireIsExact) {
  EXPECT_EQ(sessionAccessModeFromWire("view"), SessionAccessMode::view);
  EXPECT_EQ(sessionAccessModeFromWire("control"), SessionAccessMode::control);
  for (const Json& bad : {Json("View"), Json("CONTROL"), Json("viewer"), Json(""), Json(1), Json(nullptr),
                          Json::array({"view"})}) {
    EXPECT_FALSE(sessionAccessModeFromWire(bad)) << bad.dump();
  }
  EXPECT_STREQ(wireName(SessionAccessMode::view), "view");
  EXPECT_STREQ(wireName(SessionAccessMode::control), "control");
}

TEST(SessionAccess, FromWireAcceptsOnlyTheValidCombinations) {
  struct Case {
    const char* mode;    // JSON text
    const char* scopes;  // JSON text
    std::vector<std::string> expected;  // empty: refused
  };
  const std::vector<Case> cases = {
      {R"("view")", R"(["view"])", {"view"}},
      {R"("view")", R"(["file","view"])", {"file", "view"}},
      {R"("view")", R"(["view","clipboard"])", {}},
      {R"("view")", R"(["view","control"])", {}},
      {R"("view")", R"(["file"])", {}},
      {R"("control")", R"(["view","control"])", {"view", "control"}},
      {R"("control")", R"(["view","control","control"])", {"view", "control"}},
      {R"("control")", R"(["control","view","clipboard","file"])", {"control", "view", "clipboard", "file"}},
      {R"("control")", R"(["view"])", {}},
      {R"("control")", R"(["control","clipboard"])", {}},
      {R"("control")", R"([])", {}},
      {R"("control")", R"("view,control")", {}},
      {R"("control")", R"(["view","control",3])", {}},
      {R"("control")", R"(["view","control","admin"])", {}},
      {R"("control")", R"(["view","control","View"])", {}},
      {R"("Control")", R"(["view","control"])", {}},
      {R"("owner")", R"(["view"])", {}},
      {R"(null)", R"(["view"])", {}},
  };
  for (const auto& c : cases) {
    const auto access = SessionAccess::fromWire(parseJson(c.mode), parseJson(c.scopes));
    if (c.expected.empty()) {
      EXPECT_FALSE(access) << c.mode << " " << c.scopes;
    } else {
      ASSERT_TRUE(access) << c.mode << " " << c.scopes;
      EXPECT_EQ(access->scopes(), c.expected);
    }
  }
}

TEST(SessionAccess, GettersAndPlainMessages) {
  const auto viewFile = *SessionAccess::fromWire("view", parseJson(R"(["view","file"])"));
  EXPECT_FALSE(viewFile.canControl());
  EXPECT_FALSE(viewFile.canUseClipboard());
  EXPECT_TRUE(viewFile.canTransferFiles());

  const auto control = *SessionAccess::fromWire("control", parseJson(R"(["view","control"])"));
  EXPECT_TRUE(control.canControl());
  EXPECT_FALSE(control.canUseClipboard());
  EXPECT_FALSE(control.canTransferFiles());

  const auto full = *SessionAccess::fromWire("control", parseJson(R"(["view","control","clipboard","file"])"));
  EXPECT_TRUE(full.canUseClipboard());
  EXPECT_TRUE(full.canTransferFiles());

  const std::vector<std::string> allowed = {"list_targets", "switch_target", "quality", "quality_feedback",
                                            "report_request"};
  for (const auto& type : allowed) {
    EXPECT_TRUE(control.permitsPlainMessage(type)) << type;
    EXPECT_FALSE(viewFile.permitsPlainMessage(type)) << type;
  }
  for (const char* type : {"clipboard_get", "clipboard_set"}) {
    EXPECT_FALSE(control.permitsPlainMessage(type));
    EXPECT_TRUE(full.permitsPlainMessage(type));
    EXPECT_FALSE(viewFile.permitsPlainMessage(type));
  }
  for (const char* type : {"ping", "input", "", "LIST_TARGETS"}) EXPECT_FALSE(full.permitsPlainMessage(type)) << type;
}

TEST(SessionAccess, EnvelopesOfASessionWithoutControl) {
  const auto view = *SessionAccess::fromWire("view", parseJson(R"(["view"])"));
  const Opt boot = "display-1";
  struct Case {
    const char* type;
    Opt actionKind;
    Opt targetId;
    bool before;  // allowed before stream_configured
    bool after;   // allowed after it
  };
  const std::vector<Case> cases = {
      {"prepare", {}, {}, true, false},
      {"commit", {}, {}, true, false},
      {"select_target", {}, "display-1", true, false},
      {"select_target", {}, "display-2", false, false},
      {"select_target", {}, {}, false, false},
      {"input", "release_all", {}, true, true},
      {"input", "pointer_move", {}, false, false},
      {"input", {}, {}, false, false},
      {"retarget", {}, "display-1", false, false},
      {"cancel_attempt", {}, {}, false, false},
      {"reset_media", {}, {}, false, false},
      {"lease_refresh", {}, {}, false, false},
      {"session_revoke", {}, {}, false, false},
      {"committed", {}, {}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(view.permitsEnvelope(c.type, boot, c.actionKind, false, c.targetId), c.before) << c.type;
    EXPECT_EQ(view.permitsEnvelope(c.type, boot, c.actionKind, true, c.targetId), c.after) << c.type;
    EXPECT_EQ(permitsEnvelope(SessionAccessMode::view, c.type, c.actionKind, c.targetId, boot, false), c.before);
  }
  // Without a bootstrap target nothing matches.
  EXPECT_FALSE(view.permitsEnvelope("select_target", std::nullopt, std::nullopt, false, "display-1"));
  // The mode's rule: control permits everything; its defaults are no targets and set-up not complete.
  EXPECT_TRUE(permitsEnvelope(SessionAccessMode::control, "retarget", std::nullopt));
  EXPECT_TRUE(permitsEnvelope(SessionAccessMode::view, "prepare", std::nullopt));

  const auto control = *SessionAccess::fromWire("control", parseJson(R"(["view","control"])"));
  for (const auto& c : cases) EXPECT_TRUE(control.permitsEnvelope(c.type, boot, c.actionKind, true, c.targetId));
}

}  // namespace
}  // namespace tarvo
