/* The camera's capture: raw video of a moving picture in the formats a USB camera gives. */
#pragma once

#include "livesrc.h"

G_BEGIN_DECLS

#define STANDIN_TYPE_PICTURE_SRC (standin_picture_src_get_type ())
G_DECLARE_FINAL_TYPE (StandinPictureSrc, standin_picture_src, STANDIN,
    PICTURE_SRC, StandinLiveSrc)

G_END_DECLS
