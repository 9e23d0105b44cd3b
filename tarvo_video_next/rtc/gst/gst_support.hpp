#pragma once

// Small GStreamer helpers shared by the WebRTC adapter, the send branch and their tests. Only files in this
// folder include it.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvo {
class PeerConnection;
}

namespace tarvo::gst {

// gst_init once per process; false (with the reason) when GStreamer cannot start.
bool ensureInitialized(std::string* why = nullptr);

// Owning references that unref on scope exit.
struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFree>;

struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
using CapsRef = std::unique_ptr<GstCaps, CapsUnref>;

// Lets webrtcbin's ICE agent gather host candidates only on `addresses` (the agent skips loopback
// interfaces unless named here) and turns ICE over TCP on or off. Empty `addresses`: every interface the
// agent finds itself. False with the reason when the agent does not take them.
bool configureIceAgent(GstElement* webrtcbin, const std::vector<std::string>& addresses, bool iceTcp,
                       std::string* why = nullptr);

// The SDP text of a session description.
std::string sdpText(const GstWebRTCSessionDescription* description);

// The first element factory of `names` that this installation has; empty when none.
std::string firstAvailableFactory(const std::vector<std::string>& names);

// The webrtcbin element of a peer connection of this stack (benchmarks compare against it); null for others.
GstElement* webrtcbinOf(PeerConnection& peer);

}  // namespace tarvo::gst
