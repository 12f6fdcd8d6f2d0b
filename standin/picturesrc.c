/*
 * Draws raw video frames for the live source base, which handles their timing and faults. In
 * negotiation get_caps offers the formats, fixate settles on one and set_caps stores its layout
 * and hands the frame length to the base. From then on the base calls capture once for each slot,
 * and the picture depends only on the slot number and the layout.
 */
#include "picturesrc.h"

#include <gst/video/video.h>

struct _StandinPictureSrc
{
  StandinLiveSrc parent;
  /* Layout and byte size of the negotiated frames, written by set_caps and read by capture. */
  GstVideoInfo info;
};

GST_DEBUG_CATEGORY_STATIC (standin_picture_src_debug);
#define GST_CAT_DEFAULT standin_picture_src_debug

G_DEFINE_TYPE_WITH_CODE (StandinPictureSrc, standin_picture_src,
    STANDIN_TYPE_LIVE_SRC,
    GST_DEBUG_CATEGORY_INIT (standin_picture_src_debug, "standinpicturesrc", 0,
        "stand-in camera's capture"));

/* Unopened, a V4L2 source offers whatever V4L2 can carry, so that links made in the
 * NULL state succeed and caps the device cannot meet fail when it starts. */
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS ("video/x-raw; image/jpeg"));

/* What the opened device offers. */
static GstStaticCaps device_caps =
    GST_STATIC_CAPS ("video/x-raw, format = (string) { YUY2, I420, YV12, NV12 }, "
    "width = (int) [ 16, 1280 ], height = (int) [ 16, 720 ], "
    "framerate = (fraction) [ 5/1, 30/1 ]");

/* What the box's USB camera gives when nothing downstream says otherwise. */
#define PREFERRED_FORMAT "YUY2"
#define PREFERRED_WIDTH 640
#define PREFERRED_HEIGHT 480
#define PREFERRED_RATE 30

static GstCaps *
standin_picture_src_fixate (GstBaseSrc * src, GstCaps * caps)
{
  /* The frame rate is left out so that it cannot spoil the match: a reader that wants 15 frames a
     second still gets 640x480 YUY2, and the rate is settled below. */
  g_autoptr (GstCaps) preferred = gst_caps_new_simple ("video/x-raw",
      "format", G_TYPE_STRING, PREFERRED_FORMAT,
      "width", G_TYPE_INT, PREFERRED_WIDTH,
      "height", G_TYPE_INT, PREFERRED_HEIGHT, NULL);
  GstCaps *best = gst_caps_intersect (caps, preferred);
  GstStructure *s;

  /* Downstream may list many choices; take the camera's own where it is among them. */
  if (!gst_caps_is_empty (best)) {
    gst_caps_unref (caps);
    caps = best;
  } else {
    gst_caps_unref (best);
  }

  /* Only the first remaining choice is kept, and the caps must be writable before its fields are
     changed. */
  caps = gst_caps_truncate (gst_caps_make_writable (caps));
  s = gst_caps_get_structure (caps, 0);
  gst_structure_fixate_field_string (s, "format", PREFERRED_FORMAT);
  /* Matters when the preferred size was not on offer: a width range of 800 to 1280 becomes 800,
     the value nearest to 640. */
  gst_structure_fixate_field_nearest_int (s, "width", PREFERRED_WIDTH);
  gst_structure_fixate_field_nearest_int (s, "height", PREFERRED_HEIGHT);
  gst_structure_fixate_field_nearest_fraction (s, "framerate", PREFERRED_RATE,
      1);
  return GST_BASE_SRC_CLASS (standin_picture_src_parent_class)->fixate (src,
      caps);
}

static GstCaps *
standin_picture_src_get_caps (GstBaseSrc * src, GstCaps * filter)
{
  gboolean opened;
  GstCaps *caps;

  GST_OBJECT_LOCK (src);
  /* The state is read under the object lock. In NULL the wide template applies; from READY on, the
     device's real limits do. */
  opened = GST_STATE (src) != GST_STATE_NULL;
  GST_OBJECT_UNLOCK (src);

  caps = opened ? gst_static_caps_get (&device_caps)
      : gst_pad_get_pad_template_caps (GST_BASE_SRC_PAD (src));
  if (filter != NULL) {
    /* The filter comes first so that the result keeps the caller's order of preference. */
    GstCaps *both = gst_caps_intersect_full (filter, caps,
        GST_CAPS_INTERSECT_FIRST);

    gst_caps_unref (caps);
    caps = both;
  }
  return caps;
}

