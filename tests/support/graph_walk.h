// Looking at a capture graph as built: its elements, how they are chained,
// what they were set to. Every element pointer handed out is borrowed from the
// bin that owns it.
#pragma once

#include <gst/gst.h>
#include <set>
#include <string>
#include <vector>

std::set<GstElement *> childrenOf(GstElement *bin);
GstElement *childNamed(GstElement *bin, const char *name);

// From `head` downstream: each element's "src" pad to the element of its peer,
// until a "src" pad is missing or free.
std::vector<GstElement *> chainFrom(GstElement *head);
// "factory name" of each element, e.g. "queue queue0".
std::vector<std::string> describe(const std::vector<GstElement *> &chain);
// "element:pad" of what the pad is linked to, "" when it is free.
std::string peerOf(GstElement *element, const char *pad);

std::string stringProperty(gpointer object, const char *property);
bool boolProperty(gpointer object, const char *property);
// Any integer or enumeration property, widened.
gint64 intProperty(gpointer object, const char *property);
// True when the property still holds its default value.
bool atDefault(gpointer object, const char *property);

// The "caps" of a caps filter as text ("" when none), and how many references
// to those caps there are besides the one this call took.
std::string filterCaps(GstElement *filter);
int filterCapsOtherRefs(GstElement *filter);

// The caps a pad carries once data flows, as text; "" if none within `seconds`.
std::string negotiatedCaps(GstElement *element, const char *pad, double seconds);
