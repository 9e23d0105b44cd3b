#include "tarvo_video_next/rtc/gst/gst_support.hpp"

#include "tarvo_video_next/rtc/gst/gst_log.hpp"

#include <dlfcn.h>

#include <mutex>

namespace tarvo::gst {

bool ensureInitialized(std::string* why) {
  static std::once_flag once;
  static bool ok = false;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    ok = gst_init_check(nullptr, nullptr, &error) == TRUE;
    if (ok) installLogFilter();
    if (!ok) failure = error != nullptr ? error->message : "GStreamer did not start";
    if (error != nullptr) g_error_free(error);
  });
  if (!ok && why != nullptr) *why = failure;
  return ok;
}

namespace {

// The four calls of the ICE library that webrtcbin's agent is built on. The library is loaded with the
// plugin, privately, so its functions are looked up in its own handle.
struct NiceCalls {
  void* (*addressNew)() = nullptr;
  int (*addressSetFromString)(void*, const char*) = nullptr;
  int (*agentAddLocalAddress)(void*, const void*) = nullptr;
  void (*addressFree)(void*) = nullptr;
  bool complete() const { return addressNew && addressSetFromString && agentAddLocalAddress && addressFree; }
};

const NiceCalls& niceCalls() {
  static const NiceCalls calls = [] {
    NiceCalls c;
    void* handle = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) handle = dlopen("libnice.so.10", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return c;
    c.addressNew = reinterpret_cast<void* (*)()>(dlsym(handle, "nice_address_new"));
    c.addressSetFromString = reinterpret_cast<int (*)(void*, const char*)>(dlsym(handle, "nice_address_set_from_string"));
    c.agentAddLocalAddress = reinterpret_cast<int (*)(void*, const void*)>(dlsym(handle, "nice_agent_add_local_address"));
    c.addressFree = reinterpret_cast<void (*)(void*)>(dlsym(handle, "nice_address_free"));
    return c;
  }();
  return calls;
}

}  // namespace

bool configureIceAgent(GstElement* webrtcbin, const std::vector<std::string>& addresses, bool iceTcp, std::string* why) {
  const auto fail = [why](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  GstWebRTCICE* iceRaw = nullptr;
  g_object_get(webrtcbin, "ice-agent", &iceRaw, nullptr);
  Ref<GstWebRTCICE> ice(iceRaw);
  if (!ice) return fail("webrtcbin has no ICE agent");
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "ice-tcp") != nullptr) {
    g_object_set(ice.get(), "ice-tcp", iceTcp ? TRUE : FALSE, nullptr);
  } else if (!iceTcp) {
    return fail("the ICE agent cannot turn TCP off");
  }
  if (addresses.empty()) return true;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent") == nullptr) {
    return fail("the ICE agent does not expose its addresses");
  }
  GObject* agentRaw = nullptr;
  g_object_get(ice.get(), "agent", &agentRaw, nullptr);
  GRef<GObject> agent(agentRaw);
  const NiceCalls& nice = niceCalls();
  if (!agent || !nice.complete()) return fail("the ICE library's address calls are not available");
  for (const auto& text : addresses) {
    void* address = nice.addressNew();
    const bool ok = nice.addressSetFromString(address, text.c_str()) != 0 && nice.agentAddLocalAddress(agent.get(), address) != 0;
    nice.addressFree(address);
    if (!ok) return fail("the ICE agent refused a local address");
  }
  return true;
}

std::string sdpText(const GstWebRTCSessionDescription* description) {
  if (description == nullptr || description->sdp == nullptr) return {};
  GString text(gst_sdp_message_as_text(description->sdp));
  return text ? std::string(text.get()) : std::string();
}

std::string firstAvailableFactory(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (Ref<GstElementFactory> factory{gst_element_factory_find(name.c_str())}) return name;
  }
  return {};
}

}  // namespace tarvo::gst