static gboolean
standin_picture_src_set_caps (GstBaseSrc * src, GstCaps * caps)
{
  StandinPictureSrc *self = STANDIN_PICTURE_SRC (src);
  GstVideoInfo info;

  /* A rate of 0/1 means a variable rate, which would give a frame no length to pace by, so it is
     refused. */
  if (!gst_video_info_from_caps (&info, caps) || info.fps_n <= 0)
    return FALSE;
  self->info = info;
  GST_INFO_OBJECT (self, "capturing %" GST_PTR_FORMAT, caps);
  /* The rate is turned over to get seconds per frame: 30/1 becomes 1/30. */
  standin_live_src_set_buffer_length (STANDIN_LIVE_SRC (self), info.fps_d,
      info.fps_n);
  return TRUE;
}

/* Diagonal stripes drifting across the picture on a colour gradient: every frame
 * differs from the one before, at any size and in every format. */
static void
draw (GstVideoFrame * frame, guint64 slot)
{
  /* Moves the stripes 8 steps a frame. Only the low 8 bits count below, so the picture repeats
     after 32 frames and cutting the slot number short does no harm. */
  const guint shift = (guint) (slot * 8);

  /* Goes by component, not plane: the pixel stride steps over interleaved bytes, so packed YUY2
     and planar I420 share one loop. */
  for (guint c = 0; c < GST_VIDEO_FRAME_N_COMPONENTS (frame); c++) {
    guint8 *data = GST_VIDEO_FRAME_COMP_DATA (frame, c);
    const gint stride = GST_VIDEO_FRAME_COMP_STRIDE (frame, c);
    const gint pstride = GST_VIDEO_FRAME_COMP_PSTRIDE (frame, c);
    const gint cw = GST_VIDEO_FRAME_COMP_WIDTH (frame, c);
    const gint ch = GST_VIDEO_FRAME_COMP_HEIGHT (frame, c);

    for (gint y = 0; y < ch; y++) {
      guint8 *p = data + y * stride;
      const guint v = (guint) (y * 256 / ch);

      for (gint x = 0; x < cw; x++, p += pstride) {
        const guint u = (guint) (x * 256 / cw);

        /* Brightness stays within 16 to 235: u 128, v 64 and shift 8 add up to 200, giving 16 +
           171 = 187. The colour components stay within 64 to 191 and do not move. */
        if (c == 0)
          *p = (guint8) (16 + ((u + v + shift) & 0xff) * 219 / 255);
        else if (c == 1)
          *p = (guint8) (64 + u / 2);
        else
          *p = (guint8) (64 + v / 2);
      }
    }
  }
}

static GstBuffer *
standin_picture_src_capture (StandinLiveSrc * src, guint64 slot)
{
  StandinPictureSrc *self = STANDIN_PICTURE_SRC (src);
  GstBuffer *buffer = gst_buffer_new_allocate (NULL, self->info.size, NULL);
  GstVideoFrame frame;

  if (!gst_video_frame_map (&frame, &self->info, buffer, GST_MAP_WRITE)) {
    gst_buffer_unref (buffer);
    /* The base class turns NULL into a flow error, which ends the stream. */
    return NULL;
  }
  draw (&frame, slot);
  /* Ends the frame's hold on the buffer before the base class stamps it. */
  gst_video_frame_unmap (&frame);
  return buffer;
}

static void
standin_picture_src_class_init (StandinPictureSrcClass * klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS (klass);

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class,
      "Stand-in camera capture", "Source/Video",
      "A moving picture in place of a USB camera's frames", "zelvo");
  basesrc_class->get_caps = standin_picture_src_get_caps;
  basesrc_class->fixate = standin_picture_src_fixate;
  basesrc_class->set_caps = standin_picture_src_set_caps;
  STANDIN_LIVE_SRC_CLASS (klass)->capture = standin_picture_src_capture;
}

static void
standin_picture_src_init (StandinPictureSrc * self)
{
  /* Stays empty until set_caps; capture is not reached before then, as the base refuses to create
     buffers without a length. */
  gst_video_info_init (&self->info);
}
