#pragma once

// The rights of one video session, built from the access mode and the scopes that `paired` carries. Both
// sides filter control messages with it; the watching side reads its getters to decide what it offers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo_video_next/foundation/json.hpp"

namespace tarvo {

enum class SessionAccessMode { view, control };

// "view" or "control".
const char* wireName(SessionAccessMode mode);
// The mode whose wire name equals `value` exactly; nothing for anything else (another type, another case).
std::optional<SessionAccessMode> sessionAccessModeFromWire(const Json& value);

// The rule for a session without control: what it may send before and after `stream_configured`.
bool permitsEnvelope(SessionAccessMode mode, std::string_view type, const std::optional<std::string>& actionKind,
                     const std::optional<std::string>& targetId = std::nullopt,
                     const std::optional<std::string>& bootstrapTargetId = std::nullopt, bool setupComplete = false);

class SessionAccess {
 public:
  // Nothing unless the pair is one of the valid combinations: view with {view} or {view, file}; control with
  // {view, control} and any of clipboard and file. Repeated scopes collapse into one.
  static std::optional<SessionAccess> fromWire(const Json& mode, const Json& scopes);

  SessionAccessMode mode() const { return mode_; }
  // In the order of their first occurrence on the wire.
  const std::vector<std::string>& scopes() const { return scopes_; }
  bool hasScope(std::string_view scope) const;

  bool canControl() const;
  bool canUseClipboard() const;
  bool canTransferFiles() const;

  // Whether a plain control-channel message of this type is allowed.
  bool permitsPlainMessage(std::string_view type) const;
  // Whether a "tarvo.video" envelope is allowed. `actionKind` is the input action's kind (input only),
  // `targetId` the body's target, `setupComplete` whether `stream_configured` has passed.
  bool permitsEnvelope(std::string_view type, const std::optional<std::string>& bootstrapTargetId,
                       const std::optional<std::string>& actionKind, bool setupComplete,
                       const std::optional<std::string>& targetId) const;

 private:
  SessionAccess(SessionAccessMode mode, std::vector<std::string> scopes) : mode_(mode), scopes_(std::move(scopes)) {}
  SessionAccessMode mode_;
  std::vector<std::string> scopes_;
};

}  // namespace tarvo
