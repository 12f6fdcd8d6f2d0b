/* The microphone's capture: a steady tone, as a sound card's samples. */
#pragma once

#include "livesrc.h"

G_BEGIN_DECLS

#define STANDIN_TYPE_TONE_SRC (standin_tone_src_get_type ())
G_DECLARE_FINAL_TYPE (StandinToneSrc, standin_tone_src, STANDIN, TONE_SRC,
    StandinLiveSrc)

G_END_DECLS
