/*
 * Reads a built GStreamer graph through its public calls and returns plain values that tests can
 * compare. Pads, caps and strings taken on the way are released before each function returns.
 * Element pointers come back without a reference, so the caller must keep the owning bin alive
 * while using them. The vector from chainFrom is what describe turns into text.
 */
#include "graph_walk.h"

std::set<GstElement *> childrenOf(GstElement *bin)
{
  std::set<GstElement *> children;
  // The lock keeps another thread from changing the child list during the walk.
  GST_OBJECT_LOCK(bin);
  for (GList *l = GST_BIN_CHILDREN(bin); l != nullptr; l = l->next)
    children.insert(GST_ELEMENT(l->data));
  GST_OBJECT_UNLOCK(bin);
  return children;
}

GstElement *childNamed(GstElement *bin, const char *name)
{
  // The lookup returns a reference of its own, which is dropped at once because the bin still
  // holds the element.
  GstElement *child = gst_bin_get_by_name(GST_BIN(bin), name);
  if (child != nullptr)
    gst_object_unref(child);
  return child;
}

std::vector<GstElement *> chainFrom(GstElement *head)
{
  std::vector<GstElement *> chain;
  for (GstElement *element = head; element != nullptr;) {
    chain.push_back(element);
    g_autoptr(GstPad) src = gst_element_get_static_pad(element, "src");
    // A null at any step makes the later ones null too, which ends the walk: a sink has no "src"
    // pad, so next is null.
    g_autoptr(GstPad) peer = src ? gst_pad_get_peer(src) : nullptr;
    g_autoptr(GstElement) next = peer ? gst_pad_get_parent_element(peer) : nullptr;
    element = next; // still owned by the bin
    // The check follows the push, so a ring of elements stops at 101 entries.
    if (chain.size() > 100)
      break; // a loop would be a fault of its own; the caller sees the length
  }
  return chain;
}

std::vector<std::string> describe(const std::vector<GstElement *> &chain)
{
  std::vector<std::string> text;
  for (GstElement *element : chain) {
    GstElementFactory *factory = gst_element_get_factory(element);
    text.push_back(std::string(factory ? GST_OBJECT_NAME(factory) : "?") + " " + GST_OBJECT_NAME(element));
  }
  return text;
}

std::string peerOf(GstElement *element, const char *pad)
{
  g_autoptr(GstPad) own = gst_element_get_static_pad(element, pad);
  g_autoptr(GstPad) peer = own ? gst_pad_get_peer(own) : nullptr;
  if (peer == nullptr)
    return "";
  g_autoptr(GstObject) owner = gst_pad_get_parent(peer);
  return std::string(owner ? GST_OBJECT_NAME(owner) : "?") + ":" + GST_OBJECT_NAME(peer);
}

std::string stringProperty(gpointer object, const char *property)
{
  g_autofree gchar *value = nullptr;
  g_object_get(object, property, &value, nullptr);
  return value ? value : "(null)";
}

bool boolProperty(gpointer object, const char *property)
{
  // The property writes a whole gboolean, which is an int, so the target cannot be a C++ bool.
  gboolean value = FALSE;
  g_object_get(object, property, &value, nullptr);
  return value;
}

gint64 intProperty(gpointer object, const char *property)
{
  // Left without a type, so that g_object_get_property gives it the property's own.
  g_auto(GValue) value = G_VALUE_INIT;
  g_auto(GValue) wide = G_VALUE_INIT;
  g_object_get_property(G_OBJECT(object), property, &value);
  g_value_init(&wide, G_TYPE_INT64);
  // An enumeration value of 2 comes back as 2; a type with no conversion to a 64-bit integer gives
  // G_MININT64.
  if (!g_value_transform(&value, &wide))
    return G_MININT64;
  return g_value_get_int64(&wide);
}

bool atDefault(gpointer object, const char *property)
{
  GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
  // An unknown property answers false, just like a changed one.
  if (pspec == nullptr)
    return false;
  g_auto(GValue) value = G_VALUE_INIT;
  g_object_get_property(G_OBJECT(object), property, &value);
  return g_param_values_cmp(pspec, &value, g_param_spec_get_default_value(pspec)) == 0;
}

std::string filterCaps(GstElement *filter)
{
  GstCaps *caps = nullptr;
  g_object_get(filter, "caps", &caps, nullptr);
  if (caps == nullptr)
    return "";
  g_autofree gchar *text = gst_caps_to_string(caps);
  gst_caps_unref(caps);
  return text;
}

int filterCapsOtherRefs(GstElement *filter)
{
  GstCaps *caps = nullptr;
  g_object_get(filter, "caps", &caps, nullptr);
  if (caps == nullptr)
    return -1;
  // Read before the unref, while the caps are sure to exist. With a count of 3, one is this
  // call's, so the result is 2; -1 means no caps at all.
  const int refs = GST_MINI_OBJECT_REFCOUNT_VALUE(caps) - 1;
  gst_caps_unref(caps);
  return refs;
}

std::string negotiatedCaps(GstElement *element, const char *pad, double seconds)
{
  g_autoptr(GstPad) own = gst_element_get_static_pad(element, pad);
  const gint64 deadline = g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC);
  // A missing pad skips the loop and gives "" at once instead of using up the time.
  while (own != nullptr && g_get_monotonic_time() < deadline) {
    g_autoptr(GstCaps) caps = gst_pad_get_current_caps(own);
    if (caps != nullptr) {
      g_autofree gchar *text = gst_caps_to_string(caps);
      return text;
    }
    g_usleep(20000);
  }
  return "";
}
