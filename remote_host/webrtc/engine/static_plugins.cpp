// A static GStreamer has no plugin files to scan: its plugins are registered
// here. Windows builds of a static stack define CORVEL_GST_STATIC_PLUGINS.
#include <gst/gst.h>

#ifdef CORVEL_GST_STATIC_PLUGINS
#define CORVEL_GST_PLUGINS(X) \
  X(coreelements) X(app) X(vpx) X(rtp) X(rtpmanager) X(webrtc) X(dtls) X(srtp) X(sctp) X(nice)
#define CORVEL_DECLARE(name) GST_PLUGIN_STATIC_DECLARE(name);
// The plugins' register functions are C symbols.
extern "C" {
CORVEL_GST_PLUGINS(CORVEL_DECLARE)
}
#endif

namespace corvel::remote::engine {

void RegisterStaticPlugins() {
#ifdef CORVEL_GST_STATIC_PLUGINS
#define CORVEL_REGISTER(name) GST_PLUGIN_STATIC_REGISTER(name);
  CORVEL_GST_PLUGINS(CORVEL_REGISTER)
#endif
}

}  // namespace corvel::remote::engine
