// What a recorder uses of GStreamer's elements, as it builds them: every
// property it sets away from the default and every pad template its links go
// through. Each must be in buster's GStreamer 1.14 plug-ins, listed beside
// this file; the stand-ins take the camera's, microphone's and encoder's place.
#include "built_graph.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

// "FACTORY property NAME" / "FACTORY pad TEMPLATE"
using Features = std::set<std::string>;

static std::string kindOf(GstElement *element)
{
  GstElementFactory *factory = gst_element_get_factory(element);
  return factory ? GST_OBJECT_NAME(factory) : G_OBJECT_TYPE_NAME(element);
}

// The recorder's own bins (the pipeline, the recording bins) are looked into;
// an element that is a bin inside, as the stand-ins are, is taken as a whole.
static bool ownBin(GstElement *element, const std::string &kind)
{
  return GST_IS_BIN(element) && (kind == "pipeline" || kind == "bin");
}

static void collectUses(GstElement *element, Features &uses)
{
  const std::string kind = kindOf(element);
  guint count = 0;
  g_autofree GParamSpec **pspecs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &count);
  for (guint k = 0; k < count; k++) {
    GParamSpec *pspec = pspecs[k];
    if (pspec->owner_type == GST_TYPE_OBJECT || (pspec->flags & G_PARAM_READWRITE) != G_PARAM_READWRITE)
      continue;
    if (!atDefault(element, pspec->name))
      uses.insert(kind + " property " + pspec->name);
  }
  if (!ownBin(element, kind)) {
    GST_OBJECT_LOCK(element);
    for (GList *l = element->pads; l != nullptr; l = l->next) {
      GstPad *pad = GST_PAD(l->data);
      GstPadTemplate *templ = GST_PAD_PAD_TEMPLATE(pad);
      if (templ != nullptr && (GST_PAD_PEER(pad) != nullptr || GST_PAD_TEMPLATE_PRESENCE(templ) == GST_PAD_REQUEST))
        uses.insert(kind + " pad " + GST_PAD_TEMPLATE_NAME_TEMPLATE(templ));
    }
    GST_OBJECT_UNLOCK(element);
  }
  if (ownBin(element, kind)) {
    for (GstElement *child : childrenOf(element))
      collectUses(child, uses);
  }
}

static Features buster()
{
  std::ifstream list(ZELVO_GSTREAMER_114_LIST);
  EXPECT_TRUE(list) << "cannot read " << ZELVO_GSTREAMER_114_LIST;
  Features known;
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream words(line);
    std::string factory, kind, name;
    if (line.empty() || line[0] == '#' || !(words >> factory >> kind))
      continue;
    while (words >> name)
      known.insert(factory + " " + kind + " " + name);
  }
  return known;
}

// What the recorder uses and buster's plug-ins lack.
static Features missingOnBuster(const Features &uses)
{
  const Features known = buster();
  Features missing;
  for (const std::string &use : uses) {
    if (!known.count(use))
      missing.insert(use);
  }
  return missing;
}

class BusterPlugins : public BuiltGraph {
protected:
  Features uses() const
  {
    Features found;
    collectUses(pipeline, found);
    return found;
  }
};

TEST_F(BusterPlugins, EveryPropertyAndPadTemplateUsedIsInGStreamer114)
{
  CreateNewBin(&si);
  const Features used = uses();
  // What every recorder sets and links, seen here: the walk misses nothing.
  Branch branches[2];
  const guint count = recorderBranches(branches);
  for (guint k = 0; k < count; k++)
    EXPECT_TRUE(used.count(std::string("matroskamux pad ") + branches[k].padTemplate)) << branches[k].padTemplate;
  EXPECT_TRUE(used.count("filesink property location"));
  EXPECT_TRUE(used.count("bin property message-forward"));
  EXPECT_TRUE(used.count("queue pad src"));

  for (const std::string &use : missingOnBuster(used))
    ADD_FAILURE() << use << ": not in GStreamer 1.14's plug-ins";
}

TEST_F(BusterPlugins, APropertyNewerThan114IsFound)
{
  CreateNewBin(&si);
  GstElement *muxer = childNamed(currentBin(), "MatroskaMuxer");
  ASSERT_NE(muxer, nullptr);
  // matroskamux's offset-to-zero came with GStreamer 1.20.
  ASSERT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(muxer), "offset-to-zero"), nullptr);
  g_object_set(muxer, "offset-to-zero", TRUE, nullptr);
  EXPECT_EQ(missingOnBuster(uses()), Features{"matroskamux property offset-to-zero"});
}
