/*
 * Produces a live 440 Hz sine as 16-bit audio, one short buffer for each numbered slot. Caps
 * negotiation comes first: fixation settles on one rate and channel count, then the accepted caps
 * set the format and block size that capture reads. Capture keeps no running phase, since the slot
 * number and block size alone place a buffer's samples in the stream.
 */
#include "tonesrc.h"

#include <math.h>
#include <gst/audio/audio.h>

struct _StandinToneSrc
{
  StandinLiveSrc parent;
  GstAudioInfo info;
  gint block;                   /* samples per buffer: 10 ms */
};

GST_DEBUG_CATEGORY_STATIC (standin_tone_src_debug);
#define GST_CAT_DEFAULT standin_tone_src_debug

G_DEFINE_TYPE_WITH_CODE (StandinToneSrc, standin_tone_src,
    STANDIN_TYPE_LIVE_SRC,
    GST_DEBUG_CATEGORY_INIT (standin_tone_src_debug, "standintonesrc", 0,
        "stand-in microphone's capture"));

/* Native-endian S16 lets capture store gint16 values directly, without swapping bytes. */
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("audio/x-raw, format = (string) " GST_AUDIO_NE (S16) ", "
        "layout = (string) interleaved, rate = (int) [ 8000, 96000 ], "
        "channels = (int) [ 1, 2 ]"));

/* What the box's USB microphone gives when nothing downstream says otherwise. */
#define PREFERRED_RATE 48000
#define PREFERRED_CHANNELS 1
#define TONE_HZ 440.0
#define AMPLITUDE 3276.0        /* -20 dBFS */

static GstCaps *
standin_tone_src_fixate (GstBaseSrc * src, GstCaps * caps)
{
  GstStructure *s;

  /* Only the first structure survives, so its order in the caps decides. A rate list of 16000 and
     44100 then settles on 44100, the nearest to 48000. */
  caps = gst_caps_truncate (gst_caps_make_writable (caps));
  s = gst_caps_get_structure (caps, 0);
  gst_structure_fixate_field_nearest_int (s, "rate", PREFERRED_RATE);
  gst_structure_fixate_field_nearest_int (s, "channels", PREFERRED_CHANNELS);
  return GST_BASE_SRC_CLASS (standin_tone_src_parent_class)->fixate (src, caps);
}

static gboolean
standin_tone_src_set_caps (GstBaseSrc * src, GstCaps * caps)
{
  StandinToneSrc *self = STANDIN_TONE_SRC (src);
  GstAudioInfo info;

  /* Parsed into a local first, so caps that fail leave the previous format and block in place. */
  if (!gst_audio_info_from_caps (&info, caps))
    return FALSE;
  self->info = info;
  /* Integer division rounds down: 44100 Hz gives 441 samples, 11025 Hz gives 110, slightly under
     10 ms. */
  self->block = MAX (info.rate / 100, 1);
  GST_INFO_OBJECT (self, "capturing %" GST_PTR_FORMAT ", %d samples a buffer",
      caps, self->block);
  standin_live_src_set_buffer_length (STANDIN_LIVE_SRC (self), self->block,
      info.rate);
  return TRUE;
}

static GstBuffer *
standin_tone_src_capture (StandinLiveSrc * src, guint64 slot)
{
  StandinToneSrc *self = STANDIN_TONE_SRC (src);
  const gint channels = GST_AUDIO_INFO_CHANNELS (&self->info);
  const gint rate = GST_AUDIO_INFO_RATE (&self->info);
  GstBuffer *buffer =
      gst_buffer_new_allocate (NULL, self->block * GST_AUDIO_INFO_BPF (&self->info),
      NULL);
  GstMapInfo map;
  gint16 *samples;

  if (!gst_buffer_map (buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref (buffer);
    return NULL;
  }
  samples = (gint16 *) map.data;
  for (gint i = 0; i < self->block; i++) {
    /* The phase comes from the sample's place in the stream, so the tone never jumps. */
    const guint64 n = slot * (guint64) self->block + (guint64) i;
    /* Dropping whole cycles keeps the sine's argument small however long the stream runs. At 48000
       Hz, slot 1 starts at sample 480, which is 4.4 cycles, so phase 0.4. */
    const gdouble phase = fmod ((gdouble) n * TONE_HZ / rate, 1.0);
    const gint16 value = (gint16) lrint (AMPLITUDE * sin (2 * G_PI * phase));

    /* Interleaved layout: every channel of a frame gets the same value. */
    for (gint c = 0; c < channels; c++)
      *samples++ = value;
  }
  gst_buffer_unmap (buffer, &map);
  return buffer;
}

static void
standin_tone_src_class_init (StandinToneSrcClass * klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS (klass);

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class,
      "Stand-in microphone capture", "Source/Audio",
      "A steady tone in place of a sound card's samples", "zelvo");
  basesrc_class->fixate = standin_tone_src_fixate;
  basesrc_class->set_caps = standin_tone_src_set_caps;
  STANDIN_LIVE_SRC_CLASS (klass)->capture = standin_tone_src_capture;
}

static void
standin_tone_src_init (StandinToneSrc * self)
{
  /* Gives the format a defined empty state until caps arrive. */
  gst_audio_info_init (&self->info);
}
